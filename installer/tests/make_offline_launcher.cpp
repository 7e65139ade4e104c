// Writes the launcher of this build frozen the way an artist gets the offline launcher: its
// assets and a payload snapshot of every product carried inside it, so its window opens on
// the snapshot. Test support for the window's start-up benchmark, not a shipped tool.
//
//   make_offline_launcher <target file>
#include <iostream>

#include "errors.hpp"
#include "freeze.hpp"
#include "launcher_data.hpp"
#include "support_built.hpp"
#include "support_records.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_offline_launcher <target file>\n";
        return 2;
    }
    try {
        tilvo::write_carrying_executable(
            tilvo::test_support::built_launcher(),
            tilvo::launcher_data_members(tilvo::test_support::source_assets(),
                                         tilvo::LauncherScope::offline,
                                         tilvo::test_support::shared_snapshot()),
            argv[1]);
    } catch (const std::exception& error) {
        std::cerr << tilvo::describe_error(error) << '\n';
        return 1;
    }
    return 0;
}
