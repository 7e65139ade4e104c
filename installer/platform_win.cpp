// Windows side of the platform layer. Built only on Windows.
#include <io.h>
#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <delayimp.h>

// After windows.h, which they rely on.
#include <shellapi.h>
#include <shlobj.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "process_request.hpp"

namespace tilvo {

Os current_os() noexcept {
    return Os::windows;
}

namespace platform {

bool has_reparse_point(const std::filesystem::path& path) noexcept {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    return (attributes & REPARSE_POINT_FLAG) != 0;
}

bool make_writable(const std::filesystem::path& path) noexcept {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attributes & FILE_ATTRIBUTE_READONLY)) return true;
    return ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

bool remove_empty_folder(const std::filesystem::path& path) noexcept {
    return ::RemoveDirectoryW(path.c_str()) != 0;
}

std::error_code delete_file(const std::filesystem::path& path) noexcept {
    if (::DeleteFileW(path.c_str())) return {};
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

bool is_link(const std::filesystem::path& path) noexcept {
    return has_reparse_point(path);
}

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The system opens a device for these names whatever follows the first dot, and after
// dropping the blanks before that dot ("nul .txt" is the device too).
bool is_device_name(std::string_view step) noexcept {
    std::string_view base = step.substr(0, step.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (equals_ignoring_case(base, device)) return true;
    }
    if (base.size() < 4) return false;
    const std::string_view prefix = base.substr(0, 3), digit = base.substr(3);
    if (!equals_ignoring_case(prefix, "COM") && !equals_ignoring_case(prefix, "LPT")) return false;
    if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
    // Superscript one, two and three in UTF-8 also name the first ports.
    return digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3";
}

}  // namespace

bool is_special_name(std::string_view step) noexcept {
    for (unsigned char c : step) {
        if (c < 0x20 ||
            std::string_view(":<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
            return true;
    }
    if (!step.empty() && (step.back() == '.' || step.back() == ' ')) return true;
    return is_device_name(step);
}

namespace {

// Windows copies the read-only attribute along with the file; Wine does not. Setting it here
// gives both the permission bits of the source.
std::error_code keep_read_only(const std::filesystem::path& from,
                               const std::filesystem::path& to) noexcept {
    const DWORD source = ::GetFileAttributesW(from.c_str());
    if (source == INVALID_FILE_ATTRIBUTES || !(source & FILE_ATTRIBUTE_READONLY)) return {};
    const DWORD target = ::GetFileAttributesW(to.c_str());
    if (target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_READONLY)) return {};
    if (target != INVALID_FILE_ATTRIBUTES &&
        ::SetFileAttributesW(to.c_str(), target | FILE_ATTRIBUTE_READONLY))
        return {};
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

}  // namespace

std::error_code copy_file_replacing(const std::filesystem::path& from,
                                    const std::filesystem::path& to) noexcept {
    // CopyFileW would write through a link at `to` into a file outside the destination.
    if (has_reparse_point(to) && !remove_empty_folder(to) && ::DeleteFileW(to.c_str()) == 0)
        return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    if (::CopyFileW(from.c_str(), to.c_str(), FALSE)) return keep_read_only(from, to);
    const DWORD code = ::GetLastError();
    // The portable name for a read-only target, which callers lift and retry.
    if (code == ERROR_ACCESS_DENIED) return std::make_error_code(std::errc::permission_denied);
    return std::error_code(static_cast<int>(code), std::system_category());
}

namespace {

std::error_code last_windows_error() noexcept {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

// A file handle closed on every path out of the range copy.
class FileHandle {
  public:
    explicit FileHandle(HANDLE handle) noexcept : handle_(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (valid()) ::CloseHandle(handle_);
    }
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const noexcept { return handle_; }
    // Closes now, so that a write error the system reports only at close is not lost.
    std::error_code close() noexcept {
        const HANDLE handle = std::exchange(handle_, INVALID_HANDLE_VALUE);
        return ::CloseHandle(handle) ? std::error_code() : last_windows_error();
    }

  private:
    HANDLE handle_;
};

// Reads `length` bytes from `offset` of `source` and writes them to `target`.
std::error_code copy_handle_range(HANDLE source, std::uint64_t offset, std::uint64_t length,
                                  HANDLE target) noexcept {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(source, at, nullptr, FILE_BEGIN)) return last_windows_error();
    std::vector<char> buffer(1 << 20);
    while (length > 0) {
        const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(length, buffer.size()));
        DWORD got = 0;
        if (!::ReadFile(source, buffer.data(), want, &got, nullptr)) return last_windows_error();
        if (got == 0) return std::make_error_code(std::errc::io_error);
        DWORD put = 0;
        if (!::WriteFile(target, buffer.data(), got, &put, nullptr) || put != got)
            return last_windows_error();
        length -= got;
    }
    return {};
}

// The last-write time of `from` given to the open `target`.
std::error_code copy_write_time(const std::filesystem::path& from, HANDLE target) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &data))
        return last_windows_error();
    if (!::SetFileTime(target, nullptr, nullptr, &data.ftLastWriteTime))
        return last_windows_error();
    return {};
}

}  // namespace

