/*
 * Builds a made-up home on disk with a detection record that matches it, and wraps the bundled
 * source so that a test can stall or fail a staging. The stalled call blocks its own thread on
 * opened_, so release() has to come from another one. mutex_ guards released_, while the two
 * atomics can be read without it.
 */
#include "support_machine.hpp"

#include "errors.hpp"
#include "manifest.hpp"
#include "textio.hpp"

namespace tilvo::test_support {

namespace fs = std::filesystem;

// Both environment overrides point below root_, which is declared before them and so is built
// first and destroyed last.
SandboxMachine::SandboxMachine()
    : manifest_env_(std::string(MANIFEST_DIR_ENV), path_string(root_ / "state")),
      path_env_("PATH", path_string(root_ / "empty-bin")) {
    fs::create_directories(root_ / "empty-bin");
    harmony = root_ / "home/Toon Boom Harmony Premium/2500-scripts";
    det.harmony.push_back(
        {"Toon Boom Harmony Premium", {path_string(harmony)}, path_string(harmony)});
    maya = root_ / "home/maya/modules";
    det.maya = MayaEntry{path_string(root_ / "home/maya"), path_string(maya), {"2025"}};
    shortcuts = root_ / "apps/Harmony 25/resources/shortcuts.xml";
    write(shortcuts,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<shortcuts>\n"
          "  <category id=\"General\" text=\"General\">\n  </category>\n</shortcuts>\n");
    det.harmony_resources = {path_string(shortcuts)};
    det.python39 = std::optional<std::string>();
}

fs::path SandboxMachine::manifest_file() const {
    return root_ / "state" / std::string(MANIFEST_NAME);
}

std::vector<std::string> SandboxMachine::recorded() const {
    std::vector<std::string> keys;
    // Without a manifest the list is simply empty.
    if (auto man = load_manifest())
        for (const auto& [key, value] : (*man)["installs"].items()) keys.push_back(key);
    return keys;
}

ScriptedSource::ScriptedSource(fs::path dist, int hold_at_stage, std::string fail_key)
    : inner_(std::move(dist)), hold_at_stage_(hold_at_stage), fail_key_(std::move(fail_key)) {}

ScriptedSource::ScriptedSource(fs::path dist, const ProductTable& table)
    : inner_(std::move(dist), table) {}

ScriptedSource::~ScriptedSource() {
    release();
}

void ScriptedSource::release() {
    // Setting the flag under the lock keeps a stage that has just tested it from missing the
    // wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    opened_.notify_all();
}

fs::path ScriptedSource::stage(std::string_view key, std::string_view host) {
    // The count starts at 1, so a hold_at_stage_ of 2 stalls the second call and 0 matches none.
    if (++stages_ == hold_at_stage_) {
        std::unique_lock<std::mutex> lock(mutex_);
        holding_ = true;
        opened_.wait(lock, [this] { return released_; });
    }
    // Checked after the hold, so one call can be both held and failed.
    if (!fail_key_.empty() && key == fail_key_)
        throw PayloadError("digest mismatch for " + std::string(key));
    return inner_.stage(key, host);
}

}  // namespace tilvo::test_support
