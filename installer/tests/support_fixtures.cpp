/*
 * Prepares the surroundings a test runs in and puts them back: scratch folders, environment
 * variables, write protection and a held manifest lock are each tied to an object whose destructor
 * undoes them. SandboxProfile and ScopedTempFolder are built from ScopedEnv, and WriteProtected
 * uses Immutable when the process has root rights. The environment belongs to the whole process,
 * so guards on the same variable must end in the reverse order of their creation. The rest
 * generates product source trees from a ProductTable, where make_product_tree reads one row and
 * hands its parts to the small writers above it.
 */
#include "support_fixtures.hpp"
#include "support_system.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "manifest.hpp"
#include "platform.hpp"
#include "process.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo::test_support {

// Filled in during static initialisation, so static objects of other source files must not read it
// while they are being constructed.
const std::string SHIPPED_SHORTCUTS_XML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<shortcuts>\n"
    "  <category id=\"General\" text=\"General\">\n"
    "    <shortcut checkable=\"false\" id=\"SELECT_DEFAULT_PARENT_KEY\" responder=\"Node View\" "
    "slot=\"onActionSelectParent()\" text=\"Select Parent\" value=\"B\"/>\n"
    "    <shortcut checkable=\"false\" id=\"SELECT_DEFAULT_CHILD_KEY\" responder=\"Node View\" "
    "slot=\"onActionSelectChild()\" text=\"Select Child\" value=\"Shift+B\"/>\n"
    "  </category>\n"
    "  <category id=\"Drawing\" text=\"Drawing\">\n"
    "    <shortcut checkable=\"false\" id=\"DRAW_BRUSH\" responder=\"Drawing\" "
    "slot=\"onActionBrush()\" text=\"Brush\" value=\"Alt+B\"/>\n"
    "  </category>\n"
    "</shortcuts>\n";

// Tries random names until one is new, and gives up with an exception after 100 taken ones.
TempDir::TempDir(const std::string& prefix) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() /
                             to_path(prefix + "-" + std::to_string(random() % 100000000u));
        // False means that the name already exists, perhaps made by a parallel test process, so
        // another is tried. Creating and checking are one step, which keeps two processes from
        // sharing a folder.
        if (fs::create_directory(candidate)) {
            // Links in the temporary folder's own path are resolved (on macOS /tmp is one), so
            // that paths built from here compare equal to paths a program has resolved itself.
            path_ = fs::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

fs::path TempDir::operator/(const std::string& relative) const {
    return path_ / to_path(relative);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only parts left by a test must not keep the folder alive.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A link's target may lie outside this folder, so links are passed over.
        if (!it->is_symlink()) platform::make_writable(it->path());
    }
    // The iteration does not visit the top folder itself, yet its entries cannot be deleted while
    // it is read-only.
    platform::make_writable(path_);
    fs::remove_all(path_, ec);
}

// The old value is read in the initialiser list, before the new one is set. It stays absent for a
// variable that was unset, which the destructor passes on as such rather than as an empty text.
ScopedEnv::ScopedEnv(const std::string& name, const std::string& value)
    : name_(name), old_(platform::getenv(name)) {
    if (!platform::set_env(name, value)) throw std::runtime_error("cannot set " + name);
}

ScopedEnv::~ScopedEnv() {
    platform::set_env(name_, old_);
}

// Finds out by making a link, because on Windows the right to do so depends on the account and the
// system's settings. The answer is kept for the rest of the process.
bool can_make_links() {
    static const bool possible = [] {
        TempDir dir("tilvo-link-probe");
        std::error_code ec;
        fs::create_directory(dir / "target", ec);
        fs::create_directory_symlink(dir / "target", dir / "link", ec);
        return !ec && fs::is_symlink(dir / "link");
    }();
    return possible;
}

SandboxProfile::SandboxProfile(const fs::path& root) {
    // The names are all different, so the order in which the guards are later destroyed does not
    // matter.
    for (const auto& [name, value] : variables(root))
        guards_.push_back(std::make_unique<ScopedEnv>(name, value.value_or("")));
}

std::vector<std::pair<std::string, std::optional<std::string>>> SandboxProfile::variables(
    const fs::path& root) {
    const fs::path user = home(root);
    return {{"HOME", path_string(user)},
            {"XDG_CONFIG_HOME", path_string(user / ".config")},
            {"USERPROFILE", path_string(user)},
            {"APPDATA", path_string(user / "AppData" / "Roaming")},
            {"LOCALAPPDATA", path_string(user / "AppData" / "Local")},
            {"ProgramFiles", path_string(program_files(root))},
            // Wine gives every 64-bit child process ProgramFiles from this one.
            {"ProgramW6432", path_string(program_files(root))},
            {"ProgramFiles(x86)", ""}};
}

