/*
 * Assembles payload folders by replaying each product's spec as copies and written files. Control
 * narrows from all products to one product, then to each host it supports, and ends in
 * build_payload, which does the work for one pair. That function checks the spec, resolves the
 * paths into a PairContext, deletes the earlier folder and runs the steps in a fixed order. The
 * steps share only that context and the folders on disk, so the zip comes last: it packs what the
 * bundle folder holds by then. Failures leave as exceptions and nothing is rolled back.
 */
#include "build.hpp"
#include "build_internal.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "deploy.hpp"
#include "errors.hpp"
#include "glob.hpp"
#include "platform.hpp"
#include "release_layout.hpp"
#include "strings.hpp"
#include "textio.hpp"
#include "zipfile.hpp"

namespace fs = std::filesystem;

namespace tilvo {

namespace {

// Everything one payload build needs to name its failures and filter its copies.
struct PairContext {
    std::string key;
    std::string host;
    std::string version;
    // Held by reference, so the spec must outlive the context.
    const PayloadSpec& spec;
    fs::path tree;
    fs::path payload_dir;
    // Items and generated files go in here; root items, merged folders, the .mod file and the zip
    // are placed relative to payload_dir.
    fs::path bundle_dir;

    [[noreturn]] void fail(const std::string& message) const {
        throw BuildError(key + "/" + host + ": " + message);
    }
};

[[noreturn]] void fs_fail(const std::string& what, const fs::path& path,
                          const std::error_code& ec) {
    throw file_system_error(what, path, ec);
}

std::string name_of(const fs::path& path) {
    return path_string(path.filename());
}

// The part from the last dot; dots that open the name do not start an extension.
std::string_view extension_of(std::string_view name) {
    // For "a.tar.gz" the last dot is at 5, giving ".gz". For ".config" the first other character
    // is at 1 and the last dot at 0, so the name has no extension. A name of dots alone has none
    // either.
    size_t first = name.find_first_not_of('.');
    size_t dot = name.rfind('.');
    if (first == std::string_view::npos || dot == std::string_view::npos || dot < first) return {};
    return name.substr(dot);
}

// A folder's entries sorted by name, so copies and failures happen in a stable order.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // A failed step sets `ec` and ends the loop, so the check after it keeps a half-read listing
    // from being used as if it were complete.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    if (ec) fs_fail("cannot list", folder, ec);
    // The comparison is by bytes, so "B.py" sorts before "a.py" whatever the locale.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return name_of(a.path()) < name_of(b.path()); });
    return entries;
}

void create_folders(const fs::path& folder) {
    std::error_code ec;
    // The return value is ignored because it is also false when the folder already exists; only
    // `ec` tells of a failure.
    fs::create_directories(folder, ec);
    if (ec) fs_fail("cannot create", folder, ec);
}

// Removes an earlier payload folder with the shared link-aware removal, which reports no
// error for a tree: whatever is left is this build's failure.
void remove_previous_payload(const fs::path& path) {
    remove_tree(path);
    std::error_code ec;
    // Tests the link itself and not its target, so a dangling link left at this path still counts
    // as a remainder.
    if (fs::exists(fs::symlink_status(path, ec)))
        throw FileSystemError("cannot remove " + path_string(path) + ": something inside remains");
}

// Copies a folder's contents into `dst` (merging with what is there), the ignore rule
// applied at every depth. Links are copied as what they point to; `open` holds the
// folders being copied, so a link back to one of them fails instead of looping forever.
void copy_tree(const fs::path& src, const fs::path& dst, const PayloadSpec& spec,
               std::vector<fs::path>& open) {
    std::error_code ec;
    // Resolving the links gives a folder one spelling however it is reached. With src/a/back
    // linking to src, `open` holds src and src/a, and the link resolves to src, which is found
    // there.
    fs::path real = fs::canonical(src, ec);
    if (ec) fs_fail("cannot copy", src, ec);
    if (std::find(open.begin(), open.end(), real) != open.end())
        throw FileSystemError("cannot copy " + path_string(src) +
                              ": symbolic link loop back into a folder being copied");
    open.push_back(real);
    // Made before any entry is looked at, so a source folder that is empty, or holds ignored names
    // alone, still appears in the target.
    create_folders(dst);
    for (const auto& entry : sorted_entries(src)) {
        std::string name = name_of(entry.path());
        // Skipping comes before the status check, so an ignored broken link does not stop the
        // build.
        if (detail::is_ignored(name, spec)) continue;
        fs::file_status status = fs::status(entry.path(), ec);
        if (ec || !fs::exists(status))
            throw FileSystemError("cannot copy " + path_string(entry.path()) +
                                  ": broken symbolic link or unreadable entry");
        if (fs::is_directory(status))
            copy_tree(entry.path(), dst / entry.path().filename(), spec, open);
        else
            copy_one_file(entry.path(), dst / entry.path().filename());
    }
    // Only the folders on the current branch stay listed, so two sibling links to the same folder
    // are both copied and not taken for a loop.
    open.pop_back();
}

void copy_tree(const fs::path& src, const fs::path& dst, const PayloadSpec& spec) {
    std::vector<fs::path> open;
    copy_tree(src, dst, spec, open);
}

// True when one path lies inside the other (or they are the same).
bool overlaps(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // The payload folder may not exist yet; the weak form resolves the part that does and keeps
    // the rest.
    fs::path x = fs::weakly_canonical(a, ec), y = fs::weakly_canonical(b, ec);
    // Compares whole components, so "/a/bc" does not lie inside "/a/b". A path with a trailing
    // slash ends in an empty component, which the second test lets pass: "/a/b/" still contains
    // "/a/b/c".
    auto within = [](const fs::path& inner, const fs::path& outer) {
        auto [end, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
        return end == outer.end() || (std::next(end) == outer.end() && end->empty());
    };
    return within(x, y) || within(y, x);
}

// A path ending in a slash has an empty filename(), so without this an item "tools/" with no `dst`
// would land in the bundle folder itself instead of in "tools" below it.
std::string trim_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// The item's `dst` has three cases. For the source "scripts/tools", an absent one gives "tools" in
// the bundle, "lib/core" gives that path, and an empty one pours the folder's contents straight
// into the bundle.
void copy_item(const PairContext& pair, const PayloadItem& item) {
    std::string src = trim_trailing_slashes(item.src);
    fs::path source = (pair.tree / to_path(src)).make_preferred();
    std::error_code ec;
    if (!fs::exists(source, ec)) pair.fail("missing payload source " + path_string(source));
    bool is_folder = fs::is_directory(source, ec);
    if (item.dst && item.dst->empty()) {
        if (!is_folder)
            pair.fail("payload source " + path_string(source) +
                      " is not a folder, so it cannot be merged into the bundle");
        copy_tree(source, pair.bundle_dir, pair.spec);
        return;
    }
    fs::path target = pair.bundle_dir /
                      (item.dst ? to_path(*item.dst) : to_path(src).filename()).make_preferred();
    // The ignore rule covers what lies inside a folder; the name of the item itself is not checked
    // here.
    if (is_folder) {
        copy_tree(source, target, pair.spec);
    } else {
        // The target may name subfolders that no earlier item has created.
        create_folders(target.parent_path());
        copy_one_file(source, target);
    }
}

void write_generated(const PairContext& pair) {
    // An absent list becomes an empty temporary, which the loop keeps alive until it ends.
    for (const auto& file : pair.spec.generated.value_or(std::vector<GeneratedFile>{})) {
        fs::path target = (pair.bundle_dir / to_path(file.path)).make_preferred();
        create_folders(target.parent_path());
        write_text_file(target, file.text);
    }
    // Key "abc" with version "1.2" gives "_abc_version.txt" holding "1.2" and a newline. It lies
    // in the bundle folder, so the add-on zip carries it too.
    write_text_file(pair.bundle_dir / to_path("_" + pair.key + "_version.txt"),
                    pair.version + "\n");
}

// The regular files (links followed) that a root pattern names; folders are not loose files.
std::vector<fs::path> root_files(const fs::path& tree, std::string_view pattern) {
    std::vector<fs::path> files;
    for (const auto& path : glob_paths(tree, pattern)) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) files.push_back(path);
    }
    return files;
}

