// Payload deployment and the link-aware removal primitives.
#include "deploy.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "errors.hpp"
#include "file_digests.hpp"
#include "platform.hpp"
#include "stop_points.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PYCACHE_NAME = "__pycache__";
constexpr std::string_view MANUAL_ZIP_SUFFIX = ".zip";

[[noreturn]] void fail(const std::string& what, const fs::path& path, const std::error_code& ec) {
    throw file_system_error(what, path, ec);
}

// True when anything at all stands at the path, a dangling link included.
bool something_at(const fs::path& path) {
    if (is_link(path)) return true;
    std::error_code ec;
    fs::file_type type = fs::symlink_status(path, ec).type();
    return type != fs::file_type::not_found;
}

// The entries of a folder sorted by the code points of their names, so every result that
// depends on the listing is the same on every system. Each entry keeps the type that the
// listing gave, which spares a status call per file.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder) {
    std::vector<std::pair<std::string, fs::directory_entry>> named;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) fail("cannot list", folder, ec);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        named.emplace_back(path_string(it->path().filename()), *it);
    }
    if (ec) fail("cannot list", folder, ec);
    std::sort(named.begin(), named.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::directory_entry> entries;
    entries.reserve(named.size());
    for (auto& entry : named) entries.push_back(std::move(entry.second));
    return entries;
}

// --- Removal -------------------------------------------------------------------------------

// Lists a folder's entries without sorting; false when it cannot be listed.
bool try_list(const fs::path& folder, std::vector<fs::path>& entries) {
    entries.clear();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    return !ec;
}

bool remove_link_once(const fs::path& link) {
    return platform::remove_empty_folder(link) || !platform::delete_file(link);
}

void remove_tree_entries(const fs::path& folder);

// Removes one entry of a folder being removed. On POSIX it is the holding folder's write bit
// that blocks a deletion, on Windows the entry's read-only attribute, so both are lifted
// before the single retry. Both lie inside the tree being removed.
void remove_tree_entry(const fs::path& entry, const fs::path& holder) {
    auto attempt = [&entry]() {
        if (is_link(entry)) return remove_link_once(entry);
        std::error_code ec;
        if (fs::symlink_status(entry, ec).type() == fs::file_type::directory) {
            remove_tree_entries(entry);
            return platform::remove_empty_folder(entry);
        }
        return !platform::delete_file(entry);
    };
    if (attempt()) return;
    platform::make_writable(entry);
    platform::make_writable(holder);
    attempt();  // whatever still resists stays; callers test the path afterwards
}

void remove_tree_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    if (!try_list(folder, entries)) {
        platform::make_writable(folder);
        std::error_code ignored;
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec,
                        fs::perm_options::add, ignored);
        if (!try_list(folder, entries)) return;
    }
    for (const fs::path& entry : entries) remove_tree_entry(entry, folder);
}

void remove_folder_tree(const fs::path& folder) {
    remove_tree_entries(folder);
    if (platform::remove_empty_folder(folder)) return;
    platform::make_writable(folder);
    platform::remove_empty_folder(folder);
}

// --- Copying -------------------------------------------------------------------------------

// Gives a copied folder the source folder's time and permission bits, once it is filled
// (a read-only source folder would otherwise refuse its own content).
void copy_folder_stat(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::file_time_type mtime = fs::last_write_time(from, ec);
    if (!ec) ec = platform::set_modification_time(to, mtime);
    if (ec) fail("cannot set the time of", to, ec);
    fs::perms bits = fs::status(from, ec).permissions();
    if (!ec) fs::permissions(to, bits, fs::perm_options::replace, ec);
    if (ec) fail("cannot set the permissions of", to, ec);
}

// A deployed bundle loses its `__pycache__` folders, so nothing below one counts as written.
bool below_pycache(const fs::path& relative) {
    for (const fs::path& step : relative)
        if (step == to_path(PYCACHE_NAME)) return true;
    return false;
}

