// POSIX side of the platform layer (Linux and macOS).
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

#include <fstream>
#include <iterator>
#include <optional>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform.hpp"
#include "process_request.hpp"

extern char** environ;

namespace tilvo {

Os current_os() noexcept {
#if defined(__APPLE__)
    return Os::macos;
#else
    return Os::other;
#endif
}

namespace platform {

bool has_reparse_point(const std::filesystem::path&) noexcept {
    return false;
}

bool make_writable(const std::filesystem::path& path) noexcept {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (S_ISLNK(info.st_mode)) return true;  // a link has no permissions of its own
    return ::chmod(path.c_str(), info.st_mode | S_IWUSR | (S_ISDIR(info.st_mode) ? S_IXUSR : 0)) ==
           0;
}

bool remove_empty_folder(const std::filesystem::path& path) noexcept {
    return ::rmdir(path.c_str()) == 0;
}

std::error_code delete_file(const std::filesystem::path& path) noexcept {
    if (::unlink(path.c_str()) == 0) return {};
    return std::error_code(errno, std::generic_category());
}

bool is_link(const std::filesystem::path& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool is_special_name(std::string_view) noexcept {
    return false;
}

namespace {

std::error_code last_error() noexcept {
    return std::error_code(errno, std::generic_category());
}

// A file descriptor closed on every path out of the copy.
class Descriptor {
  public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Closes now, so that a write error the system reports only at close is not lost.
    std::error_code close() noexcept {
        const int fd = std::exchange(fd_, -1);
        return ::close(fd) == 0 ? std::error_code() : last_error();
    }

  private:
    int fd_;
};

// Opens `to` for writing, created when missing, never through a link: a link standing
// there is removed once and the open retried, so a file outside the destination is never
// written. Not truncated yet: it may be the source itself.
int open_copy_target(const std::filesystem::path& to) noexcept {
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(to.c_str(), FLAGS, S_IRUSR | S_IWUSR);
    if (fd < 0 && errno == ELOOP && ::unlink(to.c_str()) == 0)
        fd = ::open(to.c_str(), FLAGS, S_IRUSR | S_IWUSR);
    return fd;
}

// Writes all of `bytes` to `target`.
std::error_code write_all(int target, const char* bytes, std::size_t count) noexcept {
    for (std::size_t done = 0; done < count;) {
        const ssize_t put = ::write(target, bytes + done, count - done);
        if (put < 0 && errno != EINTR) return last_error();
        if (put > 0) done += static_cast<std::size_t>(put);
    }
    return {};
}

#if defined(__linux__)
// Whether copy_file_range failed only because it is not offered between two files (another file
// system, an old kernel), so that a copy through a buffer can take over.
bool kernel_copy_unavailable(int error) noexcept {
    return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
}
#endif

// Copies the bytes in the kernel where it can (copy_file_range), else through a buffer.
std::error_code copy_bytes(int source, int target) noexcept {
#if defined(__linux__)
    for (;;) {
        const ssize_t copied = ::copy_file_range(source, nullptr, target, nullptr, 1 << 30, 0);
        if (copied == 0) return {};
        if (copied > 0) continue;
        if (errno == EINTR) continue;
        // Not offered between these two files: the buffered loop below continues from the
        // current offsets.
        if (!kernel_copy_unavailable(errno)) return last_error();
        break;
    }
#endif
    std::vector<char> buffer(1 << 17);
    for (;;) {
        const ssize_t got = ::read(source, buffer.data(), buffer.size());
        if (got == 0) return {};
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (std::error_code error = write_all(target, buffer.data(), static_cast<std::size_t>(got)))
            return error;
    }
}

// Copies `length` bytes from `offset` of `source` to the current position of `target`: in the
// kernel where it can, else through a buffer. A source that ends early is an I/O error.
std::error_code copy_range(int source, off_t offset, std::uint64_t length, int target) noexcept {
#if defined(__linux__)
    while (length > 0) {
        const ssize_t copied = ::copy_file_range(source, &offset, target, nullptr,
                                                 std::min<std::uint64_t>(length, 1 << 30), 0);
        if (copied > 0) {
            length -= static_cast<std::uint64_t>(copied);
            continue;
        }
        if (copied == 0) return std::make_error_code(std::errc::io_error);
        if (errno == EINTR) continue;
        // The buffered loop below continues from `offset`.
        if (!kernel_copy_unavailable(errno)) return last_error();
        break;
    }
#endif
    std::vector<char> buffer(1 << 17);
    while (length > 0) {
        const ssize_t got =
            ::pread(source, buffer.data(), std::min<std::uint64_t>(length, buffer.size()), offset);
        if (got == 0) return std::make_error_code(std::errc::io_error);
        if (got < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (std::error_code error = write_all(target, buffer.data(), static_cast<std::size_t>(got)))
            return error;
        offset += got;
        length -= static_cast<std::uint64_t>(got);
    }
    return {};
}

// Where the bytes of a copy come from: the whole of `fd` from its current position, or a range.
struct CopySource {
    int fd = -1;
    struct stat identity {};  // of the file the bytes are read from
    std::optional<FileRange> range;
};

// The common end of both copies: `to` opened (never through a link), refused when it is the
// file the bytes come from, emptied, filled, then given the permission bits and modification
// time of `attributes`.
std::error_code copy_into(const CopySource& source, const struct stat& attributes,
                          const std::filesystem::path& to) noexcept {
    Descriptor target(open_copy_target(to));
    if (target.get() < 0) return last_error();
    struct stat existing {};
    if (::fstat(target.get(), &existing) != 0) return last_error();
    // Emptying the target would destroy a source that is the same file under another name.
    if (existing.st_dev == source.identity.st_dev && existing.st_ino == source.identity.st_ino)
        return std::make_error_code(std::errc::file_exists);
    if (existing.st_size > 0 && ::ftruncate(target.get(), 0) != 0) return last_error();
    const std::error_code copied =
        source.range ? copy_range(source.fd, static_cast<off_t>(source.range->offset),
                                  source.range->length, target.get())
                     : copy_bytes(source.fd, target.get());
    if (copied) return copied;
#if defined(__APPLE__)
    const struct timespec times[2] = {{0, UTIME_OMIT}, attributes.st_mtimespec};
#else
    const struct timespec times[2] = {{0, UTIME_OMIT}, attributes.st_mtim};
#endif
    if (::fchmod(target.get(), attributes.st_mode & 07777) != 0) return last_error();
    if (::futimens(target.get(), times) != 0) return last_error();
    return target.close();
}

}  // namespace

// One open, one status read and one time write on each side: a payload of thousands of
// small files pays for every extra look-up by path.
std::error_code copy_file_replacing(const std::filesystem::path& from,
                                    const std::filesystem::path& to) noexcept {
    Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return last_error();
    CopySource bytes{source.get(), {}, std::nullopt};
    if (::fstat(source.get(), &bytes.identity) != 0) return last_error();
    if (!S_ISREG(bytes.identity.st_mode)) return std::make_error_code(std::errc::not_supported);
    return copy_into(bytes, bytes.identity, to);
}

std::error_code copy_range_replacing(const FileRange& range, const std::filesystem::path& from,
                                     const std::filesystem::path& to) noexcept {
    struct stat attributes {};
    if (::stat(from.c_str(), &attributes) != 0) return last_error();
    if (!S_ISREG(attributes.st_mode)) return std::make_error_code(std::errc::not_supported);
    Descriptor source(::open(range.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return last_error();
    CopySource bytes{source.get(), {}, range};
    if (::fstat(source.get(), &bytes.identity) != 0) return last_error();
    if (range.offset > static_cast<std::uint64_t>(bytes.identity.st_size) ||
        range.length > static_cast<std::uint64_t>(bytes.identity.st_size) - range.offset)
        return std::make_error_code(std::errc::io_error);
    return copy_into(bytes, attributes, to);
}

std::error_code create_sized_file(const std::filesystem::path& path, std::uint64_t size,
                                  unsigned mode) noexcept {
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                           S_IRUSR | S_IWUSR));
    if (file.get() < 0) return last_error();
    if (::ftruncate(file.get(), static_cast<off_t>(size)) != 0 ||
        ::fchmod(file.get(), static_cast<mode_t>(mode & 07777)) != 0) {
        const std::error_code error = last_error();
        ::unlink(path.c_str());
        return error;
    }
    return file.close();
}

std::error_code set_modification_time(const std::filesystem::path& path,
                                      std::filesystem::file_time_type time) noexcept {
    std::error_code error;
    std::filesystem::last_write_time(path, time, error);
    return error;
}

std::error_code fill_random(char* out, std::size_t count) noexcept {
    while (count > 0) {
#if defined(__APPLE__)
        // getentropy hands out at most 256 bytes a call.
        const std::size_t piece = std::min<std::size_t>(count, 256);
        if (::getentropy(out, piece) != 0) return std::error_code(errno, std::generic_category());
        const std::size_t got = piece;
#else
        const ssize_t result = ::getrandom(out, count, 0);
        if (result < 0) {
            if (errno == EINTR) continue;
            return std::error_code(errno, std::generic_category());
        }
        const std::size_t got = static_cast<std::size_t>(result);
#endif
        out += got;
        count -= got;
    }
    return {};
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) noexcept {
    return std::fopen(path.c_str(), mode);
}

bool sync_file(std::FILE* file) noexcept {
    return ::fsync(::fileno(file)) == 0;
}

std::error_code keep_file_attributes(const std::filesystem::path& original,
                                     const std::filesystem::path& replacement) noexcept {
    struct stat info {};
    if (::stat(original.c_str(), &info) != 0)
        return errno == ENOENT ? std::error_code()
                               : std::error_code(errno, std::generic_category());
    // Owner first: a change of owner may clear the set-id bits that the mode then restores.
    // Only root may give a file away, so a failure here is expected and harmless.
    (void)!::chown(replacement.c_str(), info.st_uid, info.st_gid);
    if (::chmod(replacement.c_str(), info.st_mode & 07777) != 0)
        return std::error_code(errno, std::generic_category());
    return {};
}

std::error_code replace_file(const std::filesystem::path& from,
                             const std::filesystem::path& to) noexcept {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return std::error_code(errno, std::generic_category());
    // The rename is on disk only once its folder is; a failure here loses nothing now.
    std::filesystem::path folder = to.parent_path();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return {};
}

LockAttempt try_lock_file(const std::filesystem::path& path, LockHandle& handle,
                          std::error_code& error) noexcept {
    // Read access is all that flock needs, so a lock file that an elevated run created
    // (and still owns) locks just as well for the user.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        // A link (ELOOP under O_NOFOLLOW) or a folder (EISDIR) stands in the lock file's place.
        if (errno == ELOOP || errno == EISDIR) return LockAttempt::not_a_file;
        error = std::error_code(errno, std::generic_category());
        return LockAttempt::failed;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return LockAttempt::not_a_file;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return LockAttempt::busy;
        error = std::error_code(err, std::generic_category());
        return LockAttempt::failed;
    }
    handle = fd;
    return LockAttempt::taken;
}

void release_file_lock(LockHandle handle) noexcept {
    ::close(static_cast<int>(handle));  // closing the file drops its lock
}

std::int64_t current_process_id() noexcept {
    return ::getpid();
}

bool process_exists(std::int64_t pid) noexcept {
    if (pid <= 0 || pid != static_cast<pid_t>(pid)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void kill_own_process() noexcept {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);  // not reached: SIGKILL cannot be caught
}

std::optional<std::string> getenv(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

bool set_env(std::string_view name, const std::optional<std::string>& value) noexcept {
    if (name.empty() || name.find('=') != std::string_view::npos) return false;
    try {
        const std::string key(name);
        return (value ? ::setenv(key.c_str(), value->c_str(), 1) : ::unsetenv(key.c_str())) == 0;
    } catch (...) {
        return false;
    }
}

std::optional<IgnoredHome> ignored_home_variable() {
    auto home = getenv("HOME");
    if (!home || home->empty() || home->front() == '/') return std::nullopt;
    return IgnoredHome{"HOME", *home};
}

std::filesystem::path home_folder() {
    // A relative home would move with the current folder, and so would everything found and
    // recorded under it.
    if (auto home = getenv("HOME"); home && !home->empty() && home->front() == '/') return *home;
    if (const passwd* entry = ::getpwuid(::getuid());
        entry && entry->pw_dir && entry->pw_dir[0] == '/')
        return entry->pw_dir;
    return {};
}

std::string_view native_line_end() noexcept {
    return "\n";
}

bool is_user_admin() noexcept {
    return ::geteuid() == 0;
}

bool may_write(const std::filesystem::path& path) noexcept {
    // The effective ids decide what this process may do, not the ids it was started with.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

ModuleHandle load_module(const std::filesystem::path& path, std::string& error) {
    ModuleHandle module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* reason = ::dlerror();
        error = reason ? reason : "cannot load " + path.string();
    }
    return module;
}

void* find_symbol(ModuleHandle module, const char* name) noexcept {
    return ::dlsym(module, name);
}

std::optional<std::filesystem::path> own_executable() {
#if defined(__APPLE__)
    uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    return std::filesystem::path(buffer.c_str());
#else
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return path;
#endif
}

std::optional<std::vector<std::string>> own_arguments() {
    std::vector<std::string> arguments;
#if defined(__APPLE__)
    char** argv = *::_NSGetArgv();
    for (int i = 1; i < *::_NSGetArgc(); ++i) arguments.emplace_back(argv[i]);
#else
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Every argument, the program name first, ends with a zero byte.
    for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
         start = end + 1)
        arguments.push_back(text.substr(start, end - start));
    if (arguments.empty()) return std::nullopt;
    arguments.erase(arguments.begin());
#endif
    return arguments;
}

void restrict_dll_search() noexcept {}

void use_utf8_console() noexcept {}

bool standard_output_is_terminal() noexcept {
    return ::isatty(STDOUT_FILENO) == 1;
}

std::optional<SystemProxySettings> system_proxy_settings() {
    return std::nullopt;
}

bool shell_execute_elevated(const std::filesystem::path&, std::string_view) noexcept {
    return false;
}

// Child processes. The child gets its own process group so that a time-out can end
// everything it started, not only the program itself.
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Which end of a pipe this process keeps; only that one is made non-blocking, the child's end
// behaves as programs expect.
enum class OurEnd { read, write };

// A pipe whose ends are closed in every child at exec, so that a program started by
// another thread at the same moment cannot hold our pipes open.
bool make_pipe(Fd& read_end, Fd& write_end, OurEnd ours = OurEnd::read) {
    int fds[2];
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#else
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    const int our_fd = ours == OurEnd::read ? read_end.fd : write_end.fd;
    ::fcntl(our_fd, F_SETFL, ::fcntl(our_fd, F_GETFL) | O_NONBLOCK);
#if defined(F_SETNOSIGPIPE)
    if (ours == OurEnd::write) ::fcntl(our_fd, F_SETNOSIGPIPE, 1);
#endif
    return true;
}

// write(2) to a pipe whose reader may be gone, which then fails with EPIPE instead of ending this
// process with SIGPIPE. The signal is sent to the writing thread: it is held back here and, when
// this write raised it, taken away again. Where the pipe itself can be told (F_SETNOSIGPIPE),
// that was done when it was made.
ssize_t write_without_sigpipe(int fd, const char* bytes, std::size_t count) {
#if defined(F_SETNOSIGPIPE)
    return ::write(fd, bytes, count);
#else
    sigset_t pipe_only, previous, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    ssize_t written = ::write(fd, bytes, count);
    const int saved = errno;
    if (written < 0 && saved == EPIPE && !already_pending) {
        const timespec now{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return written;
#endif
}

// The child's standard input when the request gives one: what is left to write, written as the
// pipe takes it. The end is closed once everything is written or the child stopped reading.
struct InputFeed {
    Fd fd;
    std::string_view left;

    void pump() {
        while (fd.fd >= 0 && !left.empty()) {
            ssize_t n = write_without_sigpipe(fd.fd, left.data(), left.size());
            if (n > 0) {
                left.remove_prefix(static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            } else {
                break;  // EPIPE: the child closed its input
            }
        }
        fd.reset();
    }
};

std::vector<std::string> child_environment(const ProcessRequest& request) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    for (const auto& [name, value] : request.env_changes) {
        std::string prefix = name + "=";
        std::erase_if(entries, [&](const std::string& e) { return e.starts_with(prefix); });
        if (value) entries.push_back(prefix + *value);
    }
    return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Standard input from the input pipe (`in_fd`) or else /dev/null, output into the pipes, a new
// process group, no blocked signals, and the usual signals back at their defaults even where
// this process ignores them.
int prepare_spawn(SpawnSetup& setup, const ProcessRequest& request, int in_fd, int out_fd,
                  int err_fd) {
    int rc = in_fd >= 0
                 ? ::posix_spawn_file_actions_adddup2(&setup.actions, in_fd, 0)
                 : ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, err_fd, 2);
    if (rc == 0 && request.working_dir) {
        rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_dir->c_str());
    }
    if (rc != 0) return rc;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD, SIGXFSZ}) {
        sigaddset(&defaults, sig);
    }
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    ::posix_spawnattr_setpgroup(&setup.attributes, 0);
    return ::posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Where one output stream goes: the result's capture and, when the request asks, its callback.
struct OutputSink {
    std::string& captured;
    OutputStream stream;
    const std::function<void(OutputStream, std::string_view)>& on_output;

    void take(const char* bytes, std::size_t count) {
        captured.append(bytes, count);
        if (!on_output) return;
        try {
            on_output(stream, std::string_view(bytes, count));
        } catch (...) {
            // The caller's callback must not unwind through a running child.
        }
    }
};

// Reads what is there now; closes the end at end of file.
void drain(Fd& fd, OutputSink& sink) {
    char buffer[65536];
    while (fd.fd >= 0) {
        ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n > 0) {
            sink.take(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            fd.reset();
        } else if (errno != EINTR) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) fd.reset();
            return;
        }
    }
}

enum class Reap { running, ended, lost };

// `lost` when the child can no longer be waited for (this process ignores SIGCHLD and the
// system reaped it): it has ended, but how is unknown.
Reap reap(pid_t pid, int& status, int flags) {
    while (true) {
        pid_t done = ::waitpid(pid, &status, flags);
        if (done == pid) return Reap::ended;
        if (done == 0) return Reap::running;
        if (errno != EINTR) return Reap::lost;
    }
}

void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// When the wait for a child ends early: at its time-out, or once its stop poll says so.
class WaitEnd {
  public:
    explicit WaitEnd(const ProcessRequest& request)
        : stop_(request.stop), timed_(request.timeout.has_value()) {
        if (timed_) deadline_ = Clock::now() + *request.timeout;
    }
    // True once the child must be killed; remembers whether the stop poll asked for it.
    bool due() {
        if (stop_ && stop_()) stopped_ = true;
        return stopped_ || (timed_ && Clock::now() >= deadline_);
    }
    bool stopped() const { return stopped_; }
    // True when nothing but the child's own end can end the wait.
    bool never() const { return !timed_ && !stop_; }
    // How long one wait may take, at most `cap`: a stop poll is asked again after it.
    int millis(int cap) const {
        if (!timed_) return cap;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, cap));
    }

