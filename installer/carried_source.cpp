/*
 * Serves product payloads out of the archive carried in the executable and clears up the temporary
 * folders this takes. Staging one product and host pair selects its members under `dist`, runs
 * every check that can refuse them, and only then fills a new private folder: stored files become
 * sized placeholders with a registered range of the executable, deflated ones are unpacked. Each
 * staging folder is held in two lists, one in its source and one shared by the whole process under
 * a mutex. Whichever cleanup comes first takes the folder off the process list and removes it, so
 * the others find nothing to do. A separate sweep removes folders left in the temporary folder,
 * judging them by name, owner process and age.
 */
#include "carried_source.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "deploy.hpp"
#include "digest.hpp"
#include "errors.hpp"
#include "platform.hpp"
#include "remote.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DIST_FOLDER = "dist";
// What launchers that unpacked everything at start named their data folder.
constexpr std::string_view UNPACKED_PREFIX = "tilvo_launcher_";
constexpr std::size_t UNPACKED_RANDOM_DIGITS = 12;
// A leftover this old is stale whoever made it.
constexpr std::chrono::hours STALE_AGE{24};

std::string in_dist(std::string_view relative) {
    std::string name(DIST_FOLDER);
    name.append("/").append(relative);
    return name;
}

// Failures vanish here, so a caller that must know whether the path is gone has to look
// afterwards, as remove_stale_carried does.
void remove_quietly(const fs::path& path) noexcept {
    try {
        remove_tree(path);
    } catch (...) {
        // A leftover in the temporary folder must not hide what led here.
    }
}

// ---- This process's staging folders ---------------------------------------------------------

struct LiveStaging {
    // Guards `folders`. It is held only while the list is read or changed, not while files are
    // being removed.
    std::mutex mutex;
    std::vector<fs::path> folders;
};

LiveStaging& live_staging() {
    static LiveStaging live;
    return live;
}

void add_live(const fs::path& folder) {
    LiveStaging& live = live_staging();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.folders.push_back(folder);
}

// Drops the folder's ranges and removes it, once, whoever asks first.
void remove_staging(const fs::path& folder) noexcept {
    LiveStaging& live = live_staging();
    {
        std::lock_guard<std::mutex> lock(live.mutex);
        // The erase is the claim: under the lock the first caller erases one entry and goes on,
        // while a later caller erases none and returns. That lets cleanup, the destructor and
        // discard_carried_staging overlap without removing a folder twice.
        if (std::erase(live.folders, folder) == 0) return;
    }
    try {
        drop_staged_ranges(folder);
    } catch (...) {
        // Only a lookup table; the folder is removed below all the same.
    }
    remove_quietly(folder);
}

// Makes a folder named after this process's pid plus four random bytes in hex. A name that already
// exists is tried again with new random bytes, up to 16 times; another error is thrown at once,
// since a new name would not cure it.
fs::path make_staging_folder(const fs::path& temp_root) {
    const fs::path base = temp_root.empty() ? fs::temp_directory_path() : temp_root;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path folder = base / to_path(std::string(CARRIED_STAGING_PREFIX) +
                                               std::to_string(platform::current_process_id()) +
                                               "_" + to_hex(random_bytes(4)));
        const std::error_code ec = platform::create_private_folder(folder);
        if (!ec) {
            add_live(folder);
            return folder;
        }
        if (ec != std::errc::file_exists)
            throw file_system_error("cannot create a staging folder in", base, ec);
    }
    throw FileSystemError("cannot create a staging folder in " + path_string(base));
}

// ---- Staging one pair -----------------------------------------------------------------------

// Writes the pair's members below `folder`: folders made once each, stored files as
// placeholders whose bytes deployment takes from the executable, the others unpacked.
class PairWriter {
  public:
    // `prefix` is how many leading characters of a member's name to cut. For the pair a/b the
    // folder is "dist/a/b", 8 characters, so the prefix is 9 with the slash, and "dist/a/b/bin/x"
    // becomes "bin/x".
    PairWriter(const CarriedArchive& archive, fs::path folder, std::size_t prefix)
        : archive_(archive), folder_(std::move(folder)), prefix_(prefix) {}

    void write(const CarriedMember& member, const platform::FileRange& packed) {
        const std::string relative(member.name.substr(prefix_));
        if (member.folder) {
            make_folder(relative);
            return;
        }
        // The parent folder is made from the file's own path, so the archive need not list a
        // folder before its files, or at all.
        const std::size_t slash = relative.rfind('/');
        if (slash != std::string::npos) make_folder(relative.substr(0, slash));
        const fs::path target = path_of(relative);
        // A stored file gets its full size now. A deflated one starts empty, is created here for
        // its permission bits, and is filled by unpack.
        if (std::error_code ec =
                platform::create_sized_file(target, member.stored ? member.size : 0, member.mode))
            throw file_system_error("cannot create", target, ec);
        if (member.stored) {
            // An empty stored file is already complete, so it needs no range.
            if (member.size > 0) register_staged_range(target, packed);
            return;
        }
        unpack(member, packed, target);
    }

