/*
 * Decides from environment variables alone whether opening a window is worth trying, and words the
 * refusal. missing_display weighs the display variables against the platforms listed in
 * QT_QPA_PLATFORM and gives a reason only when none of them can be used. no_window_line wraps such
 * a reason into the full message. Nothing is kept between calls.
 */
#include "display.hpp"

#include <vector>

#include "strings.hpp"

namespace tilvo {

namespace {

std::optional<std::string> variable(const EnvLookup& getenv, std::string_view name) {
    std::optional<std::string> value = getenv ? getenv(name) : platform::getenv(name);
    // A blank value counts as unset; any other value is returned untrimmed.
    if (value && trim(*value).empty()) return std::nullopt;
    return value;
}

// The platform names of QT_QPA_PLATFORM: a list separated by ";" that the toolkit tries in
// order, each name possibly followed by ":" and options.
std::vector<std::string> platform_names(std::string_view value) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(';', start);
        if (end == std::string_view::npos) end = value.size();
        std::string_view entry = value.substr(start, end - start);
        // Options are cut off before trimming: "wayland; xcb:opt" gives "wayland" and "xcb".
        entry = trim(entry.substr(0, entry.find(':')));
        if (!entry.empty()) names.emplace_back(entry);
        start = end + 1;
    }
    return names;
}

bool needs_x11(std::string_view name) {
    return name == "xcb";
}

bool needs_wayland(std::string_view name) {
    return name.starts_with("wayland");
}

}  // namespace

std::string no_window_line(std::string_view reason) {
    std::string line = "Cannot open the installer window: ";
    line.append(reason).append(
        " - use --silent to install without it, or --list to see hosts and products.");
    return line;
}

std::optional<std::string> missing_display(Os os, const EnvLookup& getenv) {
    if (os != Os::other) return std::nullopt;
    const bool x11 = variable(getenv, "DISPLAY").has_value();
    const bool wayland = variable(getenv, "WAYLAND_DISPLAY").has_value();
    std::vector<std::string> names;
    if (std::optional<std::string> chosen = variable(getenv, "QT_QPA_PLATFORM"))
        names = platform_names(*chosen);
    // A list with no names in it, such as ";", is treated like an unset variable, and then either
    // display will do.
    if (names.empty()) {
        if (x11 || wayland) return std::nullopt;
        return "no display found (DISPLAY and WAYLAND_DISPLAY are not set)";
    }
    for (const std::string& name : names) {
        // One usable name at any position is enough, and a name of neither kind counts as usable:
        // "xcb;offscreen" passes without a display.
        if (needs_x11(name) ? x11 : needs_wayland(name) ? wayland : true) return std::nullopt;
    }
    // Appended: GCC 12 at -O3 reports a false -Wrestrict for a literal plus a string.
    const std::string& first = names.front();
    // Every name left here lacks its display, so a first name other than xcb must be a Wayland
    // one.
    std::string reason = "no display found for the platform \"";
    reason.append(first).append("\" that QT_QPA_PLATFORM names (");
    reason.append(needs_x11(first) ? "DISPLAY" : "WAYLAND_DISPLAY").append(" is not set)");
    return reason;
}

}  // namespace tilvo