  private:
    const std::function<bool()>& stop_;
    const bool timed_;
    Clock::time_point deadline_{};
    bool stopped_ = false;
};

// Collects output, and feeds the input, until the child has ended and both output pipes are
// closed, or the wait is due to end (then `running`). The child ending is noticed even while
// something it started keeps the pipes open: what is already in them is read, and the rest is
// not waited for.
Reap collect(pid_t pid, InputFeed& in, Fd& out, Fd& err, OutputSink& out_sink, OutputSink& err_sink,
             int& status, WaitEnd& end) {
    constexpr int CHECK_EVERY_MS = 100;
    Reap state = Reap::running;
    while (out.fd >= 0 || err.fd >= 0) {
        if (end.due()) return Reap::running;
        pollfd fds[3] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}, {in.fd.fd, POLLOUT, 0}};
        int ready = ::poll(fds, 3, end.millis(CHECK_EVERY_MS));
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            if (fds[0].revents) drain(out, out_sink);
            if (fds[1].revents) drain(err, err_sink);
            if (fds[2].revents) in.pump();
        }
        state = reap(pid, status, WNOHANG);
        if (state != Reap::running) break;
    }
    in.fd.reset();
    drain(out, out_sink);
    drain(err, err_sink);
    int pause_ms = 1;
    while (state == Reap::running) {
        if (end.never()) return reap(pid, status, 0);
        if (end.due()) return Reap::running;
        ::poll(nullptr, 0, end.millis(pause_ms));
        pause_ms = std::min(pause_ms * 2, 20);
        state = reap(pid, status, WNOHANG);
    }
    return state;
}

}  // namespace

