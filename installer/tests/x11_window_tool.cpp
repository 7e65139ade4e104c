// Test support for X11 (a virtual display in the tests): starts a program, waits until it shows
// a top-level window whose title begins with a given text, asks that window to close the way a
// window manager does (WM_DELETE_WINDOW), and reports how the program ended. Not part of the
// installer.
//
//   x11_window_tool <title prefix> <seconds> -- <program> [arguments...]
//
// Prints "shown: <title>" once the window is viewable, then "exit: <status>" or
// "signal: <number>"; exits 0 only when the window was shown and the program ended with 0.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> title_of(Display* display, Window window) {
    XTextProperty property;
    if (!XGetWMName(display, window, &property) || !property.value) return std::nullopt;
    std::string title(reinterpret_cast<const char*>(property.value), property.nitems);
    XFree(property.value);
    return title;
}

bool viewable(Display* display, Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// A viewable child of the root whose title begins with `prefix`.
std::optional<std::pair<Window, std::string>> find_window(Display* display,
                                                          const std::string& prefix) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
        return std::nullopt;
    std::optional<std::pair<Window, std::string>> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        std::optional<std::string> title = title_of(display, children[i]);
        if (title && title->starts_with(prefix) && viewable(display, children[i]))
            found = std::make_pair(children[i], *title);
    }
    if (children) XFree(children);
    return found;
}

void ask_to_close(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Waits for the child until the deadline; absent when it still runs then.
std::optional<int> wait_until(pid_t child, Clock::time_point deadline) {
    while (true) {
        int status = 0;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return status;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: x11_window_tool <title prefix> <seconds> -- <program> [args...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) return usage();
    const std::string prefix = argv[1];
    const auto deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    pid_t child = 0;
    if (posix_spawn(&child, argv[4], nullptr, nullptr, argv + 4, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[4]);
        return 2;
    }
    std::optional<std::pair<Window, std::string>> window;
    std::optional<int> status;
    while (!window && !status && Clock::now() < deadline) {
        window = find_window(display, prefix);
        if (!window) status = wait_until(child, Clock::now() + std::chrono::milliseconds(50));
    }
    if (window) {
        std::printf("shown: %s\n", window->second.c_str());
        std::fflush(stdout);
        ask_to_close(display, window->first);
        status = wait_until(child, deadline);
    }
    if (!status) {
        kill(child, SIGKILL);
        status = wait_until(child, Clock::now() + std::chrono::seconds(5));
        std::printf("killed: still running at the deadline\n");
    }
    XCloseDisplay(display);
    if (status && WIFEXITED(*status)) std::printf("exit: %d\n", WEXITSTATUS(*status));
    if (status && WIFSIGNALED(*status)) std::printf("signal: %d\n", WTERMSIG(*status));
    const bool clean = window && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return clean ? 0 : 1;
}
