// Test support for Windows (Wine in the tests): starts a program, waits until that program shows
// a top-level window whose title begins with a given text, asks the window to close the way the
// close button does (WM_CLOSE), and reports how the program ended. Windows of other processes
// are never touched, so suites that show windows of the same title may run at the same time.
// Not part of the installer; the counterpart of x11_window_tool.
//
//   win_window_tool <title prefix> <seconds> -- <program> [arguments...]
//
// Prints "shown: <title>" once the window is visible, then "exit: <status>", or "killed: ..."
// when the program still ran at the deadline; exits 0 only when the window was shown and the
// program ended with 0.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L'"';
}

struct Search {
    DWORD process_id;
    std::wstring prefix;
    HWND found = nullptr;
    std::wstring title;
};

BOOL CALLBACK look_at(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<Search*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->process_id || !IsWindowVisible(window)) return TRUE;
    wchar_t buffer[512];
    const int length = GetWindowTextW(window, buffer, 512);
    std::wstring title(buffer, static_cast<std::size_t>(length > 0 ? length : 0));
    if (title.rfind(search->prefix, 0) != 0) return TRUE;
    search->found = window;
    search->title = title;
    return FALSE;
}

// A visible top-level window of the process whose title begins with `prefix`.
std::optional<Search> find_window(DWORD process_id, const std::wstring& prefix) {
    Search search{process_id, prefix, nullptr, {}};
    EnumWindows(look_at, reinterpret_cast<LPARAM>(&search));
    if (!search.found) return std::nullopt;
    return search;
}

DWORD milliseconds_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: win_window_tool <title prefix> <seconds> -- <program> [args...]\n");
    return 2;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 5 || std::wstring(argv[3]) != L"--") return usage();
    const std::wstring prefix = argv[1];
    const auto deadline = Clock::now() + std::chrono::seconds(_wtoi(argv[2]));
    std::wstring command_line;
    for (int i = 4; i < argc; ++i) command_line += (i > 4 ? L" " : L"") + quoted(argv[i]);
    // The program writes into this tool's own output and, like a program the launcher's process
    // module starts, has no console: that is how an artist's double-click starts it.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(argv[4], command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &child)) {
        std::fprintf(stderr, "cannot start %s (error %lu)\n", utf8(argv[4]).c_str(),
                     GetLastError());
        return 2;
    }
    CloseHandle(child.hThread);
    std::optional<Search> window;
    bool ended = false;
    while (!window && !ended && Clock::now() < deadline) {
        window = find_window(child.dwProcessId, prefix);
        if (!window) ended = WaitForSingleObject(child.hProcess, 50) == WAIT_OBJECT_0;
    }
    if (window) {
        std::printf("shown: %s\n", utf8(window->title).c_str());
        std::fflush(stdout);
        PostMessageW(window->found, WM_CLOSE, 0, 0);
        ended = WaitForSingleObject(child.hProcess, milliseconds_until(deadline)) == WAIT_OBJECT_0;
    }
    if (!ended) {
        TerminateProcess(child.hProcess, 1);
        WaitForSingleObject(child.hProcess, 5000);
        std::printf("killed: still running at the deadline\n");
    }
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hProcess);
    if (ended) std::printf("exit: %lu\n", status);
    return window && ended && status == 0 ? 0 : 1;
}
