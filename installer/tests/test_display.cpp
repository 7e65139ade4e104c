/*
 * Checks when a window is held to be impossible for want of a display, and the line then shown to
 * the user. Each case feeds missing_display an operating system and a made-up environment, so the
 * real one is never read. A reason that comes back is passed on to no_window_line.
 */
#include <gtest/gtest.h>

#include <map>

#include "display.hpp"

namespace tilvo {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function holds its own copy of the map, so it stays valid after env is gone. An
// unset name gives nullopt, while one set to a blank value gives that value, which lets the cases
// tell them apart.
EnvLookup lookup(const Env& env) {
    return [env](std::string_view name) -> std::optional<std::string> {
        auto found = env.find(std::string(name));
        if (found == env.end()) return std::nullopt;
        return found->second;
    };
}

TEST(Display, WindowNeedsADisplayServerOnlyWhereOneIsUsed) {
    struct Case {
        std::string name;
        Os os;
        Env env;
        std::optional<std::string> reason_part;  // absent: a window can be tried
    };
    // One usable entry in a platform list is enough: "wayland;xcb" with only DISPLAY set fails on
    // the first and passes on the second. Windows and macOS need no variable, even where xcb is
    // named.
    const std::vector<Case> cases = {
        {"X11", Os::other, {{"DISPLAY", ":0"}}, std::nullopt},
        {"Wayland", Os::other, {{"WAYLAND_DISPLAY", "wayland-0"}}, std::nullopt},
        {"nothing", Os::other, {}, "DISPLAY and WAYLAND_DISPLAY are not set"},
        {"blank values",
         Os::other,
         {{"DISPLAY", " "}, {"WAYLAND_DISPLAY", ""}},
         "DISPLAY and WAYLAND_DISPLAY are not set"},
        {"offscreen platform", Os::other, {{"QT_QPA_PLATFORM", "offscreen"}}, std::nullopt},
        {"platform with options",
         Os::other,
         {{"QT_QPA_PLATFORM", "vnc:size=800x600"}},
         std::nullopt},
        {"empty platform", Os::other, {{"QT_QPA_PLATFORM", ""}, {"DISPLAY", ":1"}}, std::nullopt},
        {"xcb without X11",
         Os::other,
         {{"QT_QPA_PLATFORM", "xcb"}, {"WAYLAND_DISPLAY", "wayland-0"}},
         "platform \"xcb\" that QT_QPA_PLATFORM names (DISPLAY is not set)"},
        {"wayland without Wayland",
         Os::other,
         {{"QT_QPA_PLATFORM", "wayland"}, {"DISPLAY", ":0"}},
         "(WAYLAND_DISPLAY is not set)"},
        {"fallback list reaching X11",
         Os::other,
         {{"QT_QPA_PLATFORM", "wayland;xcb"}, {"DISPLAY", ":0"}},
         std::nullopt},
        {"fallback list reaching offscreen",
         Os::other,
         {{"QT_QPA_PLATFORM", " xcb ; offscreen"}},
         std::nullopt},
        {"Windows", Os::windows, {}, std::nullopt},
        {"macOS", Os::macos, {{"QT_QPA_PLATFORM", "xcb"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string> reason = missing_display(c.os, lookup(c.env));
        // Must stop the test on a mismatch, because reason_part is dereferenced below whenever
        // there is a reason.
        ASSERT_EQ(reason.has_value(), c.reason_part.has_value()) << reason.value_or("");
        if (reason) {
            EXPECT_NE(reason->find(*c.reason_part), std::string::npos) << *reason;
            // The message has to fit on one line and name the two options that it points the user
            // to.
            const std::string line = no_window_line(*reason);
            EXPECT_TRUE(line.starts_with("Cannot open the installer window: ")) << line;
            EXPECT_NE(line.find("--silent"), std::string::npos);
            EXPECT_NE(line.find("--list"), std::string::npos);
            EXPECT_EQ(line.find('\n'), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tilvo
