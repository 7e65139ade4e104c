#include "stop_points.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform.hpp"
#include "textio.hpp"

namespace tilvo {

namespace {

// Long enough for any test to release a held process, short enough that a forgotten gate
// never hangs a run.
constexpr std::chrono::seconds LONGEST_HOLD{60};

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

}  // namespace

void stop_point(std::string_view point) {
    const std::optional<std::string> wanted = platform::getenv(STOP_AT_ENV);
    if (!wanted || !wanted->starts_with(point)) return;
    std::string_view rest = std::string_view(*wanted).substr(point.size());
    if (rest.empty()) platform::kill_own_process();
    if (rest.front() == '@') hold_at_gate(to_path(rest.substr(1)));
}

}  // namespace tilvo
