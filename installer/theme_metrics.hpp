// The window's spacing, in pixels: the numbers that both the window model (wrap widths,
// heights) and the theme's styles use. Toolkit-free; colours and fonts belong to the theme.
#pragma once

namespace tilvo {

inline constexpr int PAD_WIN = 18;   // between the window edge and its content
inline constexpr int PAD_CARD = 16;  // inside cards and the feedback strip's text
inline constexpr int PAD_ROW = 7;    // above and below grid rows, under headings
inline constexpr int PAD_COL = 18;   // left and right of grid columns
inline constexpr int GAP = 12;       // between blocks of the window

}  // namespace tilvo