void copy_root_items(const PairContext& pair) {
    for (const auto& pattern : pair.spec.root_items.value_or(std::vector<std::string>{})) {
        auto matches = root_files(pair.tree, pattern);
        if (matches.empty()) pair.fail("root_items pattern matched nothing: " + pattern);
        // Only the file name is kept, so a match in a subfolder lands at the top of the payload
        // folder. The ignore rule is not applied to these files.
        for (const auto& match : matches) copy_one_file(match, pair.payload_dir / match.filename());
    }
}

void copy_merge_dirs(const PairContext& pair) {
    for (const auto& merge : pair.spec.merge_dirs.value_or(std::vector<MergeDir>{})) {
        fs::path source = (pair.tree / to_path(merge.src)).make_preferred();
        std::error_code ec;
        // A merge source that is absent or not a folder is passed over silently, unlike a missing
        // item or an unmatched root pattern, which fail the build.
        if (fs::is_directory(source, ec))
            copy_tree(source, pair.payload_dir / to_path(merge.dst), pair.spec);
    }
}

void write_mod(const PairContext& pair) {
    if (!pair.spec.mod || pair.spec.mod->empty()) return;
    std::string text = *pair.spec.mod;
    const std::string placeholder = "{ver}";
    // The search resumes after the inserted version. In "tool {ver}" the match is at 5, and with
    // "1.2" it goes on from 8, so a version that itself contains the placeholder cannot make the
    // loop endless.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + pair.version.size()))
        text.replace(at, placeholder.size(), pair.version);
    write_text_file(pair.payload_dir / to_path(pair.spec.bundle + ".mod"), text);
}

