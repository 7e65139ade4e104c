// The maker's folders: where the release tools read and write, all derived from the folder
// that holds the product source trees and `installer/`. Only names places; creates nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tilvo {

struct ReleaseLayout {
    // The folder that holds `installer/`, the product source trees and `documentation/`.
    std::filesystem::path repos_root;

    std::filesystem::path code_dir() const { return repos_root / "installer"; }
    std::filesystem::path dist() const { return code_dir() / "dist"; }
    std::filesystem::path release() const { return code_dir() / "release"; }
    std::filesystem::path payloads() const { return release() / "payloads"; }
    std::filesystem::path runtimes() const { return release() / "runtimes"; }
    // What each versioned launcher name was first published with (`<name>.sha256`).
    std::filesystem::path launchers() const { return release() / "launchers"; }
    std::filesystem::path out() const { return code_dir() / "out"; }
    std::filesystem::path work() const { return code_dir() / "_work"; }
    std::filesystem::path keys() const { return code_dir() / "_keys"; }
    std::filesystem::path seed() const { return keys() / "catalog_signing.seed"; }
    std::filesystem::path assets() const { return code_dir() / "assets"; }
    std::filesystem::path docs() const { return repos_root / "documentation" / "hub" / "docs"; }
    std::filesystem::path mac_entry_script() const {
        return code_dir() / "Install Tilvo Tools.command";
    }
};

// The layout of the tree this program was built from (default_repos_root).
ReleaseLayout default_layout();

// The layout a maker tool's arguments name: the folder after the last `--repos-root` (like the
// payload build's option), else the default. Other arguments are not looked at.
ReleaseLayout layout_from_arguments(const std::vector<std::string>& args);

}  // namespace tilvo