std::error_code copy_range_replacing(const FileRange& range, const std::filesystem::path& from,
                                     const std::filesystem::path& to) noexcept {
    try {
        std::error_code same;
        if (std::filesystem::equivalent(range.file, to, same))
            return std::make_error_code(std::errc::file_exists);
        if (has_reparse_point(to) && !remove_empty_folder(to) && ::DeleteFileW(to.c_str()) == 0)
            return last_windows_error();
        FileHandle source(::CreateFileW(range.file.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                        nullptr));
        if (!source.valid()) return last_windows_error();
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(source.get(), &size)) return last_windows_error();
        const auto total = static_cast<std::uint64_t>(size.QuadPart);
        if (range.offset > total || range.length > total - range.offset)
            return std::make_error_code(std::errc::io_error);
        FileHandle target(::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!target.valid()) {
            const DWORD code = ::GetLastError();
            // The portable name for a read-only target, as copy_file_replacing gives it.
            if (code == ERROR_ACCESS_DENIED)
                return std::make_error_code(std::errc::permission_denied);
            return std::error_code(static_cast<int>(code), std::system_category());
        }
        if (std::error_code error =
                copy_handle_range(source.get(), range.offset, range.length, target.get()))
            return error;
        if (std::error_code error = copy_write_time(from, target.get())) return error;
        if (std::error_code error = target.close()) return error;
        return keep_read_only(from, to);
    } catch (...) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code create_sized_file(const std::filesystem::path& path, std::uint64_t size,
                                  unsigned /*mode*/) noexcept {
    FileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_windows_error();
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) || !::SetEndOfFile(file.get())) {
        const std::error_code error = last_windows_error();
        file.close();
        ::DeleteFileW(path.c_str());
        return error;
    }
    return file.close();
}

namespace {

// 100-nanosecond ticks between 1601-01-01 (the FILETIME epoch) and 1970-01-01.
constexpr long long FILETIME_UNIX_EPOCH = 116444736000000000LL;

std::optional<FILETIME> to_filetime(std::filesystem::file_time_type time) noexcept {
    using Ticks = std::chrono::duration<long long, std::ratio<1, 10000000>>;
    const auto since_1970 =
        std::chrono::duration_cast<Ticks>(std::chrono::file_clock::to_sys(time).time_since_epoch());
    const long long ticks = since_1970.count() + FILETIME_UNIX_EPOCH;
    if (ticks < 0) return std::nullopt;
    FILETIME result{};
    result.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFLL);
    result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return result;
}

}  // namespace

std::error_code set_modification_time(const std::filesystem::path& path,
                                      std::filesystem::file_time_type time) noexcept {
    const std::optional<FILETIME> written = to_filetime(time);
    if (!written) return std::make_error_code(std::errc::invalid_argument);
    // Attribute access alone is enough, and is granted on a read-only file too.
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    std::error_code error;
    if (!::SetFileTime(handle, nullptr, nullptr, &*written))
        error = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    ::CloseHandle(handle);
    return error;
}

std::error_code fill_random(char* out, std::size_t count) noexcept {
    while (count > 0) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(count, ULONG_MAX));
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out), piece,
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return std::make_error_code(std::errc::io_error);
        out += piece;
        count -= piece;
    }
    return {};
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) noexcept {
    std::wstring wide_mode(mode, mode + std::strlen(mode));
    return ::_wfopen(path.c_str(), wide_mode.c_str());
}

bool sync_file(std::FILE* file) noexcept {
    return ::_commit(::_fileno(file)) == 0;
}

std::error_code keep_file_attributes(const std::filesystem::path& original,
                                     const std::filesystem::path& replacement) noexcept {
    DWORD attributes = ::GetFileAttributesW(original.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        return std::error_code(static_cast<int>(code), std::system_category());
    }
    // Read-only is left out: it would stop the replacement from being written and renamed.
    const DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (::SetFileAttributesW(replacement.c_str(), kept ? kept : FILE_ATTRIBUTE_NORMAL)) return {};
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

std::error_code replace_file(const std::filesystem::path& from,
                             const std::filesystem::path& to) noexcept {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

LockAttempt try_lock_file(const std::filesystem::path& path, LockHandle& handle,
                          std::error_code& error) noexcept {
    constexpr DWORD NOT_A_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & NOT_A_FILE))
        return LockAttempt::not_a_file;
    // Not inheritable (no security attributes), so a child process never holds the lock.
    // Read access is all that LockFileEx needs. A link or junction put there meanwhile is
    // opened itself, never followed, and refused below.
    HANDLE file = ::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        const DWORD now = ::GetFileAttributesW(path.c_str());
        if (now != INVALID_FILE_ATTRIBUTES && (now & NOT_A_FILE)) return LockAttempt::not_a_file;
        error = std::error_code(static_cast<int>(code), std::system_category());
        return LockAttempt::failed;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & NOT_A_FILE)) {
        ::CloseHandle(file);
        return LockAttempt::not_a_file;
    }
    OVERLAPPED whole_file = {};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                      MAXDWORD, &whole_file)) {
        DWORD code = ::GetLastError();
        ::CloseHandle(file);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return LockAttempt::busy;
        error = std::error_code(static_cast<int>(code), std::system_category());
        return LockAttempt::failed;
    }
    handle = reinterpret_cast<LockHandle>(file);
    return LockAttempt::taken;
}

