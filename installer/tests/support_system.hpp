// Test support: the few test helpers whose system calls differ between POSIX and Windows
// (support_posix.cpp, support_win.cpp), and what a system can show at all. Not part of the
// installer, which keeps its own system calls in the platform layer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tilvo::test_support {

// Why a case is skipped where the system cannot show what it checks.
inline constexpr const char* NO_LINKS =
    "this system cannot make symbolic links or junctions here (Wine cannot)";
inline constexpr const char* NO_PERMISSION_BITS =
    "Windows has no POSIX permission bits, and Wine runs as administrator and enforces no ACLs";

// True when this process can make a symbolic link to a folder (tried once, in a temporary
// folder).
bool can_make_links();

// Makes a named pipe (a FIFO) at `path`; false where the system has none in its file system
// (Windows) or the call failed.
bool make_named_pipe(const std::filesystem::path& path);

// True where files carry POSIX permission bits that the system enforces on this process's
// user (not on Windows).
bool has_permission_bits();

// The path as a program of the build machine sees it: under Wine the Unix path that Wine's own
// conversion gives (a test's temporary folder lies on Wine's drive C:), elsewhere unchanged.
std::string path_for_build_machine(const std::filesystem::path& path);

// What a fake program does, in each system's script language: the lines of a /bin/sh script and
// of a Windows batch file, each without its first line (#!/bin/sh, @echo off).
struct FakeProgram {
    std::string sh;
    std::string batch;
};

// Writes a fake program that the process module can start and returns the path to start: on
// POSIX an executable /bin/sh script at `path`, on Windows a batch file at `path` with ".cmd"
// added (line ends CR LF, commands not echoed). Parent folders are made. Throws
// std::filesystem::filesystem_error when the file cannot be written.
std::filesystem::path write_fake_program(const std::filesystem::path& path,
                                         const FakeProgram& program);

// The id of a process that has ended: a child started and waited for.
std::int64_t ended_process_id();

// The id of a process that runs for as long as this one and is not this one.
std::int64_t other_running_process_id();

// Runs `check` in a child process that holds no administrator rights (a root run first drops
// to the unprivileged "nobody" ids) and returns its answer; absent where no such process can
// be made (Windows, where Wine runs everything as administrator). A failed drop fails the
// current test.
std::optional<bool> as_unprivileged_user(const std::function<bool()>& check);

// Runs `action` while the system reaps ended children itself (SIGCHLD ignored), so that their
// exit status is lost; false, without running it, where no such setting exists (Windows).
bool with_children_reaped_by_system(const std::function<void()>& action);

// Plain TCP sockets for a test's own server on 127.0.0.1.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle NO_SOCKET = -1;

// A socket listening on a free port of 127.0.0.1, which `port` receives; NO_SOCKET on failure.
SocketHandle listen_on_loopback(int& port);

// The next connection to the listener; NO_SOCKET once stop_listening was called (or on failure).
SocketHandle accept_connection(SocketHandle listener);

// Makes a blocked accept_connection return and closes the listener.
void stop_listening(SocketHandle listener);

// Receives up to `size` bytes: how many came, 0 at the end of the stream, negative on failure.
long receive_some(SocketHandle socket, char* buffer, std::size_t size);

// True when the socket has something to read (or has ended) within `milliseconds`.
bool wait_readable(SocketHandle socket, int milliseconds);

// Sends every byte; stops quietly when the peer has hung up.
void send_all(SocketHandle socket, std::string_view bytes);

// Closes a connection.
void close_socket(SocketHandle socket);

}  // namespace tilvo::test_support
