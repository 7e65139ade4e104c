/*
 * Reads and writes JSON text through nlohmann's ordered type and offers a few forgiving accessors
 * for values already parsed. Both parsers run the depth scan before the library builds a tree; one
 * reports a fault as InvalidRequest, the other as an absent value. The accessors answer a value of
 * the wrong kind with absence, an empty list or the fallback instead of an exception.
 */
#include "jsonio.hpp"

#include "errors.hpp"
#include "textio.hpp"

namespace tilvo {

using nlohmann::ordered_json;

// Counts open brackets while skipping string contents, so a bracket inside quotes does not count.
// It does not check that brackets match in kind; that is left to the parser.
std::optional<std::string> json_depth_fault(std::string_view text) noexcept {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Counted before the comparison: 64 nested arrays pass, and the 65th opening bracket
            // is the fault.
            if (++depth > MAX_JSON_DEPTH)
                return "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The test for a depth above zero keeps a stray closing bracket from wrapping the
            // unsigned count round to a huge value.
            --depth;
        }
    }
    return std::nullopt;
}

nlohmann::ordered_json parse_json(std::string_view text) {
    if (auto fault = json_depth_fault(text)) throw InvalidRequest("not valid JSON: " + *fault);
    try {
        return ordered_json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        throw InvalidRequest(std::string("not valid JSON: ") + error.what());
    }
}

std::optional<nlohmann::ordered_json> try_parse_json(std::string_view text) noexcept {
    try {
        if (json_depth_fault(text)) return std::nullopt;
        // With exceptions switched off, the library marks invalid text by returning a discarded
        // value, which the next line turns into absence.
        ordered_json value = ordered_json::parse(text.begin(), text.end(), nullptr, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;  // allocation failure: nothing usable was read
    }
}

std::string dump_json(const nlohmann::ordered_json& value, JsonStyle style) {
    const bool ascii = style.non_ascii == NonAscii::escape;
    try {
        if (style.keys == KeyOrder::sorted) {
            // nlohmann::json keeps members in a std::map: byte order of UTF-8 keys is
            // code-point order.
            nlohmann::json sorted = value;
            return sorted.dump(style.indent, ' ', ascii);
        }
        return value.dump(style.indent, ' ', ascii);
    } catch (const nlohmann::json::type_error& error) {
        throw InvalidRequest(std::string("cannot write JSON: ") + error.what());
    }
}

bool is_empty_value(const nlohmann::ordered_json& value) noexcept {
    switch (value.type()) {
        case ordered_json::value_t::null:
            return true;
        case ordered_json::value_t::boolean:
            return !value.get<bool>();
        case ordered_json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case ordered_json::value_t::array:
        case ordered_json::value_t::object:
            return value.empty();
        case ordered_json::value_t::number_integer:
        case ordered_json::value_t::number_unsigned:
        case ordered_json::value_t::number_float:
            return value == 0;
        default:
            return false;
    }
}

// Line ends are converted after dumping, when breaks inside strings are already escapes, so only
// the layout's own breaks change.
std::string written_form(const nlohmann::ordered_json& value) {
    return to_native_line_ends(dump_json(value));
}

// One wrong item rejects the whole list: an array of "a" and 1 gives absence here, but "a" alone
// from string_items. An empty array gives an empty list, not absence.
std::optional<std::vector<std::string>> string_list(const ordered_json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const ordered_json& item : value) {
        if (!item.is_string()) return std::nullopt;
        list.push_back(item.get<std::string>());
    }
    return list;
}

std::vector<std::string> string_items(const ordered_json& value) {
    std::vector<std::string> items;
    if (!value.is_array()) return items;
    for (const ordered_json& item : value)
        if (item.is_string()) items.push_back(item.get<std::string>());
    return items;
}

// A member that holds an empty string counts as found, so the fallback is not used for it.
std::string text_member(const nlohmann::ordered_json& object, std::string_view name,
                        std::string_view fallback) {
    if (!object.is_object()) return std::string(fallback);
    auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>()
                                                       : std::string(fallback);
}

}  // namespace tilvo
