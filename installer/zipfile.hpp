// Zip archives over libzip: a reproducible writer (caller's member order, fixed time and
// attributes, no extra fields) and a plain reader. Knows nothing of installers and makes
// no path-safety decisions: member names go in and come out exactly as given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "errors.hpp"

namespace tilvo {

// A member whose data ends before the size its header declares: a cut-off or forged archive,
// told apart from a failure to write what was read.
class ZipTruncatedError : public FileSystemError {
  public:
    using FileSystemError::FileSystemError;
};

// Unix permission bits 0644 in the upper 16 bits: a plain readable file.
inline constexpr std::uint32_t ZIP_ATTRIBUTES_FILE_0644 = 0644u << 16;

// Deflate level written into every member (zlib's usual default; libzip's own default
// differs between builds, so it is always passed explicitly).
inline constexpr int ZIP_DEFLATE_LEVEL = 6;

// How a member's bytes are kept: deflated, or stored as they are (readable in place).
enum class ZipCompression { deflate, stored };

struct ZipMember {
    std::string name;  // member name as stored, UTF-8, forward slashes
    // The member's bytes, given directly or read from a file when the archive is written.
    // Only the bytes of such a file enter the archive, none of its metadata.
    std::variant<std::string, std::filesystem::path> content;
    std::uint32_t external_attributes = ZIP_ATTRIBUTES_FILE_0644;
    ZipCompression compression = ZipCompression::deflate;
};

// Writes `members` in the given order to `target`, each deflated at `level` (or stored, as the
// member asks) with the time
// 1980-01-01 00:00:00, its external attributes (host system Unix) and no extra fields, so
// identical input gives identical bytes. The archive is written under a temporary name
// beside `target` (textio's temporary_sibling) and renamed over it; on failure the target is
// untouched and the temporary file removed, and stale temporaries of `target` go first. Throws
// FileSystemError naming the archive or the member file.
void write_zip(const std::filesystem::path& target, const std::vector<ZipMember>& members,
               int level = ZIP_DEFLATE_LEVEL);

// Members for every regular file below `folder`, named `prefix` followed by the path below
// the folder with forward slashes: a folder's files in ascending name order, then its
// subfolders in ascending name order, each walked the same way. Links and junctions (to files
// or folders) are left out, and subfolders whose name is one of `skipped_folders` are not
// entered at any depth. Throws FileSystemError naming a folder that cannot be read.
std::vector<ZipMember> folder_members(const std::filesystem::path& folder,
                                      const std::string& prefix,
                                      const std::vector<std::string>& skipped_folders = {},
                                      std::uint32_t external_attributes = ZIP_ATTRIBUTES_FILE_0644);

struct ZipEntryInfo {
    std::string name;  // as stored (UTF-8; names without the UTF-8 flag are read as CP437)
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::uint16_t compression_method = 0;  // 0 stored, 8 deflate
    std::uint8_t host_system = 0;          // 3 for Unix
    std::uint32_t external_attributes = 0;
    int extra_fields = 0;  // count in the local and central headers together
};

// An open archive for reading. Throws FileSystemError naming the archive when it cannot
// be opened or is not a zip, or when a member cannot be read or holds more data than its
// header declares; ZipTruncatedError when a member holds less.
class ZipReader {
  public:
    explicit ZipReader(const std::filesystem::path& archive);
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Number of members, and their names in archive order.
    std::size_t size() const;
    std::vector<std::string> names() const;
    ZipEntryInfo info(std::size_t index) const;

    // A member's bytes, by archive position or by exact name (the first with that name).
    std::string read(std::size_t index) const;
    std::string read(const std::string& name) const;

    // Streams a member's bytes into a new file at `target` (replacing a file there).
    void extract_to(std::size_t index, const std::filesystem::path& target) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Member names of an archive in archive order (opens and closes it).
std::vector<std::string> zip_member_names(const std::filesystem::path& archive);

}  // namespace tilvo