void release_file_lock(LockHandle handle) noexcept {
    HANDLE file = reinterpret_cast<HANDLE>(handle);
    OVERLAPPED whole_file = {};
    ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole_file);
    ::CloseHandle(file);
}

std::int64_t current_process_id() noexcept {
    return ::GetCurrentProcessId();
}

bool process_exists(std::int64_t pid) noexcept {
    if (pid <= 0 || pid > MAXDWORD) return false;
    HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

void kill_own_process() noexcept {
    ::TerminateProcess(::GetCurrentProcess(), 137);
    std::_Exit(137);  // not reached
}

std::optional<std::string> getenv(std::string_view name) {
    std::wstring wide_name =
        std::filesystem::path(std::u8string(name.begin(), name.end())).wstring();
    DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::vector<wchar_t> buffer(size);
    ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), size);
    std::u8string utf8 = std::filesystem::path(std::wstring(buffer.data())).u8string();
    return std::string(utf8.begin(), utf8.end());
}

bool set_env(std::string_view name, const std::optional<std::string>& value) noexcept {
    if (name.empty() || name.find('=') != std::string_view::npos) return false;
    try {
        const std::wstring wide_name =
            std::filesystem::path(std::u8string(name.begin(), name.end())).wstring();
        const std::wstring wide_value =
            value ? std::filesystem::path(std::u8string(value->begin(), value->end())).wstring()
                  : std::wstring();
        // The C runtime keeps a copy of its own for getenv; it cannot hold an empty value, so
        // the system's block (which children inherit) is set after it.
        ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
        return ::SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr) !=
                   0 ||
               !value;
    } catch (...) {
        return false;
    }
}

std::optional<IgnoredHome> ignored_home_variable() {
    auto profile = getenv("USERPROFILE");
    if (!profile || profile->empty() ||
        std::filesystem::path(std::u8string(profile->begin(), profile->end())).is_absolute())
        return std::nullopt;
    return IgnoredHome{"USERPROFILE", *profile};
}

std::filesystem::path home_folder() {
    auto utf8_path = [](const std::string& text) {
        return std::filesystem::path(std::u8string(text.begin(), text.end()));
    };
    // A relative profile folder would move with the current folder, and so would everything
    // found and recorded under it.
    if (auto profile = getenv("USERPROFILE"); profile && utf8_path(*profile).is_absolute())
        return utf8_path(*profile);
    auto drive = getenv("HOMEDRIVE");
    auto rest = getenv("HOMEPATH");
    if (drive && rest && utf8_path(*drive + *rest).is_absolute()) return utf8_path(*drive + *rest);
    return {};
}

std::string_view native_line_end() noexcept {
    return "\r\n";
}

bool is_user_admin() noexcept {
    return ::IsUserAnAdmin() != FALSE;
}

namespace {

// The owner, group and access list of a file or folder, empty when they cannot be read.
std::vector<unsigned char> security_descriptor(const std::filesystem::path& path) {
    const SECURITY_INFORMATION parts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    ::GetFileSecurityW(path.c_str(), parts, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!::GetFileSecurityW(path.c_str(), parts, buffer.data(), size, &size)) return {};
    return buffer;
}

// Whether the process token is granted generic write on the descriptor. AccessCheck wants an
// impersonation token, hence the duplicate of the process's own.
bool token_may_write(PSECURITY_DESCRIPTOR descriptor) {
    HANDLE process_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process_token))
        return false;
    HANDLE token = nullptr;
    BOOL duplicated = ::DuplicateToken(process_token, SecurityImpersonation, &token);
    ::CloseHandle(process_token);
    if (!duplicated) return false;
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                               FILE_ALL_ACCESS};
    DWORD desired = GENERIC_WRITE;
    ::MapGenericMask(&desired, &mapping);
    PRIVILEGE_SET privileges = {};
    DWORD privileges_size = sizeof(privileges);
    DWORD granted = 0;
    BOOL allowed = FALSE;
    BOOL checked = ::AccessCheck(descriptor, token, desired, &mapping, &privileges,
                                 &privileges_size, &granted, &allowed);
    ::CloseHandle(token);
    return checked && allowed;
}

}  // namespace

bool may_write(const std::filesystem::path& path) noexcept {
    try {
        DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return false;
        // On a folder the read-only attribute does not stop writing inside it.
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_READONLY))
            return false;
        std::vector<unsigned char> descriptor = security_descriptor(path);
        if (descriptor.empty()) return false;
        return token_may_write(descriptor.data());
    } catch (...) {
        return false;
    }
}

