/*
 * Turns text views and string lists into new strings, lists or plain values, keeping no state
 * between calls. The exception is trim, whose result points into the caller's text and must not
 * outlive it; split_list copies each trimmed piece for that reason. Work is per byte, so UTF-8
 * sequences pass through undecoded.
 */
#include "strings.hpp"

#include <algorithm>
#include <cctype>

namespace tilvo {

namespace {
constexpr std::string_view SPACE = " \t\r\n\v\f";
}

std::string_view trim(std::string_view text) noexcept {
    size_t first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    // The last match must exist once a first one was found, so no second npos test is needed.
    return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // The explicit range, unlike tolower, does not depend on the locale.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        // Clamping npos to the size makes the last piece end the loop: "a,,b" gives a, an empty
        // piece, then b with start 5 past size 4.
        size_t comma = std::min(text.find(',', start), text.size());
        std::string_view piece = trim(text.substr(start, comma - start));
        if (!piece.empty()) pieces.emplace_back(piece);
        start = comma + 1;
    }
    return pieces;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string padded(text);
    // The test keeps the unsigned subtraction from wrapping.
    if (padded.size() < width) padded.append(width - padded.size(), ' ');
    return padded;
}

std::string quoted_literal(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "'";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Comparing the unsigned byte keeps bytes from 0x80 up out of this branch; 0x1b
                // becomes \x1b.
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\x";
                    out += HEX[byte >> 4];
                    out += HEX[byte & 0xf];
                } else {
                    out += c;
                }
        }
    }
    return out + "'";
}

std::optional<std::int64_t> number_after_prefix(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    std::size_t digits = 0;
    std::int64_t number = 0;
    // Ten digits cannot overflow 64 bits; an eleventh is left standing where the underscore must
    // be, so the name is rejected.
    for (; digits < name.size() && digits < 10 &&
           std::isdigit(static_cast<unsigned char>(name[digits]));
         ++digits)
        number = number * 10 + (name[digits] - '0');
    if (digits == 0 || digits >= name.size() || name[digits] != '_') return std::nullopt;
    return number;
}

}  // namespace tilvo