ProcessResult run_child(const ProcessRequest& request) {
    ProcessResult result;
    std::string program = request.program.string();
    Fd out_read, out_write, err_read, err_write, in_read;
    InputFeed in;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write) ||
        (request.standard_input && !make_pipe(in_read, in.fd, OurEnd::write))) {
        result.error = std::strerror(errno);
        return result;
    }
    if (request.standard_input) in.left = *request.standard_input;
    SpawnSetup setup;
    if (int rc = prepare_spawn(setup, request, in_read.fd, out_write.fd, err_write.fd); rc != 0) {
        result.error = std::strerror(rc);
        return result;
    }
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
    std::vector<std::string> env_text = child_environment(request);
    std::vector<char*> argv = c_strings(argv_text), envp = c_strings(env_text);
    WaitEnd end(request);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                           envp.data());
    out_write.reset();
    err_write.reset();
    in_read.reset();
    if (rc != 0) {
        result.error = std::strerror(rc);
        return result;
    }
    int status = 0;
    OutputSink out_sink{result.out, OutputStream::out, request.on_output};
    OutputSink err_sink{result.err, OutputStream::err, request.on_output};
    in.pump();
    Reap state = collect(pid, in, out_read, err_read, out_sink, err_sink, status, end);
    if (state == Reap::running) {
        kill_group(pid);
        reap(pid, status, 0);
        drain(out_read, out_sink);
        drain(err_read, err_sink);
        result.outcome = end.stopped() ? ProcessOutcome::stopped : ProcessOutcome::timed_out;
    } else if (state == Reap::lost) {
        result.outcome = ProcessOutcome::finished;  // exit_code stays -1: not a success
    } else if (WIFSIGNALED(status)) {
        result.outcome = ProcessOutcome::signalled;
        result.signal = WTERMSIG(status);
    } else {
        result.outcome = ProcessOutcome::finished;
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

bool is_executable(const std::filesystem::path& path) noexcept {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> blend_file_open_commands() {
    return {};
}

std::error_code create_private_folder(const std::filesystem::path& path) noexcept {
    if (::mkdir(path.c_str(), 0700) != 0) return {errno, std::generic_category()};
    // The umask may have taken bits away, never added any; this only makes sure of 0700.
    if (::chmod(path.c_str(), 0700) != 0) return {errno, std::generic_category()};
    return {};
}

std::error_code restrict_folder_to_owner(const std::filesystem::path& path) noexcept {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code error;
    if (::fchmod(fd, 0700) != 0) error = {errno, std::generic_category()};
    ::close(fd);
    return error;
}

SmallFileRead read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      std::string& bytes, std::error_code& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return SmallFileRead::missing;
        error = {errno, std::generic_category()};
        return SmallFileRead::failed;
    }
    Fd file;
    file.fd = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = {errno, std::generic_category()};
        return SmallFileRead::failed;
    }
    if (!S_ISREG(info.st_mode)) return SmallFileRead::not_regular;
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return SmallFileRead::too_large;
    // One byte past the limit tells a file that grew since fstat.
    std::string content(max_bytes + 1, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = {errno, std::generic_category()};
            return SmallFileRead::failed;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return SmallFileRead::too_large;
    content.resize(got);
    bytes = std::move(content);
    return SmallFileRead::read;
}

std::error_code create_private_file(const std::filesystem::path& path,
                                    std::string_view bytes) noexcept {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {errno, std::generic_category()};
    std::error_code error;
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0 && !error) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            error = {errno, std::generic_category()};
        } else {
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    if (!error && ::fsync(fd) != 0) error = {errno, std::generic_category()};
    if (::close(fd) != 0 && !error) error = {errno, std::generic_category()};
    if (error) ::unlink(path.c_str());
    return error;
}

}  // namespace platform
}  // namespace tilvo