  private:
    // Splits at '/' and appends each step by itself. For "bin/x" the first pass takes 0 to 3,
    // "bin", and the second 4 to 5, "x"; the start is then 6, past the size, and the loop ends.
    // The min turns "no further slash" into the end of the string.
    fs::path path_of(std::string_view relative) const {
        fs::path path = folder_;
        for (std::size_t start = 0; start <= relative.size();) {
            const std::size_t end = std::min(relative.find('/', start), relative.size());
            path /= to_path(relative.substr(start, end - start));
            start = end + 1;
        }
        return path;
    }

    void make_folder(const std::string& relative) {
        if (relative.empty() || made_.contains(relative)) return;
        std::error_code ec;
        fs::create_directories(path_of(relative), ec);
        if (ec) throw file_system_error("cannot create folder", path_of(relative), ec);
        // create_directories made the parents too, so all are recorded: "a/b/c" enters "a/b/c",
        // "a/b" and "a". The test for `at > 0` keeps `at - 1` from wrapping round.
        for (std::size_t at = relative.size(); at != std::string::npos && at > 0;
             at = relative.rfind('/', at - 1))
            made_.insert(relative.substr(0, at));
    }

    void unpack(const CarriedMember& member, const platform::FileRange& packed,
                const fs::path& target) {
        std::FILE* out = platform::open_file(target, "wb");
        if (!out) throw file_system_error("cannot write", target, errno);
        try {
            archive_.stream(member, packed, [&](std::string_view piece) {
                if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size())
                    throw file_system_error("cannot write", target, errno);
            });
        } catch (...) {
            // Closed before the error travels on, because stage then removes the folder and an
            // open file can block that.
            std::fclose(out);
            throw;
        }
        // Buffered bytes may reach the disk only on closing, so a full disk can first show here.
        if (std::fclose(out) != 0) throw file_system_error("cannot write", target, errno);
    }

    const CarriedArchive& archive_;
    fs::path folder_;
    std::size_t prefix_;
    std::unordered_set<std::string> made_;
};

// Several file members of one name: the last wins, as extraction would have it.
std::vector<bool> last_of_their_names(const std::vector<const CarriedMember*>& members) {
    // Walking from the end meets the last bearer of a name first. Files named a, b, a give false,
    // true, true. Folders stay true, as make_folder skips repeats.
    std::vector<bool> last(members.size(), true);
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = members.size(); i-- > 0;)
        if (!members[i]->folder && !seen.insert(members[i]->name).second) last[i] = false;
    return last;
}

// Everything that can refuse the pair's members, done before anything is written.
std::vector<platform::FileRange> checked_ranges(const CarriedArchive& archive,
                                                const std::vector<const CarriedMember*>& members) {
    // The order runs from the whole archive to the local headers to the deflated data, which is
    // unpacked into a sink that drops it. The result runs parallel to `members`: ranges[i] belongs
    // to members[i].
    archive.verify();
    std::vector<platform::FileRange> ranges = archive.packed_ranges(members);
    for (std::size_t i = 0; i < members.size(); ++i)
        if (!members[i]->stored && !members[i]->folder)
            archive.stream(*members[i], ranges[i], [](std::string_view) {});
    return ranges;
}

// ---- Leftovers ------------------------------------------------------------------------------

// The maker's pid in a carried staging folder's name; absent for any other name.
std::optional<std::int64_t> staging_owner(std::string_view name) {
    return number_after_prefix(name, CARRIED_STAGING_PREFIX);
}

bool is_unpacked_folder_name(std::string_view name) {
    if (!name.starts_with(UNPACKED_PREFIX)) return false;
    name.remove_prefix(UNPACKED_PREFIX.size());
    if (name.size() != UNPACKED_RANDOM_DIGITS) return false;
    // The cast is needed because isxdigit is undefined for negative values, which a plain char
    // outside ASCII can have.
    for (char c : name)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A folder whose time cannot be read counts as not older, so it is kept.
bool older_than(const fs::path& folder, std::chrono::hours age) {
    std::error_code ec;
    auto written = fs::last_write_time(folder, ec);
    return !ec && fs::file_time_type::clock::now() - written > age;
}

bool is_stale(const fs::directory_entry& entry) {
    const std::string name = path_string(entry.path().filename());
    const std::optional<std::int64_t> owner = staging_owner(name);
    if (!owner && !is_unpacked_folder_name(name)) return false;
    // This process's own folders are kept at any age, since a source may still be using them.
    if (owner && *owner == platform::current_process_id()) return false;
    std::error_code ec;
    // is_directory follows links, so a link to a folder must be ruled out separately.
    if (!entry.is_directory(ec) || is_link(entry.path())) return false;
    // Age decides before the pid does: the system may have given a dead maker's pid to another
    // process, which would otherwise keep the leftover for as long as that one runs.
    if (older_than(entry.path(), STALE_AGE)) return true;
    return owner && !platform::process_exists(*owner);
}

}  // namespace

