/*
 * Compares what the manifest records with what lies on disk and changes none of the files it
 * checks. verify_installs takes the manifest lock and hands each record its filter takes to
 * check_pair. With recorded digests, every destination is checked file by file, and the expected
 * paths gathered on the way then show which files in the pair's folders are unrecorded. Without
 * digests only presence is tested.
 */
#include "verify.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "digest.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view HOST_CACHE = "__pycache__";

// A recorded relative path that stays inside its destination.
bool plain_relative(const fs::path& relative) {
    // has_root_path also refuses a Windows drive-relative path such as `C:x`, which `dest /
    // relative` need not keep under the destination.
    if (relative.empty() || relative.has_root_path()) return false;
    return std::none_of(relative.begin(), relative.end(),
                        [](const fs::path& step) { return step == ".." || step == "."; });
}

// Looks at a link itself, not its target. A path that cannot be examined gives a type other than
// not_found, so check_files lists it as changed, not missing.
fs::file_type type_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type();
}

// The size is compared first because it spares reading the whole file; a file that cannot be read
// counts as different.
bool same_bytes(const fs::path& path, const manifest::FileRecord& file) {
    std::error_code ec;
    if (fs::file_size(path, ec) != file.size || ec) return false;
    try {
        return file_digest_hex(path) == file.sha256;
    } catch (const std::exception&) {
        return false;
    }
}

// The recorded paths that are real folders on disk: the bundle folders the pair owns whole.
std::vector<fs::path> own_folders(const manifest::HostRecord& record) {
    std::vector<fs::path> folders;
    for (const std::string& path : record.path_list())
        if (type_at(to_path(path)) == fs::file_type::directory) folders.push_back(to_path(path));
    return folders;
}

void find_unrecorded(const fs::path& folder, const std::set<fs::path>& expected,
                     std::vector<std::string>& out) {
    std::error_code ec;
    // An error ends the walk quietly, keeping what was found so far.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == to_path(HOST_CACHE)) {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code type_ec;
        // The iterator does not descend into a linked folder, so the link is judged as an entry of
        // its own.
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
        if (!expected.count(it->path().lexically_normal())) out.push_back(path_string(it->path()));
    }
}

void check_files(const fs::path& dest, const manifest::HostRecord& record, PairCheck& check) {
    std::set<fs::path> expected;
    for (const manifest::FileRecord& file : *record.files) {
        const fs::path relative = to_path(file.path);
        if (!file.usable() || !plain_relative(relative)) continue;
        const fs::path path = (dest / relative).lexically_normal();
        // Entered before the file is examined, so a changed file is not listed as unrecorded too.
        expected.insert(path);
        const fs::file_type type = type_at(path);
        if (type == fs::file_type::not_found)
            check.missing.push_back(path_string(path));
        else if (type != fs::file_type::regular || !same_bytes(path, file))
            check.changed.push_back(path_string(path));
    }
    // A record may span several destinations, but `expected` covers one: walking another's folders
    // here would report their recorded files as unrecorded.
    for (const fs::path& folder : own_folders(record))
        if (folder.lexically_normal().parent_path() == dest.lexically_normal())
            find_unrecorded(folder, expected, check.unrecorded);
}

}  // namespace

bool PairFilter::takes(std::string_view key, std::string_view host) const {
    return (keys.empty() || contains(keys, key)) && (hosts.empty() || contains(hosts, host));
}

bool VerifyReport::intact() const {
    return std::all_of(pairs.begin(), pairs.end(), [](const PairCheck& p) { return p.intact(); });
}

PairCheck check_pair(const std::string& key, const std::string& host, const ordered_json& version,
                     const manifest::HostRecord& record) {
    PairCheck check{key, host, version, manifest::host_dests(record)};
    check.digests = record.files.has_value();
    if (!check.digests) {
        for (const std::string& path : record.path_list())
            if (type_at(to_path(path)) == fs::file_type::not_found) check.missing.push_back(path);
        return check;
    }
    for (const std::string& dest : check.dests) check_files(to_path(dest), record, check);
    return check;
}

VerifyReport verify_installs(const PairFilter& filter, const LockWait& wait) {
    ManifestLock lock(wait);
    VerifyReport report;
    // A record whose `unknown` is not a JSON object is passed over.
    for (const auto& [key, entry] : manifest::load_document().installs)
        for (const auto& [host, record] : entry.dccs)
            if (filter.takes(key, host) && record.unknown.is_object())
                report.pairs.push_back(
                    check_pair(key, host, entry.version.value_or(ordered_json("")), record));
    return report;
}

}  // namespace tilvo
