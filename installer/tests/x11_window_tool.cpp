// Test support for X11 (a virtual display in the tests): optionally starts a window manager and
// a panel that reserves the bottom of the screen, starts a program, waits until it shows a
// top-level window whose title begins with a given text and the window manager has placed it,
// reports where it lies, asks it to close (through the window manager when one runs, else the
// way one does: WM_DELETE_WINDOW), and reports how the program ended. Not part of the installer.
//
//   x11_window_tool [--wm <program>] [--panel <pixels>] <title prefix> <seconds>
//                   -- <program> [arguments...]
//
// Prints "shown: <title>" once the window is viewable and keeps its place, then
// "workarea: x y w h" (the screen less what panels reserve), "client: x y w h" (the window
// without its frame) and "frame: x y w h" (with the frame the window manager drew), then
// "exit: <status>" or "signal: <number>"; exits 0 only when the window was shown and the
// program ended with 0.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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

struct Rect {
    long x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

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

// A viewable window below `parent` (a window manager puts clients inside its frames) whose
// title begins with `prefix`.
std::optional<std::pair<Window, std::string>> find_window(Display* display, Window parent,
                                                          const std::string& prefix) {
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count))
        return std::nullopt;
    std::optional<std::pair<Window, std::string>> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        std::optional<std::string> title = title_of(display, children[i]);
        if (title && title->starts_with(prefix) && viewable(display, children[i]))
            found = std::make_pair(children[i], *title);
        else
            found = find_window(display, children[i], prefix);
    }
    if (children) XFree(children);
    return found;
}

// The values of a CARDINAL list property; empty when it is not set.
std::vector<long> cardinals(Display* display, Window window, const char* name) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        const long* items = reinterpret_cast<const long*>(data);
        values.assign(items, items + count);
    }
    if (data) XFree(data);
    return values;
}

bool window_manager_runs(Display* display) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found =
        XGetWindowProperty(display, DefaultRootWindow(display),
                           XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                           XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        count == 1;
    if (data) XFree(data);
    return found;
}