fs::path SandboxProfile::home(const fs::path& root) {
    return root / "home";
}

// Must agree with `variables`: the Windows answer is its APPDATA and the last one its
// XDG_CONFIG_HOME, so a change to one needs the same change in the other.
fs::path SandboxProfile::config_folder(const fs::path& root) {
    switch (current_os()) {
        case Os::windows:
            return home(root) / "AppData" / "Roaming";
        case Os::macos:
            return home(root) / "Library" / "Preferences";
        case Os::other:
            break;
    }
    return home(root) / ".config";
}

fs::path SandboxProfile::program_files(const fs::path& root) {
    return root / "pf";
}

// The standard library's temporary folder lookup reads these variables, so a TempDir made while
// this object lives lands inside `folder`. Such a TempDir should end before `folder` is removed.
ScopedTempFolder::ScopedTempFolder(const fs::path& folder)
    : tmpdir_("TMPDIR", path_string(folder)),
      tmp_("TMP", path_string(folder)),
      temp_("TEMP", path_string(folder)) {}

namespace {

constexpr const char* RERUN_ENV = "TILVO_UNPRIVILEGED_RERUN";
// Given as a number because the group that belongs to this user has different names on different
// systems.
constexpr const char* NOBODY = "65534";

// Tools are looked up in the system folders: a test may have pointed PATH at an empty folder.
std::optional<fs::path> system_program(std::string_view name) {
    SearchPath system_folders;
    system_folders.path = "/usr/bin:/bin:/usr/sbin:/sbin";
    return find_program(name, system_folders);
}

// A missing tool and a refused change both give false, so callers need only one check.
bool chattr(const std::string& flag, const fs::path& path) {
    std::optional<fs::path> program = system_program("chattr");
    if (!program) return false;
    ProcessRequest request;
    request.program = *program;
    request.args = {flag, path_string(path)};
    return run_process(request).ok();
}

void set_writable(const fs::path& path, bool writable) {
    std::error_code ec;
    // The three write bits change together: a file with mode 0644 becomes 0444 and comes back as
    // 0666. Errors are ignored.
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    writable ? fs::perm_options::add : fs::perm_options::remove, ec);
}

}  // namespace

Immutable::Immutable(fs::path path) : path_(std::move(path)) {
    ok_ = chattr("+i", path_);
}

Immutable::~Immutable() {
    release();
}

// Clearing ok_ makes a second call, such as the destructor's after an explicit release, do
// nothing. A flag this object did not manage to set is never taken away.
void Immutable::release() {
    if (ok_) chattr("-i", path_);
    ok_ = false;
}

WriteProtected::WriteProtected(fs::path file) : file_(std::move(file)) {
    if (platform::is_user_admin()) {
        ok_ = immutable_.emplace(file_).ok();
        return;
    }
    set_writable(file_, false);
    // On POSIX, deleting or replacing a file needs write permission on its folder, not on the
    // file, so protecting the file alone would not be enough.
    set_writable(file_.parent_path(), false);
    ok_ = true;
}

WriteProtected::~WriteProtected() {
    // Whether immutable_ holds an object records which way the constructor took, so the rights
    // need not be asked for again.
    if (immutable_) {
        immutable_->release();
    } else if (ok_) {
        set_writable(file_.parent_path(), true);
        set_writable(file_, true);
    }
}

bool is_unprivileged_rerun() {
    const char* value = std::getenv(RERUN_ENV);
    return value && std::string(value) == "1";
}

void expect_passes_unprivileged() {
    // The first condition ends the recursion: the child runs this same test and reaches this call
    // again.
    if (is_unprivileged_rerun() || !platform::is_user_admin()) return;
    std::error_code ec;
    // The link is resolved here, in this process. Passed on as it is, it would name setpriv's own
    // executable by the time setpriv opened it.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const std::optional<fs::path> setpriv = system_program("setpriv");
    if (ec || !setpriv) {
        std::cout << "[ NOTE     ] not rerun without root rights: no setpriv or /proc/self/exe\n";
        return;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    TempDir scratch("tilvo-unprivileged");
    // The folder belongs to root, so the child could not create anything in it without write
    // permission for everyone. The sticky bit lets users delete only their own entries, as in
    // /tmp.
    fs::permissions(scratch.path(), fs::perms::all | fs::perms::sticky_bit);
    ProcessRequest request;
    request.program = *setpriv;
    request.args = {"--reuid=" + std::string(NOBODY), "--regid=" + std::string(NOBODY),
                    "--clear-groups", path_string(self), "--gtest_filter=" + name};
    request.env_changes = {{RERUN_ENV, "1"},
                           {"TMPDIR", path_string(scratch.path())},
                           {"HOME", path_string(scratch.path())}};
    request.timeout = std::chrono::minutes(5);
    const ProcessResult result = run_process(request);
    EXPECT_TRUE(result.ok()) << "as nobody: " << describe_outcome(result, request) << "\n"
                             << result.out << result.err;
    // The exit status alone proves too little, since a filter that matches no test can also end
    // with success. A skipped test is counted as 0 passed and fails here as well.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test."), std::string::npos)
        << "the unprivileged copy did not run " << name << ":\n"
        << result.out;
}

// Shared by the owner and its thread, with the flags guarded by the mutex. `taken` stays true once
// set, while `holding` goes back to false when the thread lets go.
struct ManifestLockHolder::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool taken = false;
    bool release = false;
    bool holding = false;
};

