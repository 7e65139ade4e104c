#include "textio.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>

#include "errors.hpp"
#include "platform.hpp"
#include "stop_points.hpp"

namespace fs = std::filesystem;

namespace tilvo {

fs::path to_path(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_string(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string generic_path_string(const fs::path& path) {
    std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

std::string join_path(const fs::path& base, std::initializer_list<std::string_view> parts) {
    fs::path result = base;
    for (std::string_view part : parts) result /= to_path(part);
    return path_string(result);
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        unsigned min_second = 0x80, max_second = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) min_second = 0xA0;  // overlong
            if (c == 0xED) max_second = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) min_second = 0x90;  // overlong
            if (c == 0xF4) max_second = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        if (i + length > n) return false;
        unsigned char second = static_cast<unsigned char>(bytes[i + 1]);
        if (second < min_second || second > max_second) return false;
        for (size_t k = 2; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

bool is_folder(const fs::path& path) noexcept {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool is_present(const fs::path& path) noexcept {
    std::error_code error;
    return fs::exists(path, error);
}

FileSystemError file_system_error(std::string_view what, const fs::path& path,
                                  const std::error_code& error) {
    return FileSystemError(std::string(what) + " " + path_string(path) + ": " + error.message());
}

FileSystemError file_system_error(std::string_view what, const fs::path& path, int errno_value) {
    return file_system_error(what, path, std::error_code(errno_value, std::generic_category()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw file_system_error("cannot open", path, errno);
    // libstdc++ reports a read error (a folder, EIO) by throwing from the stream buffer.
    try {
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw file_system_error("cannot read", path, errno);
        return bytes;
    } catch (const std::ios_base::failure&) {
        throw file_system_error("cannot read", path, errno ? errno : EIO);
    }
}

std::string read_utf8_file(const fs::path& path) {
    std::string bytes = read_file(path);
    if (!is_valid_utf8(bytes)) throw TextDecodeError("not valid UTF-8: " + path_string(path));
    return bytes;
}

std::string to_native_line_ends(std::string_view text) {
    std::string_view end = platform::native_line_end();
    if (end == "\n") return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            out += end;
        else
            out += c;
    }
    return out;
}

namespace {

constexpr std::string_view TEMP_MARK = ".tmp-";
// A temporary whose writer still runs is younger than this by far; past it the id in its
// name may already belong to another process.
constexpr auto STALE_AGE = std::chrono::hours(24);

// Writes the first half, makes it reach the file, passes the stop point named after the
// file, then writes the rest: a test stopped there sees what a kill in mid-write leaves.
bool write_in_two_halves(std::FILE* file, std::string_view bytes, const fs::path& target) {
    std::size_t half = bytes.size() / 2;
    bool ok = std::fwrite(bytes.data(), 1, half, file) == half;
    ok = std::fflush(file) == 0 && ok;
    stop_point("write:" + path_string(target.filename()));
    std::size_t rest = bytes.size() - half;
    return std::fwrite(bytes.data() + half, 1, rest, file) == rest && ok;
}

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// `<target name>.tmp-<pid>-<n>`, or `<target name>.tmp-<n>` as earlier builds named them.
// Absent for every other name; for the older form the id is 0, as nothing can own it now.
std::optional<std::int64_t> temporary_owner(std::string_view name, std::string_view target) {
    if (!name.starts_with(target) || !name.substr(target.size()).starts_with(TEMP_MARK))
        return std::nullopt;
    std::string_view rest = name.substr(target.size() + TEMP_MARK.size());
    std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos)
        return all_digits(rest) ? std::optional<std::int64_t>(0) : std::nullopt;
    std::string_view pid = rest.substr(0, dash);
    if (!all_digits(pid) || !all_digits(rest.substr(dash + 1)) || pid.size() > 18)
        return std::nullopt;
    return std::stoll(std::string(pid));
}

bool is_stale(const fs::path& temp, std::int64_t owner) {
    if (owner == 0 || !platform::process_exists(owner)) return true;
    std::error_code ec;
    auto written = fs::last_write_time(temp, ec);
    return !ec && fs::file_time_type::clock::now() - written > STALE_AGE;
}

}  // namespace

fs::path temporary_sibling(const fs::path& path) {
    std::random_device random;
    fs::path temp = path;
    temp += to_path(std::string(TEMP_MARK) + std::to_string(platform::current_process_id()) + "-" +
                    std::to_string(random() % 1000000000u));
    return temp;
}

void remove_stale_temporaries(const fs::path& path) {
    const std::string target = path_string(path.filename());
    remove_stale_temporaries_in(path.parent_path(),
                                [&target](std::string_view name) { return name == target; });
}

void remove_stale_temporaries_in(const fs::path& folder,
                                 const std::function<bool(std::string_view)>& is_target) {
    std::error_code ec;
    fs::directory_iterator entries(folder.empty() ? fs::path(".") : folder, ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path& temp = entries->path();
        const std::string name = path_string(temp.filename());
        const std::size_t mark = name.rfind(TEMP_MARK);
        if (mark == std::string::npos || mark == 0) continue;
        const std::string_view target = std::string_view(name).substr(0, mark);
        if (is_target && !is_target(target)) continue;
        std::optional<std::int64_t> owner = temporary_owner(name, target);
        if (!owner) continue;
        std::error_code type_error;
        if (fs::symlink_status(temp, type_error).type() == fs::file_type::directory) continue;
        if (is_stale(temp, *owner)) (void)platform::delete_file(temp);
    }
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::FILE* file = platform::open_file(path, "wb");
    if (!file) throw file_system_error("cannot write", path, errno);
    bool ok = write_in_two_halves(file, bytes, path);
    ok = std::fflush(file) == 0 && ok;
    int err = errno;
    ok = std::fclose(file) == 0 && ok;
    if (!ok) throw file_system_error("cannot write", path, err);
}

void write_text_file(const fs::path& path, std::string_view text) {
    write_file(path, to_native_line_ends(text));
}

void write_file_atomic(const fs::path& path, std::string_view bytes) {
    remove_stale_temporaries(path);
    const fs::path temp = temporary_sibling(path);
    try {
        std::FILE* file = platform::open_file(temp, "wb");
        if (!file) throw file_system_error("cannot write", temp, errno);
        // Before any byte: the new content is never readable by more users than the old.
        if (std::error_code ec = platform::keep_file_attributes(path, temp)) {
            std::fclose(file);
            throw FileSystemError("cannot give " + path_string(temp) + " the permissions of " +
                                  path_string(path) + ": " + ec.message());
        }
        bool ok = write_in_two_halves(file, bytes, path);
        ok = std::fflush(file) == 0 && ok;
        ok = platform::sync_file(file) && ok;
        int err = errno;
        ok = std::fclose(file) == 0 && ok;
        if (!ok) throw file_system_error("cannot write", temp, err);
        if (std::error_code ec = platform::replace_file(temp, path))
            throw FileSystemError("cannot replace " + path_string(path) + ": " + ec.message());
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

}  // namespace tilvo