// Depth first: a folder's files, then its subfolders, each in plain byte order of their
// UTF-8 names; SKIP_DIRS folders are not entered.
void collect_zip_members(const fs::path& folder, const std::string& prefix,
                         std::vector<ZipMember>& members) {
    std::vector<std::pair<std::string, fs::path>> files, folders;
    for (const auto& entry : sorted_entries(folder)) {
        std::string name = name_of(entry.path());
        std::error_code ec;
        if (fs::is_directory(entry.path(), ec)) {
            // The tree copies already drop such folders, but an item's target or a generated
            // file's path can still create one.
            if (!contains(SKIP_DIRS, name)) folders.emplace_back(name, entry.path());
        } else {
            files.emplace_back(name, entry.path());
        }
    }
    // Each member gets the same attributes whatever the file's mode on disk.
    for (const auto& [name, path] : files)
        members.push_back({prefix + "/" + name, path, ZIP_ATTRIBUTES_FILE_0644});
    // Folders get no member of their own, so an empty one leaves no trace in the zip.
    for (const auto& [name, path] : folders)
        collect_zip_members(path, prefix + "/" + name, members);
}

void write_addon_zip(const PairContext& pair) {
    if (!pair.spec.zip.value_or(false)) return;
    // The version comes from a file in the source tree; it must not steer the zip elsewhere.
    std::string zip_name = pair.spec.bundle + "-blender-" + pair.version + ".zip";
    if (!is_plain_name(zip_name))
        pair.fail("version \"" + pair.version + "\" cannot be part of the file name " + zip_name);
    std::vector<ZipMember> members;
    // Gathers from the bundle folder alone, under the bundle's name as top folder. The zip is
    // written beside that folder, so it cannot pack itself.
    collect_zip_members(pair.bundle_dir, pair.spec.bundle, members);
    write_zip(pair.payload_dir / to_path(zip_name), members);
}

