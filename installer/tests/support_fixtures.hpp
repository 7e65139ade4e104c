// Test support: temporary folders and product source trees generated from the product
// table, so the suites never drift from the table. Not part of the installer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "products.hpp"

namespace tilvo::test_support {

// A fresh folder under the system temporary folder, removed (read-only parts included)
// when the object goes away.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "tilvo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // `relative` is UTF-8 text, like every path the suites write as a string.
    std::filesystem::path operator/(const std::string& relative) const;

  private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const std::string& name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Makes a file or folder immutable (chattr +i), which stops even root from writing, replacing
// or deleting it, until release() or the object goes away. `ok` is false where chattr is
// missing or not allowed (no root rights, a file system without the flag).
class Immutable {
  public:
    explicit Immutable(std::filesystem::path path);
    ~Immutable();
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    void release();
    bool ok() const { return ok_; }

  private:
    std::filesystem::path path_;
    bool ok_ = false;
};

// A sandboxed user for the life of the object: every variable through which the installer
// finds the user's and the system's folders points under `root`, on every system alike (HOME
// and XDG_CONFIG_HOME for POSIX; USERPROFILE, APPDATA, LOCALAPPDATA, ProgramFiles (and
// ProgramW6432) and an empty ProgramFiles(x86) for Windows), so that nothing a test runs reaches
// the real profile.
class SandboxProfile {
  public:
    explicit SandboxProfile(const std::filesystem::path& root);
    SandboxProfile(const SandboxProfile&) = delete;
    SandboxProfile& operator=(const SandboxProfile&) = delete;

    // The same variables as changes for a child process's environment.
    static std::vector<std::pair<std::string, std::optional<std::string>>> variables(
        const std::filesystem::path& root);
    // The sandbox's home folder (HOME, USERPROFILE): root/home.
    static std::filesystem::path home(const std::filesystem::path& root);
    // Where this system keeps the sandboxed user's configuration: home/.config, on Windows
    // the roaming application data, on macOS home/Library/Preferences.
    static std::filesystem::path config_folder(const std::filesystem::path& root);
    // The sandbox's program folder (ProgramFiles): root/pf.
    static std::filesystem::path program_files(const std::filesystem::path& root);

  private:
    std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

// Points this system's temporary folder (TMPDIR, TMP and TEMP) at `folder` for the life of
// the object.
class ScopedTempFolder {
  public:
    explicit ScopedTempFolder(const std::filesystem::path& folder);

  private:
    ScopedEnv tmpdir_, tmp_, temp_;
};

// Makes a file impossible for this process to write, replace or delete while the object
// lives: immutable with root rights, which permission bits do not stop, else without write
// permission on the file and on its folder. `ok` is false when neither works.
class WriteProtected {
  public:
    explicit WriteProtected(std::filesystem::path file);
    ~WriteProtected();
    WriteProtected(const WriteProtected&) = delete;
    WriteProtected& operator=(const WriteProtected&) = delete;
    bool ok() const { return ok_; }

  private:
    std::filesystem::path file_;
    std::optional<Immutable> immutable_;
    bool ok_ = false;
};

// Runs the current test once more, in a child copy of this test executable that runs as the
// unprivileged user "nobody" (uid and gid 65534, no groups, its own world-writable temporary
// folder), and fails the current test when the child fails or does not run it. Does nothing
// in such a child, or when this process has no root rights to give up; when it has them but
// the machine lacks setpriv or /proc/self/exe, it says so on standard output and returns.
// Tests whose outcome depends on the rights they run with call it, so that a run as root
// (as in CI) also takes the unprivileged branch.
void expect_passes_unprivileged();

// True inside the child that expect_passes_unprivileged starts.
bool is_unprivileged_rerun();

// Holds the install manifest's lock on a thread of its own, as another installer would,
// from construction until release() (or destruction, or a minute at the latest).
class ManifestLockHolder {
  public:
    ManifestLockHolder();
    ~ManifestLockHolder();
    ManifestLockHolder(const ManifestLockHolder&) = delete;
    ManifestLockHolder& operator=(const ManifestLockHolder&) = delete;
    void release();
    bool holding() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A Harmony installation's shortcuts.xml as it ships, cut down to what the shortcut step
// touches: the two native shortcuts it clears and one of another category.
extern const std::string SHIPPED_SHORTCUTS_XML;

// Writes a file with its parent folders.
void write(const std::filesystem::path& path, const std::string& content = "x\n");

// A file: URL naming the path: forward slashes, a third slash before a drive letter
// (file:///C:/...), and every byte outside the URL's plain characters percent-encoded.
std::string file_url(const std::filesystem::path& path);

// Every regular file under a folder, relative, with forward slashes, sorted.
std::vector<std::string> list_files(const std::filesystem::path& root);

// Names the build must leave out, planted into every generated tree.
struct JunkNames {
    static constexpr const char* pycache = "__pycache__";
    static constexpr const char* tests = "tests";
    static constexpr const char* ds_store = ".DS_Store";
};

// Creates the source tree of one product under `repos_root` from its table row: every
// item, root file, merge folder (with the toolbar's icons), the version file holding
// `version`, `.js` files declaring the toolbar functions, and junk the build must drop
// (a __pycache__ with a .pyc, a tests folder, a .DS_Store, each `exclude` name).
// Returns the tree's folder.
std::filesystem::path make_product_tree(const std::string& key,
                                        const std::filesystem::path& repos_root,
                                        const std::string& version = "1.2.3",
                                        const ProductTable& table = PRODUCTS);

// Every product of the table, each with a distinct version ("1.0.<index>").
void make_all_product_trees(const std::filesystem::path& repos_root,
                            const ProductTable& table = PRODUCTS);

}  // namespace tilvo::test_support