std::optional<std::filesystem::path> own_executable() {
    std::vector<wchar_t> buffer(MAX_PATH);
    while (true) {
        DWORD capacity = static_cast<DWORD>(buffer.size());
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), capacity);
        if (length == 0) return std::nullopt;
        if (length < capacity) return std::filesystem::path(std::wstring(buffer.data(), length));
        if (buffer.size() >= 32768) return std::nullopt;  // past the longest path Windows allows
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::vector<std::string>> own_arguments() {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return std::nullopt;
    std::vector<std::string> arguments;
    try {
        for (int i = 1; i < count; ++i) {
            std::u8string utf8 = std::filesystem::path(wide[i]).u8string();
            arguments.emplace_back(utf8.begin(), utf8.end());
        }
    } catch (...) {
        ::LocalFree(wide);
        throw;
    }
    ::LocalFree(wide);
    return arguments;
}

void use_utf8_console() noexcept {
    ::SetConsoleOutputCP(CP_UTF8);
}

bool shell_execute_elevated(const std::filesystem::path& program,
                            std::string_view parameters) noexcept {
    try {
        std::wstring wide_parameters =
            std::filesystem::path(std::u8string(parameters.begin(), parameters.end())).wstring();
        HINSTANCE result = ::ShellExecuteW(nullptr, L"runas", program.c_str(),
                                           wide_parameters.c_str(), nullptr, SW_SHOWNORMAL);
        return reinterpret_cast<INT_PTR>(result) > 32;
    } catch (...) {
        return false;
    }
}

namespace {

// The default string value of `subkey` in one hive; absent when the key or value cannot be
// read or is not a plain string.
std::optional<std::string> default_string_value(HKEY hive, const wchar_t* subkey) {
    DWORD size = 0;
    if (::RegGetValueW(hive, subkey, nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size == 0)
        return std::nullopt;
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (::RegGetValueW(hive, subkey, nullptr, RRF_RT_REG_SZ, nullptr, buffer.data(), &bytes) !=
        ERROR_SUCCESS)
        return std::nullopt;
    std::u8string utf8 = std::filesystem::path(std::wstring(buffer.data())).u8string();
    return std::string(utf8.begin(), utf8.end());
}

}  // namespace

std::vector<std::string> blend_file_open_commands() {
    const wchar_t* subkey = L"SOFTWARE\\Classes\\blendfile\\shell\\open\\command";
    std::vector<std::string> commands;
    for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        if (auto value = default_string_value(hive, subkey)) commands.push_back(*value);
    }
    return commands;
}

// ---- Child processes --------------------------------------------------------------------
// The child runs in a job object so that a time-out ends everything it started, gets only
// its three standard handles (an explicit inheritance list, so that handles another thread
// opens at the same moment never leak into it), and no console window.
namespace {

constexpr DWORD READER_GRACE_MS = 2000;

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    int size =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          size);
    return wide;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                     nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                          nullptr, nullptr);
    return text;
}

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text =
        length ? narrow(std::wstring_view(buffer, length)) : "system error " + std::to_string(code);
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    return text;
}

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE value) : h(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h(std::exchange(other.h, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            h = std::exchange(other.h, nullptr);
        }
        return *this;
    }
    ~Handle() { reset(); }
    void reset() {
        if (h) ::CloseHandle(h);
        h = nullptr;
    }
};

// One argument as the C runtime and CommandLineToArgvW split it back: quoted when it is
// empty or holds blanks or quotes; backslashes doubled only before a quote.
void append_argument(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

bool is_batch_file(const std::filesystem::path& program) {
    std::wstring ext = program.extension().wstring();
    for (wchar_t& c : ext) c = static_cast<wchar_t>(::towlower(c));
    return ext == L".bat" || ext == L".cmd";
}

std::wstring system_cmd() {
    wchar_t folder[MAX_PATH];
    UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
    return std::wstring(folder, length) + L"\\cmd.exe";
}

// The application to start and its command line. A batch file runs through cmd.exe, which
// expands %VAR% and !VAR! even inside quotes and ends a quoted run at any quote: arguments
// holding those characters (or line breaks) cannot reach a batch file unchanged and are
// refused rather than let cmd.exe read them as commands.
bool build_command(const ProcessRequest& request, std::wstring& application, std::wstring& line,
                   std::string& error) {
    std::wstring program = request.program.wstring();
    if (!is_batch_file(request.program)) {
        application = program;
        line = L"\"" + program + L"\"";
        for (const std::string& arg : request.args) {
            line += L' ';
            append_argument(line, widen(arg));
        }
        return true;
    }
    application = system_cmd();
    line = L"cmd.exe /d /s /c \"\"" + program + L"\"";
    for (const std::string& arg : request.args) {
        if (arg.find_first_of(BATCH_UNSAFE_CHARACTERS) != std::string::npos) {
            error = "argument \"" + arg + "\" cannot be passed safely to a batch file";
            return false;
        }
        line += L" \"" + widen(arg) + L"\"";
    }
    line += L"\"";
    return true;
}

std::wstring name_of(const std::wstring& entry) {
    size_t equals = entry.find(L'=', 1);  // "=C:=C:\dir" entries begin with '='
    return entry.substr(0, equals);
}

bool same_name(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with the request's changes, names compared without regard
// to letter case, sorted as Windows expects, as one double-NUL-terminated block.
std::wstring environment_block(const ProcessRequest& request) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : request.env_changes) {
        std::wstring wide_name = widen(name);
        std::erase_if(entries, [&](const std::wstring& entry) {
            return same_name(name_of(entry), wide_name);
        });
        if (value) entries.push_back(wide_name + L"=" + widen(*value));
    }
    std::stable_sort(
        entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
            std::wstring name_a = name_of(a), name_b = name_of(b);
            return ::CompareStringOrdinal(name_a.c_str(), static_cast<int>(name_a.size()),
                                          name_b.c_str(), static_cast<int>(name_b.size()),
                                          TRUE) == CSTR_LESS_THAN;
        });
    std::wstring block;
    for (const std::wstring& entry : entries) {
        block += entry;
        block += L'\0';
    }
    if (entries.empty()) block += L'\0';
    block += L'\0';
    return block;
}

