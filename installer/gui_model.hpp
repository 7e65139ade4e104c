// What the installer window shows, as plain data computed without any toolkit: the hosts and
// their destinations, one row of cells per offered product, the window's size and the facts
// its notes report; plus the two window rules that need no widgets (note wrap width, icon).
// Drawing all this is the window's job; installing is the install run's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection.hpp"
#include "source.hpp"
#include "theme_metrics.hpp"

namespace tilvo {

// Layout of the window, in pixels.
inline constexpr int WIN_W = 760;     // fixed: it does not follow the display scaling
inline constexpr int ROW_H = 30;      // allowed per product row
inline constexpr int CHROME_H = 440;  // everything that is not a product row
inline constexpr int MIN_H = 560;
inline constexpr int MAX_H = 900;  // beyond it the product grid scrolls
// The height of the scrolling product canvas.
inline constexpr int SCROLL_CANVAS_H = MAX_H - CHROME_H;
// The narrowest a note beside a button may wrap.
inline constexpr int MIN_NOTE_WRAP = 240;

struct GuiHost {
    std::string key;                  // the host id
    std::string label;                // the id capitalised: "Harmony"
    std::optional<std::string> dest;  // primary destination; absent when not detected
};

// One (product, host) place of the grid. Unsupported cells are never enabled.
struct GuiCell {
    std::string host;
    bool supported = false;  // the source can deliver the pair
    bool enabled = false;    // supported, the host has a destination, the payload is available
};

struct GuiRow {
    std::string key;
    std::string name;            // the source's display name
    std::vector<GuiCell> cells;  // one per model host, in host order
    // The cell of a host id; null when the model has no such host.
    const GuiCell* cell(std::string_view host) const noexcept;
};

struct GuiModel {
    std::vector<GuiHost> hosts;  // host order
    std::vector<GuiRow> rows;    // the source's product order
    int height = MIN_H;          // MIN_H..MAX_H
    int width = WIN_W;
    bool scrolls = false;                        // the grid needs the scrolling canvas
    std::optional<std::string> python39;         // the detected Python 3.9, if any
    int harmony_installs = 0;                    // Harmony shortcut files found
    std::vector<std::string> unknown_installed;  // recorded by a newer installer
};

// The model of the window. `det` absent: detection runs now. `source` absent: the snapshot
// source over `dist` (the shipped snapshot when `dist` is empty). `hosts` are the hosts shown,
// in order; each host's destination comes from its record's `resolve`. Reads the detection
// record's Python 3.9 (which may start the interpreter probe) and the install manifest; a
// manifest that cannot be read gives no unknown products. Throws only what the source's
// lookups throw.
GuiModel gui_model(const DetectionRecord* det = nullptr, const std::filesystem::path& dist = {},
                   const PayloadSource* source = nullptr,
                   const std::vector<HostDetector>& hosts = HOST_DETECTORS);

// The wrap width of a note that shares its row with a button of the requested width: the
// window width less its padding, the button and the gaps around it, never below
// MIN_NOTE_WRAP.
int note_wrap_width(int button_width, int win_w = WIN_W) noexcept;

// The window icon's file name.
inline constexpr std::string_view ICON_FILE = "tilvo_tools_icon.png";

// The first place of the icon lookup under `base` (default: the running launcher's) that holds
// the icon as a file; absent when none does, which is no error. Never throws.
std::optional<std::filesystem::path> window_icon_path(const std::filesystem::path& base = {});

// The window icon's bytes: a frozen launcher reads them from its carried assets, any other from
// the file window_icon_path finds. Absent when there is none or it cannot be read, which is no
// error. Never throws.
std::optional<std::string> window_icon_bytes();

}  // namespace tilvo