// ---- CarriedSnapshot ------------------------------------------------------------------------

std::string CarriedSnapshot::place() const {
    return path_string(place_);
}

bool CarriedSnapshot::exists() const {
    return archive_->has_folder(DIST_FOLDER);
}

bool CarriedSnapshot::has_folder(std::string_view relative) const {
    return archive_->has_folder(in_dist(relative));
}

std::optional<std::string> CarriedSnapshot::read_file(std::string_view relative) const {
    // The lookup stands outside the try, so a damaged directory still throws; only a member that
    // fails its own checks reads as absent.
    const CarriedMember* member = archive_->find(in_dist(relative));
    if (!member) return std::nullopt;
    try {
        return archive_->read(*member);
    } catch (const CarriedDataError&) {
        return std::nullopt;
    }
}

// ---- CarriedSource --------------------------------------------------------------------------

CarriedSource::CarriedSource(const CarriedArchive& archive, fs::path place, fs::path temp_root,
                             const ProductTable& table)
    : archive_(&archive),
      place_(std::move(place)),
      temp_root_(std::move(temp_root)),
      table_(fs::path(), table),
      snapshot_(archive, place_) {}

CarriedSource::~CarriedSource() {
    cleanup();
}

std::string CarriedSource::version(std::string_view key) const {
    return bundled_version(key, snapshot_);
}

bool CarriedSource::available(std::string_view key, std::string_view /*host*/) const {
    if (snapshot_.has_folder(key)) return true;
    // A key missing from the table is answered here, before repo_root is asked about it.
    if (!table_.table->find(key)) return false;
    return is_folder(repo_root(key, {}, *table_.table));
}

fs::path CarriedSource::stage(std::string_view key, std::string_view host) {
    std::string pair(key);
    pair.append("/").append(host);
    // The joined text must be exactly two steps and come back unchanged. Key "a" with host "b/c"
    // gives three steps and is refused, so neither part can reach outside its own pair.
    const std::optional<std::vector<std::string>> steps = safe_member_steps(pair);
    if (!steps || steps->size() != 2 || join(*steps, "/") != pair)
        throw InvalidRequest("not a product and host: " + pair);
    const std::string folder = in_dist(pair);
    const std::vector<const CarriedMember*> members = archive_->below(folder);
    if (members.empty()) return place_ / to_path(key) / to_path(host);
    const std::vector<platform::FileRange> ranges = checked_ranges(*archive_, members);
    const fs::path staging = make_staging_folder(temp_root_);
    staged_.push_back(staging);
    try {
        PairWriter writer(*archive_, staging, folder.size() + 1);
        const std::vector<bool> last = last_of_their_names(members);
        for (std::size_t i = 0; i < members.size(); ++i)
            if (last[i]) writer.write(*members[i], ranges[i]);
    } catch (...) {
        // The half-filled folder leaves this source's list and the process's before the original
        // error goes on to the caller.
        std::erase(staged_, staging);
        remove_staging(staging);
        throw;
    }
    return staging;
}

void CarriedSource::cleanup() {
    // The exchange empties `staged_` first, so a second call, such as the destructor's after an
    // explicit cleanup, has nothing to go through.
    for (const fs::path& folder : std::exchange(staged_, {})) remove_staging(folder);
}

std::vector<fs::path> remove_stale_carried(const fs::path& temp_dir) {
    std::vector<fs::path> removed;
    std::error_code ec;
    const fs::path base = temp_dir.empty() ? fs::temp_directory_path(ec) : temp_dir;
    if (ec) return removed;
    // An error in opening or advancing ends the loop without throwing, and what was removed so far
    // is still returned.
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_stale(*it)) continue;
        remove_quietly(it->path());
        std::error_code gone;
        // remove_quietly reports nothing, so the entry is looked up again and listed only if it is
        // really gone.
        if (fs::symlink_status(it->path(), gone).type() == fs::file_type::not_found)
            removed.push_back(it->path());
    }
    return removed;
}

void discard_carried_staging() noexcept {
    try {
        std::vector<fs::path> folders;
        {
            LiveStaging& live = live_staging();
            std::lock_guard<std::mutex> lock(live.mutex);
            // Copied under the lock and removed after it is released: remove_staging locks the
            // same mutex, which would deadlock here, and erases from the list being walked.
            folders = live.folders;
        }
        for (const fs::path& folder : folders) remove_staging(folder);
    } catch (...) {
        // Leaving a folder behind is all that can happen; the next start removes it.
    }
}

}  // namespace tilvo
