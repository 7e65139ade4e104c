// Small text helpers shared by the modules: trimming, ASCII lower case, joining, padding,
// comma lists, membership in a list of names, quoting an outside text for a message and the
// number in a "<prefix><digits>_..." name. Knows nothing of what the texts mean.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tilvo {

// The text without surrounding ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view trim(std::string_view text) noexcept;

// The text with A-Z turned into a-z; every other byte unchanged.
std::string lower_ascii(std::string_view text);

// The parts with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The text left-aligned in `width` characters (bytes); a longer text is kept whole.
std::string pad_right(std::string_view text, std::size_t width);

// True when `list` holds `value`.
bool contains(const std::vector<std::string>& list, std::string_view value);

// A comma-separated list split at every comma, each piece trimmed, empty pieces dropped.
std::vector<std::string> split_list(std::string_view text);

// A text from outside as a quoted literal for a message: in single quotes, with backslash,
// quote, line ends, tabs and other control bytes escaped (\\, \', \n, \r, \t, \xNN), so that
// stray quotes, line breaks or control bytes in a hostile text cannot disguise what it was.
std::string quoted_literal(std::string_view text);

// The number in a name "<prefix><1 to 10 digits>_<anything>" (a process id in the name of a
// folder it made); absent for any other name.
std::optional<std::int64_t> number_after_prefix(std::string_view name, std::string_view prefix);

}  // namespace tilvo
