// The launcher's carried data: an archive of its data folders appended to its own executable,
// closed by a trailer (magic, offset, length, SHA-256 of the archive); writing such an
// executable, finding the trailer, and the running launcher's archive. Reading the archive is
// carried_archive's business, serving its snapshot carried_source's, and what goes into it
// freezing's.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "zipfile.hpp"

namespace tilvo {

// The trailer: CARRIED_MAGIC, the archive's offset and length (little-endian 64-bit), and the
// archive's raw SHA-256; always the last CARRIED_TRAILER_SIZE bytes of what an Authenticode
// signature covers: the end of the file while it is unsigned, the start of its certificate
// table once it is signed.
inline constexpr std::string_view CARRIED_MAGIC = "TILVO-CARRIED-1\n";
inline constexpr std::size_t CARRIED_TRAILER_SIZE = 16 + 8 + 8 + 32;
// A frozen executable's length is a multiple of this, the boundary where a signer appends its
// certificate table.
inline constexpr std::uint64_t CARRIED_ALIGNMENT = 8;
// Folder names inside the carried archive.
inline constexpr std::string_view CARRIED_ASSETS = "installer/assets";
inline constexpr std::string_view CARRIED_DIST = "dist";

struct CarriedTrailer {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string sha256;  // raw, 32 bytes
};

// Which subsystem a Windows executable asks for: a console window or none.
enum class LauncherWindow { console, windowed };

// Bytes that the window's code puts into every launcher built with the window, and that no
// launcher without it holds: freezing reads them to refuse a windowed launcher that would open
// nothing. Only the window and freezing may use it, or a launcher without the window would hold
// it too.
inline constexpr std::string_view WINDOW_MARKER = "TILVO-LAUNCHER-HAS-WINDOW-1";

// Keeps WINDOW_MARKER in the executable that calls this. Nothing reads it at run time, and the
// linker drops data that nothing refers to (static Qt links with --gc-sections): the launcher
// calls it where it wires in the window, whether the window is linked in or loaded as a module.
inline void keep_window_marker() {
    static constexpr auto bytes = [] {
        std::array<char, WINDOW_MARKER.size()> copy{};
        for (std::size_t i = 0; i < copy.size(); ++i) copy[i] = WINDOW_MARKER[i];
        return copy;
    }();
    const char* volatile kept = bytes.data();
    (void)kept;
}

// Writes `target` as the bytes of `launcher`, zero bytes up to the length that leaves the whole
// file a multiple of CARRIED_ALIGNMENT, then a zip of `members` in their order, each stored or
// deflated as it asks (stored members are read where they lie, deflated ones must be unpacked),
// its directory last, then the trailer. On Windows executables (PE files) the subsystem field is
// set for `window`; a launcher of ours gets its mark set frozen with `release` (a release id or
// DEV); other bytes stay as they are. The file is written beside `target` and renamed over it,
// with the launcher's permission bits. Throws FileSystemError naming the file that failed,
// InvalidRequest for more members or bytes than a zip without its 64-bit extension holds (the
// launcher reads no other) or for a release that is no release id.
void write_carrying_executable(const std::filesystem::path& launcher,
                               const std::vector<ZipMember>& members,
                               const std::filesystem::path& target,
                               LauncherWindow window = LauncherWindow::console,
                               std::string_view release = "dev");

// The error for damaged carried data: CarriedDataError "the data carried by <executable> is
// damaged (<why>) -- download the launcher again".
CarriedDataError carried_data_damaged(const std::filesystem::path& executable,
                                      std::string_view why);

// The error for a frozen launcher that carries nothing: CarriedDataError "the data carried by
// <executable> is missing -- download the launcher again".
CarriedDataError carried_data_missing(const std::filesystem::path& executable);

// The trailer of an executable, read at the end of its signed bytes and never past them; absent
// when no trailer ends there (it carries nothing). Throws CarriedDataError when the trailer names
// bytes the file does not hold or the signature's table lies past the end, and FileSystemError
// when the file cannot be read.
std::optional<CarriedTrailer> read_carried_trailer(const std::filesystem::path& executable);

class CarriedArchive;  // carried_archive.hpp

// The running launcher's carried data, for the life of the object: removes what killed launchers
// left behind (remove_stale_carried) and reads this process's own trailer at construction, and
// nothing more; the archive's directory and members are read when first asked for. At
// destruction this process's staging is removed. At most one may exist.
class LauncherData {
  public:
    // Throws CarriedDataError for carried data whose bytes are not all there, and for a launcher
    // that freezing marked as frozen but that carries nothing (carried_data_missing).
    LauncherData();
    ~LauncherData();
    LauncherData(const LauncherData&) = delete;
    LauncherData& operator=(const LauncherData&) = delete;

    // True when this executable carries data, so the process runs as the frozen launcher.
    bool frozen() const noexcept { return archive_ != nullptr; }

  private:
    std::unique_ptr<CarriedArchive> archive_;
};

// The archive of the running launcher while a LauncherData carries one; else null.
const CarriedArchive* carried_archive() noexcept;

// Removes the running launcher's carried staging now, for a process that has to end without
// unwinding to the sources and the LauncherData that own it. Never throws.
void discard_carried_data() noexcept;

}  // namespace tilvo
