// The one place for operating-system specific calls (file attributes, environment,
// line ends). Logic that differs per system by convention takes an `Os` value instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tilvo {

// The three cases the installer distinguishes; "other" is Linux and the like.
enum class Os { windows, macos, other };

// The system this program runs on.
Os current_os() noexcept;

struct ProcessRequest;  // process_request.hpp
struct ProcessResult;

namespace platform {

// Windows attribute carried by junctions and symbolic links.
inline constexpr unsigned long REPARSE_POINT_FLAG = 0x400;

// True when the path itself (not followed) carries the reparse-point attribute.
// Always false off Windows; any failure to read the attributes also means false.
bool has_reparse_point(const std::filesystem::path& path) noexcept;

// Makes one file or folder writable by its owner (on Windows: clears the read-only
// attribute) without following a link. Returns false when that failed.
bool make_writable(const std::filesystem::path& path) noexcept;

// Removes an empty folder, or the link or junction itself when the path is one that the
// system removes with its folder call. False when that failed.
bool remove_empty_folder(const std::filesystem::path& path) noexcept;

// Deletes a file, or a link itself, with the system's file call. The error of that call,
// empty on success.
std::error_code delete_file(const std::filesystem::path& path) noexcept;

// True when the path itself (not followed) is a symbolic link or, on Windows, any reparse
// point such as a junction, which the C++ runtime does not count as a link. False when
// nothing stands there or its attributes cannot be read.
bool is_link(const std::filesystem::path& path) noexcept;

// True when the system gives one step of a path (a single name, UTF-8, no separators) a
// meaning of its own, so that a file made under that name would not be the plain file it says.
// On Windows: a ':' (it names an alternate data stream), a reserved device name (CON, PRN, AUX,
// NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9, also with superscript digits) in any letter case and
// with or without an extension, a trailing dot or space (the system drops them), and the
// characters Windows refuses in names (<>"|?* and control characters). Always false elsewhere.
bool is_special_name(std::string_view step) noexcept;

// Copies a regular file's bytes, permission bits (on Windows its attributes) and
// modification time to `to`, following a link at `from`. A file standing at `to` is
// replaced; a link standing there is removed first, never written through (on Windows
// CopyFileW: the C++ runtime's overwriting copy refuses an existing file). A write-protected
// target is refused as std::errc::permission_denied; `to` naming the same file as `from` is
// refused before a byte changes. The error of the failing system call, empty on success.
std::error_code copy_file_replacing(const std::filesystem::path& from,
                                    const std::filesystem::path& to) noexcept;

// A byte range of a file: `length` bytes from `offset`.
struct FileRange {
    std::filesystem::path file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// copy_file_replacing with the bytes taken from a range of another file: `from` gives only the
// permission bits (on Windows the read-only attribute) and the modification time. The same rules
// for `to`, which also may not be the range's file. On Linux the kernel copies the bytes
// (copy_file_range), elsewhere they are read and written. A range that runs past the end of
// its file is refused as std::errc::io_error. The error of the failing call, empty on success.
std::error_code copy_range_replacing(const FileRange& bytes, const std::filesystem::path& from,
                                     const std::filesystem::path& to) noexcept;

// Creates a new file of `size` bytes without writing any (a sparse file where the file system
// allows), with the permission bits `mode` on POSIX (unused on Windows). Fails without touching
// it when the path exists, a link included. The error of the failing call, empty on success.
std::error_code create_sized_file(const std::filesystem::path& path, std::uint64_t size,
                                  unsigned mode) noexcept;

// Sets the modification time of a file or a folder, following a link (on Windows through a
// handle opened with backup semantics: the C++ runtime cannot open a folder for this). The
// error of the system call, empty on success.
std::error_code set_modification_time(const std::filesystem::path& path,
                                      std::filesystem::file_time_type time) noexcept;

// Fills `count` bytes at `out` from the system's cryptographic random source: getrandom on
// Linux, getentropy on macOS, BCryptGenRandom on Windows. The error of the failing call,
// empty on success.
std::error_code fill_random(char* out, std::size_t count) noexcept;

// Opens a file by path with a C mode string ("wb", "rb"); null on failure with errno set.
std::FILE* open_file(const std::filesystem::path& path, const char* mode) noexcept;

// Flushes an open file's data to the disk; false when the system refused.
bool sync_file(std::FILE* file) noexcept;

// Gives `replacement` what of `original` a rewrite must keep: its permission bits (and,
// where this process may set them, its owner and group) on POSIX; its hidden, system,
// archive and not-indexed attributes on Windows. Nothing to keep when `original` does not
// exist. The error of the system call that failed, empty on success.
std::error_code keep_file_attributes(const std::filesystem::path& original,
                                     const std::filesystem::path& replacement) noexcept;

// Renames `from` over `to` in one step (the same folder, so the target is either the old or
// the new file at every moment) and flushes the folder entry to the disk where the system
// allows. The error of the rename, empty on success.
std::error_code replace_file(const std::filesystem::path& from,
                             const std::filesystem::path& to) noexcept;

// An exclusive advisory lock held through an open file; the system drops it when the holder
// closes it or the process ends, however it ends.
using LockHandle = std::intptr_t;
enum class LockAttempt { taken, busy, not_a_file, failed };

// Opens the file for reading (created when missing, never inherited by child processes;
// read access is enough, whoever owns the file) and tries once, without waiting, to take
// its exclusive lock: flock on POSIX, LockFileEx on Windows. The path itself is opened, never
// what a link or junction there points at, and opening never waits (a named pipe would wait
// for a writer for ever); anything but a regular file there gives `not_a_file` and is left as
// it is. On `taken`, `handle` holds the lock until release_file_lock; `busy` means another
// open file holds it; on `failed`, `error` says why.
LockAttempt try_lock_file(const std::filesystem::path& path, LockHandle& handle,
                          std::error_code& error) noexcept;

// Drops a lock that try_lock_file took and closes its file.
void release_file_lock(LockHandle handle) noexcept;

// This process's id.
std::int64_t current_process_id() noexcept;

// True when a process with this id is running (or exists but may not be inspected).
bool process_exists(std::int64_t pid) noexcept;

// Ends this process at once, as an outside kill would: no clean-up, no flushing of buffers.
[[noreturn]] void kill_own_process() noexcept;

// An environment variable, absent when unset.
std::optional<std::string> getenv(std::string_view name);

// Sets an environment variable of this process to `value`, or removes it when `value` is
// absent, for this process's own lookups (getenv above, the C runtime's) and for the children
// it starts. A name that is empty or holds '=' is refused. False when the system refused.
bool set_env(std::string_view name, const std::optional<std::string>& value) noexcept;

// The user's home folder: HOME, else the user database (on Windows USERPROFILE, else
// HOMEDRIVE and HOMEPATH). A value that is empty or not an absolute path counts as unset;
// empty when no source names an absolute folder.
std::filesystem::path home_folder();

// The variable home_folder() reads first (HOME; USERPROFILE on Windows) and its value, when
// it is set to a path that is not absolute, which home_folder() therefore ignores.
struct IgnoredHome {
    std::string variable;
    std::string value;
};
std::optional<IgnoredHome> ignored_home_variable();

// Runs a child program that `request.program` names by path, with the request's standard
// input (else an empty one) and its output captured, killing it (and its process group or job)
// at the time-out. Every failure is in the result. The portable checks are process.hpp's.
ProcessResult run_child(const ProcessRequest& request);

// True when the file may be run by this process (on Windows: it is a regular file).
bool is_executable(const std::filesystem::path& path) noexcept;

// "\r\n" on Windows, "\n" elsewhere: the line end of text files this program writes.
std::string_view native_line_end() noexcept;

// True when the user runs as administrator: on Windows the shell's answer (IsUserAnAdmin),
// elsewhere an effective user id of 0. False when the question cannot be asked.
bool is_user_admin() noexcept;

// Whether this process may write to an existing file or folder, by the system's access
// check and without opening anything: the effective ids on POSIX; on Windows the read-only
// attribute of a file and the object's security descriptor against the process token.
// False when the path is missing or the check fails.
bool may_write(const std::filesystem::path& path) noexcept;

// Creates a new folder that only its owner may enter (mode 0700 on POSIX; on Windows a
// protected security descriptor granting the current user alone full access), in one step so
// that no one else can get in between. Fails, without touching it, when the path exists.
// The error of the system call, empty on success.
std::error_code create_private_folder(const std::filesystem::path& path) noexcept;

// Restricts an existing folder (not followed when it is a link) to its owner, as above. The
// error of the system call, empty on success.
std::error_code restrict_folder_to_owner(const std::filesystem::path& path) noexcept;

// Creates a new file holding `bytes` that only its owner may read or write (mode 0600 on POSIX,
// an owner-only security descriptor on Windows), from the first byte: the file never exists
// with wider rights. Fails without touching it when the path exists (a link included). On a
// failed write the half-written file is removed. The error of the failing call, empty on
// success.
std::error_code create_private_file(const std::filesystem::path& path,
                                    std::string_view bytes) noexcept;

// How reading a small file ended.
enum class SmallFileRead { read, missing, not_regular, too_large, failed };

// Reads a regular file of at most `max_bytes` into `bytes`, following links, without ever
// waiting on what stands at the path: the file is opened without blocking (a named pipe or a
// device holds neither the open nor a read), and read only when the opened file is a regular
// file no larger than `max_bytes`. `missing` when nothing stands there (a dangling link
// included); on `failed`, `error` holds the system's reason.
SmallFileRead read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      std::string& bytes, std::error_code& error);

// A shared module loaded into this process (dlopen on POSIX, LoadLibraryW on Windows).
using ModuleHandle = void*;

// Loads the shared module at `path` (a bare file name is looked up by the system's library
// search), resolving all its symbols now, and keeps it loaded for the life of the process. Null
// when it cannot be loaded; `error` then holds the system's reason.
ModuleHandle load_module(const std::filesystem::path& path, std::string& error);

// The address of an exported symbol of a loaded module; null when it has none of that name.
void* find_symbol(ModuleHandle module, const char* name) noexcept;

// The path of this process's own executable file; absent when the system cannot tell.
std::optional<std::filesystem::path> own_executable();

// This process's own arguments as UTF-8, without the program name; absent when the
// system cannot tell.
std::optional<std::vector<std::string>> own_arguments();

// The program's arguments as UTF-8 without the program name: the system's own view when it
// can tell (on Windows the wide command line, which argv has already squeezed through the
// ANSI code page), else argv as it stands.
inline std::vector<std::string> program_arguments(int argc, char** argv) {
    if (auto arguments = own_arguments()) return *arguments;
    return argc > 0 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

// Makes every later DLL load of this process (the system's delay-loaded DLLs included) search
// the Windows system folder alone, never the program's own folder: a program started from
// Downloads would otherwise run whatever DLL lies beside it. Call it first in main. Failure
// leaves the search as it was; elsewhere there is nothing to do.
void restrict_dll_search() noexcept;

// Makes the console show this program's UTF-8 output as such: on Windows its output code
// page becomes UTF-8; elsewhere there is nothing to do. Failure leaves the console as it was.
void use_utf8_console() noexcept;

// True when this process's standard output is a terminal (a console on Windows), where a line
// may be redrawn in place; false for a file, a pipe or no output at all.
bool standard_output_is_terminal() noexcept;

// The proxy the user's own system settings name, as those settings word it; choosing among its
// entries for one URL is the HTTP client's.
struct SystemProxySettings {
    // "host:port", or entries such as "http=host:port;https=host:port".
    std::string proxy;
    // Hosts reached without it, separated by ';' or blanks: names, "*." patterns, "<local>".
    std::string bypass;
};

// Windows: the per-user Internet settings' fixed proxy, read through WinHTTP
// (WinHttpGetIEProxyConfigForCurrentUser); absent when they name none (an automatic
// configuration script is not run). Elsewhere always absent: there the environment's variables,
// which libcurl reads itself, are the only shared settings.
std::optional<SystemProxySettings> system_proxy_settings();

// Asks the Windows shell to start `program` with the verb "runas" (the administrator
// prompt), the parameter text, no working folder and the normal show mode. True when the
// shell reports the program started (a result above 32). Always false off Windows.
bool shell_execute_elevated(const std::filesystem::path& program,
                            std::string_view parameters) noexcept;

// The default value of the Windows registry key SOFTWARE\Classes\blendfile\shell\open\command
// (the command that opens Blender files), read from the current user's hive and then the
// machine's; each readable string value in that order. Always empty off Windows.
std::vector<std::string> blend_file_open_commands();

}  // namespace platform
}  // namespace tilvo
