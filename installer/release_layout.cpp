/*
 * Starts from the default root and lets the arguments replace it.
 */
#include "release_layout.hpp"

#include "products.hpp"
#include "textio.hpp"

namespace tilvo {

ReleaseLayout default_layout() {
    return ReleaseLayout{default_repos_root()};
}

ReleaseLayout layout_from_arguments(const std::vector<std::string>& args) {
    ReleaseLayout layout = default_layout();
    // Stops one short of the end, so a trailing --repos-root without a value is ignored.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--repos-root")
            layout.repos_root = std::filesystem::absolute(to_path(args[i + 1]));
    return layout;
}

}  // namespace tilvo
