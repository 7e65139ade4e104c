#include "stop_points.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform.hpp"
#include "textio.hpp"

namespace tilvo {

namespace {

// Long enough for any test to release a held process, short enough that a forgotten gate
// never hangs a run.
constexpr std::chrono::seconds LONGEST_HOLD{60};

std::atomic<long> points_reached{0};

void hold_at_gate(const std::filesystem::path& gate) {
    {
        // Appending creates the file without ever cutting short one that exists.
        std::FILE* file = platform::open_file(gate, "ab");
        if (file) std::fclose(file);
    }
    const auto until = std::chrono::steady_clock::now() + LONGEST_HOLD;
    std::error_code ec;
    while (std::filesystem::exists(gate, ec) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void trace(std::string_view point) {
    const std::optional<std::string> file = platform::getenv(STOP_TRACE_ENV);
    if (!file || file->empty()) return;
    std::FILE* out = platform::open_file(to_path(*file), "ab");
    if (!out) return;
    std::fwrite(point.data(), 1, point.size(), out);
    std::fputc('\n', out);
    std::fclose(out);
}

// How often each named point has been reached in this process.
long reached_again(std::string_view point) {
    static std::mutex guard;
    static std::map<std::string, long, std::less<>> counts;
    std::lock_guard<std::mutex> lock(guard);
    auto found = counts.find(point);
    if (found == counts.end()) found = counts.emplace(std::string(point), 0).first;
    return ++found->second;
}

// Splits "<digits><rest>" into the number and the rest; absent without digits.
std::optional<std::pair<long, std::string_view>> leading_number(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && digits < 12 && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (digits == 0) return std::nullopt;
    return std::make_pair(std::stol(std::string(text.substr(0, digits))), text.substr(digits));
}

// What follows the point's name (or number, or name and occurrence) in the variable when the
// variable names this point: nothing (kill) or "@<gate file>" (hold). Absent for every other
// point.
std::optional<std::string_view> wanted_here(std::string_view wanted, std::string_view point,
                                            long number, long occurrence) {
    std::optional<std::pair<long, std::string_view>> counted;
    if (wanted.starts_with('#')) {
        counted = leading_number(wanted.substr(1));
        if (!counted || counted->first != number) return std::nullopt;
    } else {
        if (!wanted.starts_with(point)) return std::nullopt;
        std::string_view rest = wanted.substr(point.size());
        counted = rest.starts_with('#') ? leading_number(rest.substr(1))
                                        : std::make_pair(occurrence, rest);
        if (!counted || counted->first != occurrence) return std::nullopt;
    }
    const std::string_view rest = counted->second;
    if (!rest.empty() && rest.front() != '@') return std::nullopt;
    return rest;
}

}  // namespace

void stop_point(std::string_view point) {
    const long number = ++points_reached;
    const long occurrence = reached_again(point);
    trace(point);
    const std::optional<std::string> wanted = platform::getenv(STOP_AT_ENV);
    if (!wanted) return;
    const std::optional<std::string_view> rest = wanted_here(*wanted, point, number, occurrence);
    if (!rest) return;
    if (rest->empty()) platform::kill_own_process();
    hold_at_gate(to_path(rest->substr(1)));
}

}  // namespace tilvo
