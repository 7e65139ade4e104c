// JSON text in and out: parsing into member-order-keeping values and the few written
// forms the installer's files use. Knows nothing of what the documents mean.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tilvo {

enum class NonAscii { escape, keep };
enum class KeyOrder { as_read, sorted };

struct JsonStyle {
    int indent = 2;  // spaces per level; negative gives one compact line ("," and ":")
    NonAscii non_ascii = NonAscii::escape;
    KeyOrder keys = KeyOrder::as_read;
};

// Deeper than any file the installer reads; a deeper text is damaged or hostile, and refusing it
// before building the tree keeps every later walk over the tree (copies, comparisons, writing)
// clear of stack exhaustion. The outermost array or object is level 1.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// "nested deeper than 64 levels" when arrays and objects in `text` nest deeper than
// MAX_JSON_DEPTH, found in one pass without parsing; absent otherwise (also for a text
// that is no valid JSON for other reasons).
std::optional<std::string> json_depth_fault(std::string_view text) noexcept;

// The value of a JSON text, members in the order read (a repeated member keeps its
// first place and its last value). Throws InvalidRequest naming the fault when the
// text is not valid JSON, not valid UTF-8 or nested deeper than MAX_JSON_DEPTH.
nlohmann::ordered_json parse_json(std::string_view text);

// As parse_json, but absent instead of throwing.
std::optional<nlohmann::ordered_json> try_parse_json(std::string_view text) noexcept;

// The value as text with line feeds and no line end after the last line. Escaped
// non-ASCII characters are written `\u` + four lowercase hex digits (a surrogate pair
// beyond the Basic Multilingual Plane); control characters are always escaped.
// Throws InvalidRequest when a string is not valid UTF-8.
std::string dump_json(const nlohmann::ordered_json& value, JsonStyle style = {});

// True for the values a careless reader takes for "nothing there": null, false, 0, "",
// [] and {}.
bool is_empty_value(const nlohmann::ordered_json& value) noexcept;

// The form of the installer's own state files: two-space indentation, ": " after keys,
// {} and [] for empty containers, non-ASCII escaped, members in order, the platform's
// line ends, no line end after the closing brace.
std::string written_form(const nlohmann::ordered_json& value);

// The strings of a JSON array, in order; absent when the value is no array or holds
// anything but strings. Never throws.
std::optional<std::vector<std::string>> string_list(const nlohmann::ordered_json& value);

// The string items of a JSON array, in order, every other item passed over; none for a
// value that is no array. Never throws.
std::vector<std::string> string_items(const nlohmann::ordered_json& value);

// The text of member `name` of an object; `fallback` when the value is no object or the member is
// missing or no string. Never throws.
std::string text_member(const nlohmann::ordered_json& object, std::string_view name,
                        std::string_view fallback = "");

}  // namespace tilvo
