// The window model's rules that its tests reach; the window itself uses gui_model.hpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "gui_model.hpp"

namespace tilvo::detail {

// The window height for a number of product rows, MIN_H..MAX_H.
int _window_height(std::size_t rows) noexcept;

// True when that many product rows would not fit in MAX_H.
bool _grid_scrolls(std::size_t rows) noexcept;

// Where the window icon may lie under a base folder, in search order.
std::vector<std::filesystem::path> _icon_candidates(const std::filesystem::path& base);

// The base folder of the icon lookup: the folder beside the executable that holds `assets`
// (an application package); else the source tree's `installer` folder.
std::filesystem::path _icon_base();

}  // namespace tilvo::detail
