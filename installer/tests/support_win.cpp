/*
 * Implements the test helpers with Win32 and Winsock calls, and answers for those that have no
 * counterpart here with false or an absent value. winsock2.h has to come before windows.h, which
 * may otherwise pull in the older winsock.h with clashing declarations. Sockets begin at
 * listen_on_loopback, which starts Winsock; the other socket helpers work on handles that came
 * from it or from accept_connection. Handles cross the interface as SocketHandle, with
 * INVALID_SOCKET turned into NO_SOCKET.
 */
#include <winsock2.h>

#include <windows.h>

#include <tlhelp32.h>
#include <ws2tcpip.h>

#include <string>

#include "support_fixtures.hpp"
#include "support_system.hpp"
#include "textio.hpp"

namespace tilvo::test_support {

namespace fs = std::filesystem;

std::string path_for_build_machine(const std::filesystem::path& path) {
    // Wine's kernel32 exports this; real Windows has no other machine to name paths for.
    using ToUnix = char*(CDECL*)(const wchar_t*);
    // The function is looked up at run time, because linking to it would fail on real Windows. The
    // detour through void (*)() avoids a compiler warning about casting between unlike function
    // types.
    const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!to_unix) return path_string(path);
    // Made absolute first, so that the result does not depend on the other program's working
    // folder. The returned string lies on the process heap and is freed there once copied.
    char* unix_path = to_unix(std::filesystem::absolute(path).c_str());
    if (!unix_path) return path_string(path);
    std::string result(unix_path);
    ::HeapFree(::GetProcessHeap(), 0, unix_path);
    return result;
}

fs::path write_fake_program(const fs::path& path, const FakeProgram& program) {
    fs::path batch = path;
    // Appends to the name and keeps any extension: "tool.1" becomes "tool.1.cmd". Callers must
    // start the returned path, not the one they passed.
    batch += ".cmd";
    write(batch, to_native_line_ends("@echo off\n" + program.batch));
    return batch;
}

bool has_permission_bits() {
    return false;
}

bool make_named_pipe(const std::filesystem::path&) {
    return false;
}

std::int64_t ended_process_id() {
    wchar_t system[MAX_PATH];
    // Asking the system for its folder finds cmd.exe even while a test has replaced PATH.
    const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
    std::wstring cmd = std::wstring(system, length) + L"\\cmd.exe";
    // A writable string, because CreateProcessW may change the command line it is given.
    std::wstring line = L"cmd.exe /c exit 0";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, nullptr, &startup, &info))
        return 0;
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    // The process has ended and both handles are closed, so nothing here keeps the id in use. A
    // failed start returned 0 above.
    return info.dwProcessId;
}

std::int64_t other_running_process_id() {
    // Any other process of the session outlives a test (a system service, the shell).
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    std::int64_t found = 0;
    const DWORD own = ::GetCurrentProcessId();
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more && !found;
         more = ::Process32NextW(snapshot, &entry)) {
        // Passes over id 0, this process and its direct children, which may end during the test.
        // The first process left is taken; if there is none the result stays 0.
        if (entry.th32ProcessID != 0 && entry.th32ProcessID != own &&
            entry.th32ParentProcessID != own)
            found = entry.th32ProcessID;
    }
    ::CloseHandle(snapshot);
    return found;
}

std::optional<bool> as_unprivileged_user(const std::function<bool()>&) {
    // Absent rather than false, so that a caller can tell "cannot be checked here" from a negative
    // answer.
    return std::nullopt;
}

bool with_children_reaped_by_system(const std::function<void()>&) {
    return false;
}

namespace {

bool winsock_started() {
    // The static runs WSAStartup once, even with several threads calling, and remembers a failure
    // as well as a success.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SOCKET raw(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

}  // namespace

SocketHandle listen_on_loopback(int& port) {
    // Without a started Winsock every socket call fails, so this comes first.
    if (!winsock_started()) return NO_SOCKET;
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // The steps run in order and stop at the first failure. The port was left at 0 for the system
    // to choose, so getsockname can report it only after the bind.
    if (listener == INVALID_SOCKET ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener != INVALID_SOCKET) ::closesocket(listener);
        return NO_SOCKET;
    }
    port = ntohs(address.sin_port);
    return static_cast<SocketHandle>(listener);
}

SocketHandle accept_connection(SocketHandle listener) {
    SOCKET client = ::accept(raw(listener), nullptr, nullptr);
    return client == INVALID_SOCKET ? NO_SOCKET : static_cast<SocketHandle>(client);
}

void stop_listening(SocketHandle listener) {
    // Closing the listener wakes a blocked accept.
    ::closesocket(raw(listener));
}

long receive_some(SocketHandle socket, char* buffer, std::size_t size) {
    return ::recv(raw(socket), buffer, static_cast<int>(size), 0);
}

bool wait_readable(SocketHandle socket, int milliseconds) {
    // WSAPoll returns a positive count for a hang-up as well, 0 on a timeout and a negative value
    // on failure, so only the first gives true.
    WSAPOLLFD watch{raw(socket), POLLRDNORM, 0};
    return ::WSAPoll(&watch, 1, milliseconds) > 0;
}

void send_all(SocketHandle socket, std::string_view bytes) {
    while (!bytes.empty()) {
        // Windows raises no signal for a closed connection; the failure shows as a negative result
        // and ends the loop.
        int sent = ::send(raw(socket), bytes.data(), static_cast<int>(bytes.size()), 0);
        if (sent <= 0) return;
        // Drops what was taken, since one send may accept only part of the bytes.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void close_socket(SocketHandle socket) {
    ::closesocket(raw(socket));
}

}  // namespace tilvo::test_support