// Where a copy reports what it wrote: each destination path to `written`, each file named below
// `dest_root` to `files` with its size and digest, which `digests` takes on a second thread
// while the next files are copied (filled in by record_digests); either may be absent. A bundle's
// `__pycache__` folders are removed after its copy, so with `drops_pycache` their files are not
// listed.
struct CopyLog {
    std::vector<std::string>* written = nullptr;
    std::vector<DeployedFile>* files = nullptr;
    FileDigestQueue* digests = nullptr;
    fs::path dest_root = {};
    bool drops_pycache = false;
};

void copy_logged(const fs::path& from, const fs::path& to, const CopyLog& log) {
    copy_one_file(from, to);
    if (log.files) {
        const fs::path relative = to.lexically_relative(log.dest_root);
        if (!log.drops_pycache || !below_pycache(relative)) {
            log.files->push_back(DeployedFile{generic_path_string(relative), 0, {}});
            log.digests->add(to);
        }
    }
    if (log.written) log.written->push_back(path_string(to.lexically_normal()));
}

// Gives the files listed from `first` on the sizes and digests their queue took, in order.
void record_digests(FileDigestQueue& digests, std::vector<DeployedFile>& files, std::size_t first) {
    std::vector<FileDigest> taken = digests.finish();
    for (std::size_t i = 0; i < taken.size(); ++i) {
        files[first + i].size = taken[i].size;
        files[first + i].sha256 = std::move(taken[i].sha256);
    }
}

// Copies the content of folder `from` into `to`, following links inside the source. Folders
// that already exist in `to` and files not in `from` are left as they are. Each copied file
// goes to `log`.
void copy_folder_content(const fs::path& from, const fs::path& to, const CopyLog& log) {
    for (const fs::directory_entry& entry : sorted_entries(from)) {
        fs::path target = to / entry.path().filename();
        std::error_code ec;
        if (entry.is_directory(ec)) {
            bool created = fs::create_directory(target, ec);
            if (ec) fail("cannot create folder", target, ec);
            copy_folder_content(entry.path(), target, log);
            if (created) copy_folder_stat(entry.path(), target);
        } else {
            copy_logged(entry.path(), target, log);
        }
    }
}

// Replaces whatever stands at `to` with a copy of the folder `from`.
void _copytree(const fs::path& from, const fs::path& to, const CopyLog& log) {
    try {
        remove_tree(to);
    } catch (const FileSystemError&) {
        // The test below decides; the message it gives is the one a user can act on.
    }
    if (something_at(to))
        throw DeployError("cannot replace the previous install at " + path_string(to) +
                          " - something there is in use or write-protected. Close "
                          "Harmony/Blender/Maya (and any Explorer window on that folder) and "
                          "install again.");
    std::error_code ec;
    fs::create_directory(to, ec);
    if (ec) fail("cannot create folder", to, ec);
    copy_folder_content(from, to, log);
    copy_folder_stat(from, to);
}

// Copies the folder `from` into `to`, created when missing, leaving the rest of `to` alone.
void _merge_into(const fs::path& from, const fs::path& to, const CopyLog& log) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) fail("cannot create folder", to, ec);
    copy_folder_content(from, to, log);
}

// Removes every `__pycache__` folder under a deployed bundle, without descending into one.
void _clear_pyc(const fs::path& root) {
    for (const fs::directory_entry& entry : sorted_entries(root)) {
        std::error_code ec;
        // The listing's type answers for files; only folders pay for the link test.
        if (!entry.is_directory(ec) || is_link(entry.path())) continue;
        if (entry.path().filename() == to_path(PYCACHE_NAME))
            remove_tree(entry.path());
        else
            _clear_pyc(entry.path());
    }
}