struct Reader {
    HANDLE pipe = nullptr;
    std::string data;
    std::atomic<bool> stop{false};
    OutputStream stream = OutputStream::out;
    // The request's callback, shared by both readers and taken under `delivering`.
    const std::function<void(OutputStream, std::string_view)>* on_output = nullptr;
    std::mutex* delivering = nullptr;

    void take(const char* bytes, DWORD count) {
        data.append(bytes, count);
        if (!on_output || !*on_output) return;
        std::lock_guard<std::mutex> hold(*delivering);
        try {
            (*on_output)(stream, std::string_view(bytes, count));
        } catch (...) {
            // The caller's callback must not end a reader thread.
        }
    }
};

DWORD WINAPI read_all(LPVOID parameter) {
    auto* reader = static_cast<Reader*>(parameter);
    try {
        char buffer[65536];
        DWORD got = 0;
        while (!reader->stop.load() &&
               ::ReadFile(reader->pipe, buffer, sizeof buffer, &got, nullptr)) {
            reader->take(buffer, got);
        }
    } catch (...) {
        // Out of memory: keep what was read; the pipe closes with the reader.
    }
    return 0;
}

// Waits for both readers; when something the child started still holds the pipes open
// after the child ended, stops them after a grace period.
void finish_readers(HANDLE threads[2], Reader* readers[2]) {
    if (::WaitForMultipleObjects(2, threads, TRUE, READER_GRACE_MS) != WAIT_TIMEOUT) return;
    for (int i = 0; i < 2; ++i) {
        readers[i]->stop.store(true);
        while (::WaitForSingleObject(threads[i], 50) == WAIT_TIMEOUT) {
            ::CancelSynchronousIo(threads[i]);
        }
    }
}

struct AttributeList {
    std::vector<char> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    explicit AttributeList(HANDLE (&handles)[3]) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage.resize(size);
        auto* candidate = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        if (!::InitializeProcThreadAttributeList(candidate, 1, 0, &size)) return;
        list = candidate;
        if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                         sizeof handles, nullptr, nullptr)) {
            ::DeleteProcThreadAttributeList(list);
            list = nullptr;
        }
    }
    ~AttributeList() {
        if (list) ::DeleteProcThreadAttributeList(list);
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
};

bool make_pipe(Handle& read_end, Handle& write_end, SECURITY_ATTRIBUTES& inheritable) {
    if (!::CreatePipe(&read_end.h, &write_end.h, &inheritable, 0)) return false;
    return ::SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0) != 0;
}

// A pipe whose write end stays with this process alone, for the child's standard input.
bool make_input_pipe(Handle& read_end, Handle& write_end, SECURITY_ATTRIBUTES& inheritable) {
    if (!::CreatePipe(&read_end.h, &write_end.h, &inheritable, 0)) return false;
    return ::SetHandleInformation(write_end.h, HANDLE_FLAG_INHERIT, 0) != 0;
}

// The child's standard handles: its input (a pipe when the request gives one, else the null
// device), and one pipe per output stream whose read end stays with this process alone.
struct ChildStreams {
    Handle out_read, out_write, err_read, err_write, input, input_write;

    // False, with the system's reason in `error`, when a handle could not be made.
    bool open(const ProcessRequest& request, std::string& error) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!make_pipe(out_read, out_write, inheritable) ||
            !make_pipe(err_read, err_write, inheritable)) {
            error = system_message(::GetLastError());
            return false;
        }
        if (request.standard_input) {
            if (make_input_pipe(input, input_write, inheritable)) return true;
        } else {
            input = Handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inheritable, OPEN_EXISTING, 0, nullptr));
            if (input.h) return true;
        }
        error = system_message(::GetLastError());
        return false;
    }

    // Only the child may hold its ends once it runs, so the readers see the end of its output
    // and the writer's end of the input fails once the child is gone.
    void close_child_ends() {
        out_write.reset();
        err_write.reset();
        input.reset();
    }
};

