#include "glob.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "platform.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {

namespace {

// The code point at `at` and its length in bytes. Bytes that are not well-formed UTF-8
// count as one character each, so any name can still be matched.
std::pair<char32_t, size_t> code_point(std::string_view text, size_t at) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (at + length > text.size()) length = 1;
    if (length == 1) return {lead, 1};
    char32_t value = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return {lead, 1};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length};
}

// Matches one bracket set at pattern[at] == '['. Returns the pattern position after the
// set, or npos when the set has no closing bracket (then '[' is an ordinary character).
size_t match_set(std::string_view pattern, size_t at, char32_t c, bool& matched) {
    size_t i = at + 1;
    bool negate = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negate) ++i;
    bool hit = false;
    bool first = true;
    while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        auto [low, low_len] = code_point(pattern, i);
        i += low_len;
        char32_t high = low;
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            auto [upper, upper_len] = code_point(pattern, i + 1);
            high = upper;
            i += 1 + upper_len;
        }
        if (low <= c && c <= high) hit = true;
    }
    if (i >= pattern.size()) return std::string_view::npos;
    matched = hit != negate;
    return i + 1;
}

// Iterative matcher with one backtrack point for the last '*', linear in practice and
// free of recursion whatever the pattern.
bool match_from(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0;
    size_t star_p = std::string_view::npos, star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star_p = ++p;
            star_n = n;
            continue;
        }
        auto [c, c_len] = code_point(name, n);
        bool step = false;
        size_t next_p = p;
        if (p < pattern.size()) {
            if (pattern[p] == '?') {
                step = true;
                next_p = p + 1;
            } else if (pattern[p] == '[') {
                bool matched = false;
                size_t after = match_set(pattern, p, c, matched);
                if (after != std::string_view::npos) {
                    step = matched;
                    next_p = after;
                } else {
                    step = c == U'[';
                    next_p = p + 1;
                }
            } else {
                auto [pc, pc_len] = code_point(pattern, p);
                step = pc == c;
                next_p = p + pc_len;
            }
        }
        if (step) {
            p = next_p;
            n += c_len;
        } else if (star_p != std::string_view::npos) {
            p = star_p;
            star_n += code_point(name, star_n).second;
            n = star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool is_hidden(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

bool wildcard_may_match(std::string_view component, std::string_view name, HiddenNames hidden) {
    if (hidden == HiddenNames::skip && is_hidden(name) && !is_hidden(component)) return false;
    return glob_match(component, name);
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The folder itself and every folder below it, not entering links (junctions included).
void add_tree(const fs::path& folder, HiddenNames hidden, std::vector<fs::path>& out) {
    out.push_back(folder);
    std::error_code error;
    fs::directory_iterator it(folder, error), end;
    for (; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        if (!it->is_directory(status_error) || platform::is_link(it->path())) continue;
        if (hidden == HiddenNames::skip && is_hidden(path_string(it->path().filename()))) continue;
        add_tree(it->path(), hidden, out);
    }
}

std::vector<fs::path> expand(const std::vector<fs::path>& current, std::string_view component,
                             bool last, HiddenNames hidden) {
    std::vector<fs::path> next;
    for (const fs::path& folder : current) {
        if (component == "**") {
            if (is_folder(folder)) add_tree(folder, hidden, next);
            continue;
        }
        if (!has_glob_magic(component)) {
            fs::path candidate = folder / to_path(component);
            if (last ? path_exists(candidate) : is_folder(candidate)) next.push_back(candidate);
            continue;
        }
        std::error_code error;
        fs::directory_iterator it(folder, error), end;
        for (; !error && it != end; it.increment(error)) {
            std::string name = path_string(it->path().filename());
            if (!wildcard_may_match(component, name, hidden)) continue;
            if (last || is_folder(it->path())) next.push_back(it->path());
        }
    }
    return next;
}

std::vector<std::string_view> components(std::string_view pattern) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= pattern.size()) {
        size_t end = std::min(pattern.find('/', start), pattern.size());
        std::string_view part = pattern.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Sorted by their text, each once.
std::vector<fs::path> sorted_unique(std::vector<fs::path> paths) {
    std::vector<std::pair<std::string, fs::path>> keyed;
    for (fs::path& path : paths) keyed.emplace_back(path_string(path), std::move(path));
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    keyed.erase(std::unique(keyed.begin(), keyed.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                keyed.end());
    std::vector<fs::path> result;
    for (auto& [text, path] : keyed) result.push_back(std::move(path));
    return result;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) noexcept {
    return match_from(pattern, name);
}

bool has_glob_magic(std::string_view text) noexcept {
    return text.find_first_of("*?[") != std::string_view::npos;
}

std::vector<fs::path> glob_paths(const fs::path& base, std::string_view pattern,
                                 HiddenNames hidden) {
    std::vector<std::string_view> parts = components(pattern);
    if (parts.empty()) return {};
    std::vector<fs::path> current{base};
    for (size_t i = 0; i < parts.size() && !current.empty(); ++i) {
        current = expand(current, parts[i], i + 1 == parts.size(), hidden);
        // Several `**` reach the same folder along several ways; keep each once.
        if (parts[i] == "**") current = sorted_unique(std::move(current));
    }
    return sorted_unique(std::move(current));
}

}  // namespace tilvo