bool is_loose_file(const fs::directory_entry& entry) {
    std::string name = path_string(entry.path().filename());
    if (name == INSTALL_SPEC_NAME || name.ends_with(MANUAL_ZIP_SUFFIX)) return false;
    std::error_code ec;
    return entry.is_regular_file(ec);
}

// The bytes of every file below a folder, links not followed; unreadable parts count nothing.
std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        if (it->is_symlink(size_ec) || !it->is_regular_file(size_ec)) continue;
        std::uintmax_t size = it->file_size(size_ec);
        if (!size_ec) total += size;
    }
    return total;
}

// A copy that cannot fit would stop halfway with the disk full; refuse it before it starts.
// Checked before the destination is created, so the free space is that of its nearest
// existing folder.
void check_free_space(const fs::path& payload_dir, const fs::path& dest_dir) {
    fs::path existing = fs::absolute(dest_dir);
    while (!something_at(existing) && existing.has_relative_path())
        existing = existing.parent_path();
    std::error_code ec;
    fs::space_info space = fs::space(existing, ec);
    if (ec) return;  // unknown free space: the copy itself reports a full disk
    std::uint64_t needed = folder_bytes(payload_dir);
    if (needed > space.available)
        throw DeployError("the payload needs " + std::to_string(needed) + " bytes, more than the " +
                          std::to_string(space.available) + " bytes free in " +
                          path_string(dest_dir));
}

// The files a copy of `from` into `to` will write: every file below `from`, a folder's entries
// in code-point order of their names, each folder walked where the listing meets it, as
// copy_folder_content walks them. `found` gets each source file and its target.
template <typename Found>
void walk_targets(const fs::path& from, const fs::path& to, const Found& found) {
    for (const fs::directory_entry& entry : sorted_entries(from)) {
        fs::path target = to / entry.path().filename();
        std::error_code ec;
        if (entry.is_directory(ec))
            walk_targets(entry.path(), target, found);
        else
            found(entry.path(), target);
    }
}

void merge_targets(const fs::path& from, const fs::path& to, std::vector<std::string>& targets) {
    walk_targets(from, to, [&targets](const fs::path&, const fs::path& target) {
        targets.push_back(path_string(target.lexically_normal()));
    });
}

// An uninstall removes nothing that it would reach through a link (it could be anybody's
// folder), so nothing is written through one either: what is written must stay removable.
void refuse_links_on_the_way(const fs::path& dest_dir, const std::vector<std::string>& targets) {
    for (const std::string& target : targets) {
        if (std::optional<fs::path> link = link_on_the_way(dest_dir, to_path(target)))
            throw DeployError("cannot install through " + path_string(*link) +
                              ": it is a link to another place, and an uninstall would not "
                              "follow it - replace it with a real folder (or remove it) and "
                              "install again");
    }
}

// --- Staged ranges -------------------------------------------------------------------------

struct StagedRanges {
    std::mutex mutex;
    std::unordered_map<std::string, platform::FileRange> entries;
    // Read without the lock, so that a copy from an ordinary payload never waits for it.
    std::atomic<std::size_t> count{0};
};

StagedRanges& staged_ranges() {
    static StagedRanges table;
    return table;
}

std::string staged_key(const fs::path& path) {
    return path_string(path.lexically_normal());
}

}  // namespace

void register_staged_range(const fs::path& staged, const platform::FileRange& bytes) {
    StagedRanges& table = staged_ranges();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.entries.insert_or_assign(staged_key(staged), bytes);
    table.count = table.entries.size();
}

void drop_staged_ranges(const fs::path& folder) {
    StagedRanges& table = staged_ranges();
    std::string prefix = staged_key(folder / "");
    std::lock_guard<std::mutex> lock(table.mutex);
    std::erase_if(table.entries,
                  [&](const auto& entry) { return entry.first.starts_with(prefix); });
    table.count = table.entries.size();
}