Rect work_area(Display* display) {
    const std::vector<long> area = cardinals(display, DefaultRootWindow(display), "_NET_WORKAREA");
    if (area.size() >= 4) return {area[0], area[1], area[2], area[3]};
    const int screen = DefaultScreen(display);
    return {0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
}

// The client area in root coordinates, and the same grown by the frame the window manager
// reports around it.
std::pair<Rect, Rect> placement(Display* display, Window window) {
    Window root, child;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    XGetGeometry(display, window, &root, &x, &y, &w, &h, &border, &depth);
    XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
    const Rect client{x, y, long(w), long(h)};
    std::vector<long> extents = cardinals(display, window, "_NET_FRAME_EXTENTS");
    if (extents.size() < 4) extents = {0, 0, 0, 0};
    const Rect frame{x - extents[0], y - extents[2], long(w) + extents[0] + extents[1],
                     long(h) + extents[2] + extents[3]};
    return {client, frame};
}

void set_cardinals(Display* display, Window window, const char* name,
                   const std::vector<long>& values) {
    XChangeProperty(display, window, XInternAtom(display, name, False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(values.data()),
                    int(values.size()));
}

// A dock window along the bottom edge that reserves `height` pixels, as a taskbar does.
Window make_panel(Display* display, long height) {
    const int screen = DefaultScreen(display);
    const long width = DisplayWidth(display, screen), bottom = DisplayHeight(display, screen);
    Window panel =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, int(bottom - height),
                            unsigned(width), unsigned(height), 0, 0, BlackPixel(display, screen));
    Atom dock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display, panel, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
    set_cardinals(display, panel, "_NET_WM_STRUT", {0, 0, 0, height});
    set_cardinals(display, panel, "_NET_WM_STRUT_PARTIAL",
                  {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1});
    XMapWindow(display, panel);
    XFlush(display);
    return panel;
}

void ask_to_close(Display* display, Window window, bool through_window_manager) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.format = 32;
    if (through_window_manager) {
        event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = 2;  // from a pager or taskbar, as a user's click
        XSendEvent(display, DefaultRootWindow(display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
    }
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

template <class Done>
bool poll_until(Done done, Clock::time_point deadline) {
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::optional<pid_t> spawn(char** argv) {
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv, environ) != 0) return std::nullopt;
    return child;
}

void print(const char* name, const Rect& rect) {
    std::printf("%s: %ld %ld %ld %ld\n", name, rect.x, rect.y, rect.w, rect.h);
}

int usage() {
    std::fprintf(stderr,
                 "usage: x11_window_tool [--wm <program>] [--panel <pixels>] <title prefix> "
                 "<seconds> -- <program> [args...]\n");
    return 2;
}

struct Options {
    std::string wm;
    long panel = 0;
    std::string prefix;
    int seconds = 0;
    char** program = nullptr;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    int at = 1;
    for (; at + 1 < argc; at += 2) {
        if (std::strcmp(argv[at], "--wm") == 0)
            options.wm = argv[at + 1];
        else if (std::strcmp(argv[at], "--panel") == 0)
            options.panel = std::atol(argv[at + 1]);
        else
            break;
    }
    if (argc - at < 4 || std::strcmp(argv[at + 2], "--") != 0) return std::nullopt;
    options.prefix = argv[at];
    options.seconds = std::atoi(argv[at + 1]);
    options.program = argv + at + 3;
    return options;
}

// Reports the window once it keeps its place for half a second (the window manager has
// decorated and placed it, and the program has fitted it).
void report_placement(Display* display, Window window, Clock::time_point deadline) {
    std::pair<Rect, Rect> last = placement(display, window);
    auto steady_since = Clock::now();
    while (Clock::now() < deadline &&
           Clock::now() - steady_since < std::chrono::milliseconds(500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::pair<Rect, Rect> now = placement(display, window);
        if (now != last) {
            last = now;
            steady_since = Clock::now();
        }
    }
    print("workarea", work_area(display));
    print("client", last.first);
    print("frame", last.second);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options = parse(argc, argv);
    if (!options) return usage();
    const auto deadline = Clock::now() + std::chrono::seconds(options->seconds);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    // The panel is there before the window manager starts, which takes it in with every window
    // it finds mapped, as it does with a desktop's own panel.
    if (options->panel > 0) make_panel(display, options->panel);
    std::optional<pid_t> wm;
    if (!options->wm.empty()) {
        std::array<char*, 2> wm_argv = {options->wm.data(), nullptr};
        wm = spawn(wm_argv.data());
        if (!wm || !poll_until([&] { return window_manager_runs(display); }, deadline)) {
            std::fprintf(stderr, "the window manager %s did not start\n", options->wm.c_str());
            return 2;
        }
    }
    if (wm && options->panel > 0) {
        const long reserved = DisplayHeight(display, DefaultScreen(display)) - options->panel;
        if (!poll_until([&] { return work_area(display).h == reserved; }, deadline)) {
            std::fprintf(stderr, "the window manager did not reserve the panel\n");
            return 2;
        }
    }
    std::optional<pid_t> child = spawn(options->program);
    if (!child) {
        std::fprintf(stderr, "cannot start %s\n", options->program[0]);
        return 2;
    }
    std::optional<std::pair<Window, std::string>> window;
    std::optional<int> status;
    while (!window && !status && Clock::now() < deadline) {
        window = find_window(display, DefaultRootWindow(display), options->prefix);
        if (!window) status = wait_until(*child, Clock::now() + std::chrono::milliseconds(50));
    }
    if (window) {
        std::printf("shown: %s\n", window->second.c_str());
        // The first image of its icon: width and height lead the property.
        const std::vector<long> icon = cardinals(display, window->first, "_NET_WM_ICON");
        if (icon.size() >= 2) std::printf("icon: %ldx%ld\n", icon[0], icon[1]);
        report_placement(display, window->first, deadline);
        std::fflush(stdout);
        ask_to_close(display, window->first, wm.has_value());
        status = wait_until(*child, deadline);
    }
    if (!status) {
        kill(*child, SIGKILL);
        status = wait_until(*child, Clock::now() + std::chrono::seconds(5));
        std::printf("killed: still running at the deadline\n");
    }
    XCloseDisplay(display);
    if (wm) {
        kill(*wm, SIGTERM);
        wait_until(*wm, Clock::now() + std::chrono::seconds(5));
    }
    if (status && WIFEXITED(*status)) std::printf("exit: %d\n", WEXITSTATUS(*status));
    if (status && WIFSIGNALED(*status)) std::printf("signal: %d\n", WTERMSIG(*status));
    const bool clean = window && status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    return clean ? 0 : 1;
}
