// The launcher's carried data: an archive of its data folders appended to its own executable,
// closed by a trailer (magic, offset, length, SHA-256 of the archive); writing such an
// executable, and checking and unpacking it into a private temporary folder at start. What goes
// into the archive is freezing's business.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zipfile.hpp"

namespace tilvo {

// The trailer: CARRIED_MAGIC, the archive's offset and length (little-endian 64-bit), and the
// archive's raw SHA-256; always the last CARRIED_TRAILER_SIZE bytes of the executable.
inline constexpr std::string_view CARRIED_MAGIC = "TILVO-CARRIED-1\n";
inline constexpr std::size_t CARRIED_TRAILER_SIZE = 16 + 8 + 8 + 32;
// Folder names inside the unpacked data folder.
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

// Writes `target` as the bytes of `launcher`, then a zip of `members`, then the trailer; on
// Windows executables (PE files) the subsystem field is set for `window`, other files keep
// their bytes. The file is written beside `target` and renamed over it, with the launcher's
// permission bits. Throws FileSystemError naming the file that failed.
void write_carrying_executable(const std::filesystem::path& launcher,
                               const std::vector<ZipMember>& members,
                               const std::filesystem::path& target,
                               LauncherWindow window = LauncherWindow::console);

// The trailer of an executable; absent when its last bytes are not a trailer (it carries
// nothing). Throws CarriedDataError when the trailer names bytes the file does not hold, and
// FileSystemError when the file cannot be read.
std::optional<CarriedTrailer> read_carried_trailer(const std::filesystem::path& executable);

// Checks and unpacks the carried data of `executable` into a new folder that only this user
// may enter, made under `temp_root` (default: the system's temporary folder), and returns that
// folder; absent when the executable carries nothing. The data folder inside it is
// `data_folder(root)`. Throws CarriedDataError for a truncated or damaged archive (digest
// mismatch, unreadable zip, unsafe member); nothing of the folder is left then.
std::optional<std::filesystem::path> unpack_carried_data(
    const std::filesystem::path& executable, const std::filesystem::path& temp_root = {});

// The data folder (holding `installer/assets` and possibly `dist`) of an unpacked root.
std::filesystem::path data_folder(const std::filesystem::path& unpacked_root);

// The running launcher's carried data, for the life of the object: unpacks this process's own
// executable at construction and removes the folder at destruction. At most one may exist.
class LauncherData {
  public:
    // Throws CarriedDataError for damaged carried data (nothing is left on disk then).
    LauncherData();
    ~LauncherData();
    LauncherData(const LauncherData&) = delete;
    LauncherData& operator=(const LauncherData&) = delete;

    // True when this executable carries data, so the process runs as the frozen launcher.
    bool frozen() const noexcept { return root_.has_value(); }

  private:
    std::optional<std::filesystem::path> root_;
};

// The data folder of the running launcher while a LauncherData carries one; else absent.
std::optional<std::filesystem::path> carried_data_folder();

// Removes the running launcher's unpacked data now, for a process that has to end without
// unwinding to the LauncherData that owns it. Never throws.
void discard_carried_data() noexcept;

}  // namespace tilvo