std::optional<platform::FileRange> staged_range(const fs::path& staged) {
    StagedRanges& table = staged_ranges();
    if (table.count == 0) return std::nullopt;
    const std::string key = staged_key(staged);
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.entries.find(key);
    if (found == table.entries.end()) return std::nullopt;
    return found->second;
}

// Copies a file's bytes, permission bits and modification time, following a link at `from`.
// A link standing at `to` is replaced rather than written through, so a file outside the
// destination is never changed; a write-protected file at `to` is overwritten all the same.
// One function for every copy, so that whatever must happen to each copied file happens here.
void copy_one_file(const fs::path& from, const fs::path& to) {
    stop_point("copy:" + path_string(to.filename()));
    const std::optional<platform::FileRange> range = staged_range(from);
    auto copy = [&] {
        return range ? platform::copy_range_replacing(*range, from, to)
                     : platform::copy_file_replacing(from, to);
    };
    std::error_code ec = copy();
    if (ec == std::errc::permission_denied && platform::make_writable(to)) ec = copy();
    if (ec)
        throw FileSystemError("cannot copy " + path_string(from) + " to " + path_string(to) + ": " +
                              ec.message());
}

DeployPlan plan_deploy(const PayloadSpec* spec, const fs::path& payload_dir,
                       const fs::path& dest_dir) {
    if (!spec) throw DeployError("no install spec for this payload");
    validate_spec(*spec);
    if (!is_folder(payload_dir))
        throw DeployError("payload not built: " + path_string(payload_dir) + " (run build)");

    DeployPlan plan{*spec, payload_dir, dest_dir, {}};
    if (is_folder(payload_dir / to_path(spec->bundle)))
        plan.paths.push_back(path_string(dest_dir / to_path(spec->bundle)));
    for (const fs::directory_entry& entry : sorted_entries(payload_dir))
        if (is_loose_file(entry))
            plan.paths.push_back(path_string(dest_dir / entry.path().filename()));
    for (const MergeDir& merge : spec->merge_dirs.value_or(std::vector<MergeDir>{})) {
        fs::path merge_src = payload_dir / to_path(merge.dst);
        if (is_folder(merge_src))
            merge_targets(merge_src, dest_dir / to_path(merge.dst), plan.paths);
    }
    refuse_links_on_the_way(dest_dir, plan.paths);
    check_free_space(payload_dir, dest_dir);
    return plan;
}

std::vector<std::string> carry_out(const DeployPlan& plan, std::vector<DeployedFile>* files) {
    const PayloadSpec& spec = plan.spec;
    std::error_code ec;
    fs::create_directories(plan.dest_dir, ec);
    if (ec) fail("cannot create folder", plan.dest_dir, ec);

    std::vector<std::string> written;
    // Each part's digests are settled before the next part is copied: a merge folder may name
    // the bundle's folder or another merge folder's and write a file again, which must not
    // change under the hashing thread.
    FileDigestQueue digests;
    std::size_t first = files ? files->size() : 0;
    auto settle_digests = [&] {
        if (!files) return;
        record_digests(digests, *files, first);
        first = files->size();
    };
    fs::path bundle_src = plan.payload_dir / to_path(spec.bundle);
    if (is_folder(bundle_src)) {
        fs::path bundle_dest = plan.dest_dir / to_path(spec.bundle);
        _copytree(bundle_src, bundle_dest, CopyLog{nullptr, files, &digests, plan.dest_dir, true});
        _clear_pyc(bundle_dest);
        written.push_back(path_string(bundle_dest));
    }

    const CopyLog log{&written, files, &digests, plan.dest_dir};
    for (const fs::directory_entry& entry : sorted_entries(plan.payload_dir)) {
        if (!is_loose_file(entry)) continue;
        fs::path target = plan.dest_dir / entry.path().filename();
        copy_logged(entry.path(), target, CopyLog{nullptr, files, &digests, plan.dest_dir});
        written.push_back(path_string(target));
    }
    settle_digests();

    for (const MergeDir& merge : spec.merge_dirs.value_or(std::vector<MergeDir>{})) {
        fs::path merge_src = plan.payload_dir / to_path(merge.dst);
        if (is_folder(merge_src)) _merge_into(merge_src, plan.dest_dir / to_path(merge.dst), log);
        settle_digests();
    }
    return written;
}