ManifestLockHolder::ManifestLockHolder() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] {
        // Taken before the mutex, so waiting for another holder of the manifest lock does not
        // block callers of release() or holding(). It is also destroyed last, so `holding` turns
        // false slightly before the lock is really free.
        ManifestLock lock;
        std::unique_lock<std::mutex> guard(state->mutex);
        state->taken = state->holding = true;
        state->changed.notify_all();
        state->changed.wait_for(guard, std::chrono::minutes(1), [&] { return state->release; });
        state->holding = false;
    });
    std::unique_lock<std::mutex> guard(state_->mutex);
    // Waits for `taken` so that the lock is held when the constructor returns; there is no time
    // limit here.
    state_->changed.wait(guard, [&] { return state_->taken; });
}

ManifestLockHolder::~ManifestLockHolder() {
    release();
    // release() only asks the thread to stop and returns at once. Joining waits until the lock is
    // really given up, and a thread that is still joinable must not be destroyed.
    thread_.join();
}

void ManifestLockHolder::release() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->release = true;
    state_->changed.notify_all();
}

bool ManifestLockHolder::holding() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->holding;
}

void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes equal on every system; text mode on Windows would turn each LF
    // into CR LF.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string file_url(const fs::path& path) {
    std::string text = path_string(path);
    // Only where the backslash is the separator: elsewhere it is an ordinary character of a file
    // name and comes out as %5C.
    if (fs::path::preferred_separator == '\\') std::replace(text.begin(), text.end(), '\\', '/');
    std::string url = path.has_root_name() ? "file:///" : "file://";
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The range check comes first so that bytes of a multi-byte character are encoded whatever
        // the locale calls a letter. A literal percent sign is encoded too, as %25.
        if (byte < 0x80 && (std::isalnum(byte) || std::strchr("-._~/:", c))) {
            url += c;
        } else {
            url.append({'%', HEX[byte >> 4], HEX[byte & 15]});
        }
    }
    return url;
}

std::vector<std::string> list_files(const fs::path& root) {
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->is_regular_file()) files.push_back(fs::relative(it->path(), root).generic_string());
    }
    // Directory iteration has no fixed order, so without sorting two lists of the same tree could
    // differ.
    std::sort(files.begin(), files.end());
    return files;
}

