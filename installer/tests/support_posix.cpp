/*
 * Implements the test helpers with POSIX calls: shell scripts as fake programs, short-lived forked
 * children and blocking TCP sockets. A socket handle here is a file descriptor widened to
 * SocketHandle, and each socket helper narrows it back to int. The helpers that fork wait for
 * their child before they return.
 */
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace tilvo::test_support {

namespace fs = std::filesystem;

std::string path_for_build_machine(const std::filesystem::path& path) {
    return path_string(path);
}

fs::path write_fake_program(const fs::path& path, const FakeProgram& program) {
    write(path, "#!/bin/sh\n" + program.sh);
    // Replaces the mode with exactly 0700, since the script cannot be started without its execute
    // bit.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
    return path;
}

bool has_permission_bits() {
    return true;
}

bool make_named_pipe(const std::filesystem::path& path) {
    return ::mkfifo(path.c_str(), 0600) == 0;
}

std::int64_t ended_process_id() {
    pid_t child = ::fork();
    // _exit leaves out the exit handlers and buffered output inherited from the test program. The
    // wait that follows reaps the child, so its id does not linger as a zombie.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

std::int64_t other_running_process_id() {
    return 1;  // init never ends
}

std::optional<bool> as_unprivileged_user(const std::function<bool()>& check) {
    // The child's answer travels in its exit status: 0 for true, 1 for false, 2 when the rights
    // could not be dropped.
    pid_t child = ::fork();
    if (child == 0) {
        // The order matters: groups and group id go first, because after setuid the process may no
        // longer change them.
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "could not drop privileges";
    // A child killed by a signal also gives false, besides failing the test above.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool with_children_reaped_by_system(const std::function<void()>& action) {
    // While SIGCHLD is ignored the kernel discards the status of ended children, so a waitpid for
    // one fails.
    auto previous = std::signal(SIGCHLD, SIG_IGN);
    action();
    std::signal(SIGCHLD, previous);
    return true;
}

SocketHandle listen_on_loopback(int& port) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for a free one, which getsockname reports after the bind.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) ::close(listener);
        return NO_SOCKET;
    }
    port = ntohs(address.sin_port);
    return listener;
}

SocketHandle accept_connection(SocketHandle listener) {
    int client = ::accept(static_cast<int>(listener), nullptr, nullptr);
    return client < 0 ? NO_SOCKET : client;
}

void stop_listening(SocketHandle listener) {
    // Shutting down wakes a blocked accept; closing alone would not.
    ::shutdown(static_cast<int>(listener), SHUT_RDWR);
    ::close(static_cast<int>(listener));
}

long receive_some(SocketHandle socket, char* buffer, std::size_t size) {
    return ::recv(static_cast<int>(socket), buffer, size, 0);
}

bool wait_readable(SocketHandle socket, int milliseconds) {
    pollfd watch{static_cast<int>(socket), POLLIN, 0};
    // A hang-up counts as readable too; a timeout (0) and an error (-1) both give false.
    return ::poll(&watch, 1, milliseconds) > 0;
}

void send_all(SocketHandle socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE
        // would end the test program.
        ssize_t sent = ::send(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        // One send may take only a part: of 1000 bytes with 600 taken, the next round sends the
        // last 400.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void close_socket(SocketHandle socket) {
    ::close(static_cast<int>(socket));
}

}  // namespace tilvo::test_support
