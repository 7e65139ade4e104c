// The window as a module beside the launcher, loaded when the window opens.
#include <optional>
#include <ostream>
#include <string>

#include "build_settings.hpp"
#include "display.hpp"
#include "platform.hpp"
#include "textio.hpp"
#include "window_entry.hpp"

namespace tilvo {

namespace {

using WindowEntry = int (*)(const LaunchContext*, std::ostream*);

// The module beside this executable; never a search path, so no other file can stand in.
std::optional<std::filesystem::path> module_path() {
    std::optional<std::filesystem::path> self = platform::own_executable();
    if (!self) return std::nullopt;
    return self->parent_path() / to_path(settings::WINDOW_MODULE_FILE);
}

int unavailable(std::ostream& err, const std::string& reason) {
    err << "The installer window is not available (" << reason
        << ") - use --silent, --list, --selftest or --uninstall (see --silent --help).\n";
    return 1;
}

}  // namespace

std::function<int(const LaunchContext&, std::ostream& err)> window_opener() {
    return [](const LaunchContext& context, std::ostream& err) {
        // Said before the toolkit is loaded at all.
        if (std::optional<std::string> reason = missing_display()) {
            err << no_window_line(*reason) << '\n';
            return 1;
        }
        const std::optional<std::filesystem::path> path = module_path();
        if (!path) return unavailable(err, "this program cannot find its own file");
        std::string error;
        platform::ModuleHandle module = platform::load_module(*path, error);
        if (!module) return unavailable(err, error);
        auto entry =
            reinterpret_cast<WindowEntry>(platform::find_symbol(module, WINDOW_ENTRY_SYMBOL));
        if (!entry) return unavailable(err, path_string(*path) + " has no window in it");
        return entry(&context, &err);
    };
}

}  // namespace tilvo