std::vector<PlannedFile> planned_files(const DeployPlan& plan) {
    std::vector<PlannedFile> out;
    auto found = [&](const fs::path& source, const fs::path& target) {
        const fs::path relative = target.lexically_relative(plan.dest_dir);
        if (!below_pycache(relative)) out.push_back({source, generic_path_string(relative)});
    };
    const fs::path bundle_src = plan.payload_dir / to_path(plan.spec.bundle);
    if (is_folder(bundle_src))
        walk_targets(bundle_src, plan.dest_dir / to_path(plan.spec.bundle), found);
    for (const fs::directory_entry& entry : sorted_entries(plan.payload_dir))
        if (is_loose_file(entry)) found(entry.path(), plan.dest_dir / entry.path().filename());
    for (const MergeDir& merge : plan.spec.merge_dirs.value_or(std::vector<MergeDir>{})) {
        fs::path merge_src = plan.payload_dir / to_path(merge.dst);
        if (is_folder(merge_src))
            walk_targets(merge_src, plan.dest_dir / to_path(merge.dst), found);
    }
    return out;
}

std::vector<PlannedCopy> planned_copies(const DeployPlan& plan) {
    std::vector<PlannedCopy> copies;
    for (PlannedFile& file : planned_files(plan))
        copies.push_back(
            {std::move(file.source), (plan.dest_dir / to_path(file.path)).lexically_normal()});
    return copies;
}

std::vector<std::string> deploy_spec(const PayloadSpec* spec, const fs::path& payload_dir,
                                     const fs::path& dest_dir) {
    return carry_out(plan_deploy(spec, payload_dir, dest_dir));
}

std::vector<std::string> deploy_payload(std::string_view key, std::string_view host,
                                        const fs::path& payload_dir, const fs::path& dest_dir) {
    const PayloadSpec* spec = products::payload(key, host);
    if (!spec) throw DeployError(std::string(key) + " does not target " + std::string(host));
    return deploy_spec(spec, payload_dir, dest_dir);
}

bool is_link(const fs::path& path) noexcept {
    return platform::is_link(path);
}

std::optional<fs::path> link_on_the_way(const fs::path& root, const fs::path& path) {
    std::vector<fs::path> root_steps, path_steps;
    for (const fs::path& step : root.lexically_normal())
        if (!step.empty()) root_steps.push_back(step);
    for (const fs::path& step : path.lexically_normal())
        if (!step.empty()) path_steps.push_back(step);
    if (path_steps.size() <= root_steps.size() ||
        !std::equal(root_steps.begin(), root_steps.end(), path_steps.begin()))
        return std::nullopt;
    fs::path folder = root.lexically_normal();
    for (std::size_t i = root_steps.size(); i + 1 < path_steps.size(); ++i)
        if (is_link(folder /= path_steps[i])) return folder;
    return std::nullopt;
}

void remove_tree(const fs::path& given) {
    // "link/" names the folder behind the link to the system; removal must see the link.
    const fs::path path =
        given.has_filename() || !given.has_relative_path() ? given : given.parent_path();
    if (is_link(path)) {
        if (platform::remove_empty_folder(path)) return;
        if (std::error_code ec = platform::delete_file(path)) fail("cannot remove", path, ec);
        return;
    }
    std::error_code ec;
    fs::file_type type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::not_found) return;
    if (type == fs::file_type::directory) {
        remove_folder_tree(path);
        return;
    }
    platform::make_writable(path);
    if (std::error_code error = platform::delete_file(path)) fail("cannot remove", path, error);
}

}  // namespace tilvo