// Writes the request's standard input on a thread of its own (a pipe write waits until the child
// reads), then closes the pipe so that the child sees its input end. A child that ends or closes
// its input first makes the write fail, which only ends the thread.
struct InputWriter {
    Handle pipe;
    std::string_view bytes;
    Handle thread;

    static DWORD WINAPI write_all(LPVOID parameter) {
        auto* writer = static_cast<InputWriter*>(parameter);
        while (!writer->bytes.empty()) {
            const DWORD piece =
                static_cast<DWORD>(std::min<std::size_t>(writer->bytes.size(), 65536));
            DWORD written = 0;
            if (!::WriteFile(writer->pipe.h, writer->bytes.data(), piece, &written, nullptr)) break;
            writer->bytes.remove_prefix(written);
        }
        writer->pipe.reset();
        return 0;
    }

    // False when the thread could not start; no thread is needed without a pipe.
    bool start(ChildStreams& streams, const ProcessRequest& request) {
        if (!streams.input_write.h) return true;
        pipe = std::move(streams.input_write);
        bytes = *request.standard_input;
        thread = Handle(::CreateThread(nullptr, 0, write_all, this, 0, nullptr));
        return thread.h != nullptr;
    }

    // Waits for the writer; when something the child started holds the input open without
    // reading it, cancels the write after a grace period.
    void finish() {
        if (!thread.h || ::WaitForSingleObject(thread.h, READER_GRACE_MS) != WAIT_TIMEOUT) return;
        while (::WaitForSingleObject(thread.h, 50) == WAIT_TIMEOUT) ::CancelSynchronousIo(thread.h);
    }
};

// Both output streams read on threads of their own, so that a child filling one pipe never
// waits on the other.
struct OutputReaders {
    Reader out, err;
    Handle out_thread, err_thread;
    std::mutex delivering;

    // False when a reader thread could not start.
    bool start(const ChildStreams& streams, const ProcessRequest& request) {
        out.pipe = streams.out_read.h;
        err.pipe = streams.err_read.h;
        err.stream = OutputStream::err;
        for (Reader* reader : {&out, &err}) {
            reader->on_output = &request.on_output;
            reader->delivering = &delivering;
        }
        out_thread = Handle(::CreateThread(nullptr, 0, read_all, &out, 0, nullptr));
        err_thread = Handle(::CreateThread(nullptr, 0, read_all, &err, 0, nullptr));
        return out_thread.h && err_thread.h;
    }

    // Waits for the readers of a child that ran, stopping them after a grace period.
    void finish() {
        HANDLE threads[2] = {out_thread.h, err_thread.h};
        Reader* readers[2] = {&out, &err};
        finish_readers(threads, readers);
    }

    // Waits for the readers of a child that never started: its write ends are closed, so the
    // reads end at once.
    void wait_unstarted() {
        for (HANDLE thread : {out_thread.h, err_thread.h})
            if (thread) ::WaitForSingleObject(thread, INFINITE);
    }
};

// Starts the child suspended, with the streams as its standard handles (and no other handle
// of this process), in the request's environment and folder. False with the reason in `error`.
bool spawn_suspended(const ProcessRequest& request, const std::wstring& application,
                     const std::wstring& line, const ChildStreams& streams,
                     PROCESS_INFORMATION& info, std::string& error) {
    HANDLE inherited[3] = {streams.input.h, streams.out_write.h, streams.err_write.h};
    AttributeList attributes(inherited);
    if (!attributes.list) {
        error = system_message(::GetLastError());
        return false;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams.input.h;
    startup.StartupInfo.hStdOutput = streams.out_write.h;
    startup.StartupInfo.hStdError = streams.err_write.h;
    startup.lpAttributeList = attributes.list;
    std::wstring environment = environment_block(request);
    std::wstring folder = request.working_dir ? request.working_dir->wstring() : std::wstring();
    std::vector<wchar_t> command(line.begin(), line.end());
    command.push_back(L'\0');
    const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                        CREATE_NO_WINDOW | CREATE_SUSPENDED;
    if (::CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE, flags,
                         environment.data(), folder.empty() ? nullptr : folder.c_str(),
                         &startup.StartupInfo, &info))
        return true;
    error = system_message(::GetLastError());
    return false;
}

// How the wait for a child ended.
enum class WaitOutcome { ended, timed_out, stopped };