const PayloadSpec& checked_spec(std::string_view key, std::string_view host,
                                const ProductTable& table) {
    const PayloadSpec* spec = products::payload(key, host, table);
    if (!spec) throw BuildError(std::string(key) + " does not target " + std::string(host));
    try {
        // Runs before the earlier payload is deleted, so a refused spec leaves the last build in
        // place. The error is thrown again with the pair's name in front, its type unchanged.
        validate_spec(*spec);
    } catch (const InvalidRequest& error) {
        throw InvalidRequest(std::string(key) + "/" + std::string(host) + ": " + error.what());
    }
    return *spec;
}

}  // namespace

namespace detail {

// Works on a bare name, not a path, so an entry in the spec's `exclude` applies at every depth.
// Extensions are looked up with their dot.
bool is_ignored(std::string_view name, const PayloadSpec& spec) {
    return contains(SKIP_DIRS, name) || contains(SKIP_NAMES, name) ||
           contains(spec.exclude.value_or(std::vector<std::string>{}), name) ||
           contains(SKIP_EXT, extension_of(name));
}

}  // namespace detail

fs::path default_dist() {
    return default_layout().dist();
}

fs::path build_payload(std::string_view key, std::string_view host, std::string_view version,
                       const fs::path& dist, const fs::path& repos_root,
                       const ProductTable& table) {
    const PayloadSpec& spec = checked_spec(key, host, table);
    fs::path dist_dir = fs::absolute(dist.empty() ? default_dist() : dist);
    fs::path payload_dir = dist_dir / to_path(key) / to_path(host);
    PairContext pair{std::string(key),
                     std::string(host),
                     std::string(version),
                     spec,
                     repo_root(key, repos_root, table),
                     payload_dir,
                     payload_dir / to_path(spec.bundle)};
    // Rebuilding deletes the payload folder, and source trees are read-only inputs.
    if (overlaps(pair.payload_dir, pair.tree))
        pair.fail("the payload folder " + path_string(payload_dir) + " overlaps the source tree " +
                  path_string(pair.tree));

    // Nothing on disk has changed up to here; from this point a failure leaves the folder
    // incomplete.
    remove_previous_payload(payload_dir);
    // Also creates the payload folder as its parent, which the steps writing beside the bundle
    // rely on.
    create_folders(pair.bundle_dir);
    for (const auto& item : spec.items) copy_item(pair, item);
    write_generated(pair);
    copy_root_items(pair);
    copy_merge_dirs(pair);
    write_mod(pair);
    write_addon_zip(pair);
    return payload_dir;
}

BuiltProduct build_product(std::string_view key, const fs::path& dist, const fs::path& repos_root,
                           const ProductTable& table) {
    // The version is read once, so all hosts of the product carry the same one.
    BuiltProduct built{std::string(key), version_of(key, repos_root, table), {}};
    for (const auto& host : DCCS) {
        // An unsupported host is skipped here, since build_payload would throw for it.
        if (!supports(key, host, table)) continue;
        built.hosts.emplace_back(host,
                                 build_payload(key, host, built.version, dist, repos_root, table));
    }
    return built;
}

BuildResult build_all(const fs::path& dist, const std::vector<std::string>& keys,
                      const fs::path& repos_root, const ProductTable& table) {
    for (const auto& key : keys)
        if (!table.find(key))
            throw InvalidRequest("unknown product key: " + key +
                                 " (defined: " + join(all_keys(table), ", ") + ")");
    std::vector<std::string> order =
        keys.empty() ? products::available(repos_root, true, table) : keys;
    BuildResult result{fs::absolute(dist.empty() ? default_dist() : dist), {}};
    // Made up front, so the folder exists even when there is no product to build.
    create_folders(result.dist);
    std::set<std::string> done;
    // A repeated key is built once, at its first place: "b, a, b" builds b, then a. The set only
    // detects repeats; the order comes from the list.
    for (const auto& key : order)
        if (done.insert(key).second)
            result.products.push_back(build_product(key, result.dist, repos_root, table));
    return result;
}

std::vector<std::string> parse_product_list(std::string_view text) {
    return split_list(text);
}

}  // namespace tilvo
