#include "run_log.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <system_error>

#include "errors.hpp"
#include "jsonio.hpp"
#include "manifest.hpp"
#include "platform.hpp"
#include "products.hpp"
#include "stamp.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::string utc_now() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

// True when the file's last byte is a line end (an empty file counts as one).
bool ends_with_line_end(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(-1, std::ios::end);
    char last = '\n';
    if (file) file.get(last);
    return last == '\n';
}

// The newest lines of `bytes` that fill at most half of the limit, so a run of appends follows
// before the next trim.
std::string newest_half(const std::string& bytes) {
    const std::size_t keep_from =
        bytes.size() - std::min<std::size_t>(bytes.size(), RUN_LOG_LIMIT / 2);
    if (keep_from == 0) return bytes;
    const std::size_t line_start = bytes.find('\n', keep_from - 1);
    return line_start == std::string::npos ? std::string() : bytes.substr(line_start + 1);
}

void append_bytes(const fs::path& path, const std::string& text) {
    std::FILE* file = platform::open_file(path, "ab");
    if (!file)
        throw FileSystemError("cannot open " + path_string(path) + ": " +
                              std::generic_category().message(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written)
        throw FileSystemError("cannot write " + path_string(path));
}

void append_line(const std::string& line) {
    ManifestLock lock;
    const fs::path path = manifest_dir() / to_path(RUN_LOG_NAME);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        append_bytes(path, line);
        return;
    }
    if (size + line.size() < RUN_LOG_LIMIT) {
        // A run killed in the middle of its line leaves a piece without a line end; the next
        // line starts on a line of its own all the same.
        std::string before;
        if (size > 0 && !ends_with_line_end(path)) before = "\n";
        append_bytes(path, before + line);
        return;
    }
    std::string kept = newest_half(read_file(path));
    if (!kept.empty() && kept.back() != '\n') kept += '\n';
    write_file_atomic(path, kept + line);
}

}  // namespace

ordered_json run_log_json(const RunLogLine& line) {
    ordered_json pairs = ordered_json::array();
    for (const LoggedPair& pair : line.pairs) {
        ordered_json item{{"key", pair.key}, {"host", pair.host}, {"outcome", pair.outcome}};
        if (!pair.detail.empty()) item["detail"] = pair.detail;
        pairs.push_back(std::move(item));
    }
    return ordered_json{
        {"time", utc_now()},
        {"launcher", {{"version", INSTALLER_VERSION}, {"release", launcher_release()}}},
        {"command", line.command},
        {"source", line.source ? ordered_json(*line.source) : ordered_json()},
        {"pairs", std::move(pairs)},
        {"status", line.status}};
}

std::optional<std::string> append_run_log(const RunLogLine& line) {
    try {
        append_line(
            run_log_json(line).dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n");
        return std::nullopt;
    } catch (const std::exception& error) {
        return "[warn] the run log could not be written (the run itself is unaffected): " +
               user_message(error);
    } catch (...) {
        return "[warn] the run log could not be written (the run itself is unaffected)";
    }
}

}  // namespace tilvo
