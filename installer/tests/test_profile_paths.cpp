// A user whose profile folder name is not ASCII: the real launcher installs, lists and
// uninstalls with every file inside that profile, under its own name. A path made from text
// anywhere without the UTF-8 conversion shows here as a garbled folder beside the profile on
// Windows, or a failure to find what was installed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>

#include "manifest.hpp"
#include "process.hpp"
#include "run_log.hpp"
#include "support_built.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write;
using Strings = std::vector<std::string>;

// "Zoe Angstrom" with a diaeresis and a ring, as UTF-8.
const std::string PROFILE_NAME = "Zo\xc3\xab \xc3\x85ngstr\xc3\xb6m";

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(path_string(entry.path().filename()));
    return names;
}

// Every regular file below a folder, as paths relative to it.
std::set<std::string> files_under(const fs::path& folder) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files.insert(path_string(entry.path().lexically_relative(folder)));
    return files;
}

class NonAsciiProfile : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(profile_ / to_path("Documents/maya/modules"));
        write(root_.path() / to_path("pf/Toon Boom Animation/Toon Boom Harmony 25 Premium/"
                                     "resources/shortcuts.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<shortcuts>\n</shortcuts>\n");
        fs::create_directories(root_ / "empty-bin");
        // Harmony is also found by its per-user folder: Wine gives every Windows process its
        // own ProgramFiles, so the install above is seen only off Windows.
        fs::create_directories(profile_ / to_path("AppData/Roaming/Toon Boom Animation/"
                                                  "Toon Boom Harmony Premium/2500-scripts"));
    }

    ProcessResult run_launcher(Strings args) const {
        ProcessRequest request;
        request.program = test_support::built_launcher();
        args.insert(args.end(), {"--dist", path_string(test_support::shared_snapshot())});
        request.args = args;
        request.timeout = std::chrono::seconds(120);
        return test_support::run_built(request);
    }

    TempDir root_{"tilvo-profile"};
    const fs::path profile_ = root_.path() / to_path(PROFILE_NAME);

  private:
    std::string in_profile(std::string_view relative) const {
        return path_string(profile_ / to_path(relative));
    }

    // The profile through every variable any system reads it from; the manifest in its
    // default place inside the profile.
    ScopedEnv home_{"HOME", path_string(profile_)};
    ScopedEnv user_profile_{"USERPROFILE", path_string(profile_)};
    ScopedEnv app_data_{"APPDATA", in_profile("AppData/Roaming")};
    ScopedEnv local_app_data_{"LOCALAPPDATA", in_profile("AppData/Local")};
    ScopedEnv config_{"XDG_CONFIG_HOME", in_profile(".config")};
    ScopedEnv manifest_{std::string(MANIFEST_DIR_ENV), ""};
    ScopedEnv path_{"PATH", path_string(root_ / "empty-bin")};
    ScopedEnv program_files_{"ProgramFiles", path_string(root_ / "pf")};
    ScopedEnv program_files_x86_{"ProgramFiles(x86)", ""};
};

TEST_F(NonAsciiProfile, InstallListAndUninstallStayInsideTheProfile) {
    const std::set<std::string> top = names_in(root_.path());
    ProcessResult installed =
        run_launcher({"--silent", "--products", "tpf,tsf", "--dccs", "harmony,maya"});
    ASSERT_TRUE(installed.ok()) << installed.out << installed.err;
    EXPECT_EQ(names_in(root_.path()), top);

    const std::set<std::string> after_install = files_under(profile_);
    const auto manifest = std::find_if(
        after_install.begin(), after_install.end(),
        [](const std::string& file) { return file.ends_with(std::string(MANIFEST_NAME)); });
    ASSERT_NE(manifest, after_install.end()) << "no manifest inside the profile";
    // The manifest records the profile's paths by their real name.
    const nlohmann::json recorded = nlohmann::json::parse(read_file(profile_ / to_path(*manifest)));
    EXPECT_EQ(recorded["installs"]["tsf"]["dccs"]["maya"]["dest"],
              path_string(profile_ / "Documents" / "maya" / "modules"))
        << recorded.dump();
    EXPECT_FALSE(files_under(profile_ / to_path("Documents/maya/modules")).empty());

    ProcessResult listed = run_launcher({"--list"});
    ASSERT_TRUE(listed.ok()) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("tpf"), std::string::npos) << listed.out;

    ProcessResult removed = run_launcher({"--uninstall"});
    ASSERT_TRUE(removed.ok()) << removed.out << removed.err;
    EXPECT_EQ(names_in(root_.path()), top);
    EXPECT_TRUE(files_under(profile_ / to_path("Documents/maya/modules")).empty());
    for (const std::string& file : files_under(profile_)) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(file.find("install_manifest") != std::string::npos ||
                    file.find("manifest.lock") != std::string::npos ||
                    file.ends_with(std::string(RUN_LOG_NAME)));
    }
}

}  // namespace
}  // namespace tilvo
