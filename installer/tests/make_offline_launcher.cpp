// Writes the launcher of this build frozen the way an artist gets the offline launcher: its
// assets and a payload snapshot carried inside it, so its window opens on the snapshot. Test
// support for the benchmarks, not a shipped tool.
//
//   make_offline_launcher [--deflate] <target file> [<snapshot folder>]
//
// The snapshot folder defaults to the shared sample snapshot of every product; --deflate
// carries every member deflated instead of stored, to compare the two. Where this build's window
// is a module of its own, the module is copied beside the target, as it ships beside the
// launcher.
#include <iostream>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "errors.hpp"
#include "freeze.hpp"
#include "launcher_data.hpp"
#include "support_built.hpp"
#include "support_records.hpp"

namespace {

void copy_window_module(const std::filesystem::path& launcher,
                        const std::filesystem::path& target) {
    const std::filesystem::path module =
        launcher.parent_path() / tilvo::settings::WINDOW_MODULE_FILE;
    if (!std::filesystem::exists(module)) return;
    const std::filesystem::path beside =
        std::filesystem::absolute(target).parent_path() / tilvo::settings::WINDOW_MODULE_FILE;
    if (std::filesystem::equivalent(module.parent_path(), beside.parent_path())) return;
    std::filesystem::copy_file(module, beside, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool deflate = !args.empty() && args.front() == "--deflate";
    if (deflate) args.erase(args.begin());
    if (args.empty() || args.size() > 2) {
        std::cerr << "usage: make_offline_launcher [--deflate] <target file> [<snapshot folder>]\n";
        return 2;
    }
    try {
        const std::filesystem::path snapshot = args.size() == 2
                                                   ? std::filesystem::path(args[1])
                                                   : tilvo::test_support::shared_snapshot();
        std::vector<tilvo::ZipMember> members = tilvo::launcher_data_members(
            tilvo::test_support::source_assets(), tilvo::LauncherScope::offline, snapshot);
        if (deflate)
            for (tilvo::ZipMember& member : members)
                member.compression = tilvo::ZipCompression::deflate;
        const std::filesystem::path launcher = tilvo::test_support::built_launcher();
        tilvo::write_carrying_executable(launcher, members, args[0]);
        copy_window_module(launcher, args[0]);
    } catch (const std::exception& error) {
        std::cerr << tilvo::describe_error(error) << '\n';
        return 1;
    }
    return 0;
}