// Waits for the child up to the request's time-out, asking its stop poll about every tenth of
// a second; the outcome, with the child still running unless it ended.
WaitOutcome wait_until_due(const ProcessRequest& request, const Handle& process) {
    constexpr long long CHECK_EVERY_MS = 100;
    using Clock = std::chrono::steady_clock;
    const bool timed = request.timeout.has_value();
    const Clock::time_point deadline =
        timed ? Clock::now() + *request.timeout : Clock::time_point{};
    while (true) {
        if (request.stop && request.stop()) return WaitOutcome::stopped;
        DWORD wait = INFINITE;
        if (timed || request.stop) {
            long long slice = request.stop ? CHECK_EVERY_MS : INFINITE - 1;
            if (timed) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                slice = std::clamp<long long>(left.count(), 0, slice);
            }
            wait = static_cast<DWORD>(slice);
        }
        if (::WaitForSingleObject(process.h, wait) != WAIT_TIMEOUT) return WaitOutcome::ended;
        if (timed && Clock::now() >= deadline) return WaitOutcome::timed_out;
    }
}

// Lets the suspended child run inside a job of its own and waits for it; when the wait ends
// early, kills it and everything it started.
WaitOutcome wait_for_child(const ProcessRequest& request, const Handle& process,
                           const Handle& thread) {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    const bool in_job = job.h && ::AssignProcessToJobObject(job.h, process.h);
    ::ResumeThread(thread.h);
    const WaitOutcome outcome = wait_until_due(request, process);
    if (outcome == WaitOutcome::ended) return outcome;
    if (in_job) ::TerminateJobObject(job.h, 1);
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, INFINITE);
    return outcome;
}

}  // namespace

ProcessResult run_child(const ProcessRequest& request) {
    ProcessResult result;
    std::wstring application, line;
    if (!build_command(request, application, line, result.error)) return result;
    ChildStreams streams;
    if (!streams.open(request, result.error)) return result;
    OutputReaders readers;
    InputWriter writer;
    PROCESS_INFORMATION info{};
    const bool reading = readers.start(streams, request);
    const bool started =
        reading && spawn_suspended(request, application, line, streams, info, result.error);
    if (!reading) result.error = "could not start a reader";
    streams.close_child_ends();
    if (!started) {
        readers.wait_unstarted();
        return result;
    }
    const Handle process(info.hProcess), thread(info.hThread);
    if (!writer.start(streams, request)) {
        ::TerminateProcess(process.h, 1);
        ::WaitForSingleObject(process.h, INFINITE);
        readers.finish();
        result.error = "could not start the writer of its input";
        return result;
    }
    const WaitOutcome waited = wait_for_child(request, process, thread);
    writer.finish();
    readers.finish();
    result.out = std::move(readers.out.data);
    result.err = std::move(readers.err.data);
    if (waited != WaitOutcome::ended) {
        result.outcome =
            waited == WaitOutcome::stopped ? ProcessOutcome::stopped : ProcessOutcome::timed_out;
        return result;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process.h, &code);
    result.outcome = ProcessOutcome::finished;
    result.exit_code = static_cast<int>(code);
    return result;
}

bool is_executable(const std::filesystem::path& path) noexcept {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

std::error_code last_error() {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

// A protected DACL with one entry: full access for the user this process runs as. Folders
// pass the entry on to what is created inside them.
class OwnerOnlyAcl {
  public:
    explicit OwnerOnlyAcl(bool inherit) {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            error_ = last_error();
            return;
        }
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        if (!::GetTokenInformation(token, TokenUser, user_.data(), size, &size)) {
            error_ = last_error();
            ::CloseHandle(token);
            return;
        }
        ::CloseHandle(token);
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
        acl_.resize(acl_size);
        ACL* acl = reinterpret_cast<ACL*>(acl_.data());
        DWORD flags = inherit ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
        if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
            !::AddAccessAllowedAceEx(acl, ACL_REVISION, flags, FILE_ALL_ACCESS, sid) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            error_ = last_error();
        attributes_.nLength = sizeof(attributes_);
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
    }
    std::error_code error() const { return error_; }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    ACL* acl() { return reinterpret_cast<ACL*>(acl_.data()); }

  private:
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    std::error_code error_;
};

}  // namespace

std::error_code create_private_folder(const std::filesystem::path& path) noexcept {
    try {
        OwnerOnlyAcl owner_only(true);
        if (owner_only.error()) return owner_only.error();
        if (!::CreateDirectoryW(path.c_str(), owner_only.attributes())) return last_error();
        return {};
    } catch (...) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::error_code restrict_folder_to_owner(const std::filesystem::path& path) noexcept {
    try {
        if (has_reparse_point(path))
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        OwnerOnlyAcl owner_only(true);
        if (owner_only.error()) return owner_only.error();
        std::wstring name = path.wstring();
        DWORD status =
            ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, owner_only.acl(), nullptr);
        if (status != ERROR_SUCCESS)
            return std::error_code(static_cast<int>(status), std::system_category());
        return {};
    } catch (...) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

SmallFileRead read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      std::string& bytes, std::error_code& error) {
    auto missing = [](DWORD code) {
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    };
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (missing(::GetLastError())) return SmallFileRead::missing;
        error = last_error();
        return SmallFileRead::failed;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return SmallFileRead::not_regular;
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.h) {
        if (missing(::GetLastError())) return SmallFileRead::missing;
        error = last_error();
        return SmallFileRead::failed;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return SmallFileRead::not_regular;
    const std::uint64_t size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes) return SmallFileRead::too_large;
    // One byte past the limit tells a file that grew since its size was read.
    std::string content(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        DWORD chunk = 0;
        const DWORD want =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - got, 1u << 20));
        if (!::ReadFile(file.h, content.data() + got, want, &chunk, nullptr)) {
            error = last_error();
            return SmallFileRead::failed;
        }
        if (chunk == 0) break;
        got += chunk;
    }
    if (got > max_bytes) return SmallFileRead::too_large;
    content.resize(got);
    bytes = std::move(content);
    return SmallFileRead::read;
}