namespace {

// Judges by the name alone, since nothing exists on disk yet: "lib/tool.py" is a file, while "lib"
// and ".config" are folders. An empty name fails the first test, so front() is not reached.
bool looks_like_file(const std::string& src) {
    std::string last = fs::path(src).filename().string();
    return last.find('.') != std::string::npos && last.front() != '.';
}

// "Fn in File.js" -> {File.js, Fn}
std::pair<std::string, std::string> split_fn(const std::string& fn) {
    // The separator is four characters long: in "Fn in File.js" it starts at 2, so the file name
    // starts at 6. The text must contain it.
    auto at = fn.find(" in ");
    return {fn.substr(at + 4), fn.substr(0, at)};
}

void write_item_source(const fs::path& tree, const std::string& src) {
    // Without its trailing slash "src/pkg/" has the last part "pkg"; with it, filename() would be
    // empty and the stem below too.
    std::string trimmed = src;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    fs::path path = tree / trimmed;
    if (looks_like_file(trimmed)) {
        write(path, "# " + trimmed + "\n");
        return;
    }
    std::string stem = fs::path(trimmed).filename().string();
    // The module and the nested data file are content that should ship. The four files after them
    // are junk the build has to leave out, placed inside the item so that copying the folder whole
    // would be noticed.
    write(path / (stem + "_module.py"), "VALUE = '" + stem + "'\n");
    write(path / "nested" / "data.txt", stem + " data\n");
    write(path / JunkNames::pycache / (stem + ".cpython-311.pyc"), "compiled");
    write(path / JunkNames::tests / "test_it.py", "assert True\n");
    write(path / JunkNames::ds_store, "finder");
    write(path / "stale.pyc", "compiled");
}

void write_root_items(const fs::path& tree, const PayloadSpec& spec,
                      const std::map<std::string, std::set<std::string>>& functions) {
    for (const auto& pattern : spec.root_items.value_or(std::vector<std::string>{})) {
        fs::path folder = fs::path(pattern).parent_path();
        std::string name = fs::path(pattern).filename().string();
        std::vector<std::string> files;
        // A name without a star is taken literally. One with a star is not matched against
        // anything: it stands for each file that a toolbar function names, in sorted order.
        if (name.find('*') == std::string::npos) {
            files.push_back(name);
        } else {
            for (const auto& [file, fns] : functions) files.push_back(file);
            // A payload without toolbar functions still needs one file for the pattern to find.
            if (files.empty()) files.push_back(spec.bundle + "Main.js");
        }
        for (const auto& file : files) {
            std::string body = "// " + file + "\n";
            // A file that toolbar entries refer to gets a definition for each of its functions;
            // other files hold only the heading comment.
            auto found = functions.find(file);
            if (found != functions.end())
                for (const auto& fn : found->second)
                    body += "function " + fn + "() {\n    MessageLog.trace(\"" + fn + "\");\n}\n";
            write(tree / folder / file, body);
        }
    }
}

void write_version_file(const fs::path& tree, const ProductRow& row, const std::string& version) {
    // Only the first source of the version is written, so version_from must not be empty.
    const std::string& first = row.version_from.front();
    std::string text = "[project]\nname = \"" + row.repo + "\"\nversion = \"" + version + "\"\n";
    if (first.find("blender_manifest") != std::string::npos) {
        // The manifest's id is the Blender payload's bundle name, with the first host's bundle as
        // the fallback.
        std::string id = row.dccs.front().spec.bundle;
        for (const auto& host : row.dccs)
            if (host.host == Host::blender) id = host.spec.bundle;
        text = "schema_version = \"1.0.0\"\nid = \"" + id + "\"\nversion = \"" + version + "\"\n";
    }
    write(tree / first, text);
}

}  // namespace

fs::path make_product_tree(const std::string& key, const fs::path& repos_root,
                           const std::string& version, const ProductTable& table) {
    const ProductRow& row = table.at(key);
    fs::path tree = repos_root / row.repo;
    fs::create_directories(tree);
    for (const auto& host : row.dccs) {
        const PayloadSpec& spec = host.spec;
        // Collected before the root items are written, because those need the function names. The
        // set keeps a function used by two toolbar entries from being defined twice in one file.
        std::map<std::string, std::set<std::string>> functions;
        for (const auto& entry : spec.toolbar.value_or(std::vector<ToolbarEntry>{})) {
            auto [file, fn] = split_fn(entry.fn);
            functions[file].insert(fn);
        }
        for (const auto& item : spec.items) write_item_source(tree, item.src);
        write_root_items(tree, spec, functions);
        for (const auto& merge : spec.merge_dirs.value_or(std::vector<MergeDir>{})) {
            // Every merge folder receives the icon of every toolbar entry of this host.
            for (const auto& entry : spec.toolbar.value_or(std::vector<ToolbarEntry>{}))
                write(tree / merge.src / entry.icon, "icon " + entry.icon);
            write(tree / merge.src / JunkNames::ds_store, "finder");
        }
        for (const auto& excluded : spec.exclude.value_or(std::vector<std::string>{})) {
            for (const auto& item : spec.items) {
                fs::path folder = tree / item.src;
                // Relies on the items having been written above: only a folder item can hold an
                // excluded name, and single files are skipped.
                if (fs::is_directory(folder)) write(folder / excluded, "must not ship\n");
            }
        }
    }
    write(tree / JunkNames::tests / "test_product.py", "assert True\n");
    write(tree / JunkNames::pycache / "top.cpython-311.pyc", "compiled");
    write(tree / JunkNames::ds_store, "finder");
    // Comes last because write() replaces what is there: if an item or root file has the same path
    // as the version file, the version text must win.
    write_version_file(tree, row, version);
    return tree;
}

void make_all_product_trees(const fs::path& repos_root, const ProductTable& table) {
    // Versions follow the row order (1.0.0, 1.0.1 and so on), so adding a row in the middle shifts
    // those after it.
    int index = 0;
    for (const auto& row : table.rows)
        make_product_tree(row.key, repos_root, "1.0." + std::to_string(index++), table);
}

}  // namespace tilvo::test_support