std::error_code create_private_file(const std::filesystem::path& path,
                                    std::string_view bytes) noexcept {
    try {
        OwnerOnlyAcl owner_only(false);
        if (owner_only.error()) return owner_only.error();
        HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner_only.attributes(),
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return last_error();
        std::error_code error;
        const char* data = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0 && !error) {
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 20));
            DWORD written = 0;
            if (!::WriteFile(file, data, chunk, &written, nullptr)) {
                error = last_error();
            } else {
                data += written;
                left -= written;
            }
        }
        if (!error && !::FlushFileBuffers(file)) error = last_error();
        ::CloseHandle(file);
        if (error) ::DeleteFileW(path.c_str());
        return error;
    } catch (...) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

ModuleHandle load_module(const std::filesystem::path& path, std::string& error) {
    // The module's own folder, not the current one, is where its dependencies are looked for.
    HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) error = system_message(::GetLastError());
    return reinterpret_cast<ModuleHandle>(module);
}

void* find_symbol(ModuleHandle module, const char* name) noexcept {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

// ---- Terminal and proxy settings --------------------------------------------------------

bool standard_output_is_terminal() noexcept {
    DWORD mode = 0;
    HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    return output != nullptr && output != INVALID_HANDLE_VALUE && ::GetConsoleMode(output, &mode);
}

namespace {

// Takes one WinHTTP string: its UTF-8 text, the memory given back.
std::string take_winhttp_text(LPWSTR text) {
    if (!text) return {};
    std::string utf8 = narrow(text);
    ::GlobalFree(text);
    return utf8;
}

}  // namespace

std::optional<SystemProxySettings> system_proxy_settings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    take_winhttp_text(config.lpszAutoConfigUrl);
    SystemProxySettings settings{take_winhttp_text(config.lpszProxy),
                                 take_winhttp_text(config.lpszProxyBypass)};
    if (settings.proxy.empty()) return std::nullopt;
    return settings;
}

// ---- DLL search -------------------------------------------------------------------------
// Started from the Downloads folder, a program would take any DLL lying beside it for a system
// DLL of that name. The build imports at load time only the DLLs Windows itself protects (its
// known DLLs and API sets) and delay-loads the others (cmake/delay_imports.cmake); these pieces
// make each of those loads come from the system folder.

void restrict_dll_search() noexcept {
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

namespace {

// The delay-load helper's hook before it loads a DLL: loads it from the system folder alone,
// also for a call made before main restricted the search. On failure the helper would fall
// back on LoadLibraryA, which before that searches the program's folder: fail as the helper
// itself fails instead.
FARPROC WINAPI load_delayed_from_system(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliNotePreLoadLibrary) return nullptr;
    if (HMODULE module = ::LoadLibraryExA(info->szDll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
        return reinterpret_cast<FARPROC>(module);
    info->dwLastError = ::GetLastError();
    ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(info);
    ::RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, &argument);
    return nullptr;
}

}  // namespace

}  // namespace platform
}  // namespace tilvo

// Constant-initialised, so the hook is in place before any code of the program runs.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = tilvo::platform::load_delayed_from_system;
}

// MinGW's ld (binutils 2.40) fills neither of the two image directories below; the build points
// them at these symbols after the link (cmake/pe_directories.py).

// The loader's configuration, which Windows 10 (1607 on) reads for DependentLoadFlags: the
// DLLs of the load-time imports, and theirs, come from the system folder. Older systems and Wine
// ignore the field, which the two pieces above cover. Windows reads only the fields that Size
// covers; the security cookie stays unused.
namespace {

constexpr IMAGE_LOAD_CONFIG_DIRECTORY64 loader_configuration() {
    IMAGE_LOAD_CONFIG_DIRECTORY64 config{};
    config.Size = sizeof config;
    config.Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32;  // DependentLoadFlags in newer headers
    return config;
}

}  // namespace

extern "C" constinit const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = loader_configuration();

// The end of the Delay Import Directory, which PE tools read to list the delayed DLLs (the helper
// needs no list): dlltool's descriptors lie side by side in .text$2, and the linker sorts this
// empty one right after them: aligned as theirs are, not to the 32 bytes GCC gives objects of
// that size, which could leave a gap.
extern "C" constinit const ImgDelayDescr tilvo_delay_imports_end
    __attribute__((section(".text$3"), aligned(16))){};
