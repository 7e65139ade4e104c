#include "remote.hpp"
#include "remote_internal.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "deploy.hpp"
#include "digest.hpp"
#include "errors.hpp"
#include "http.hpp"
#include "jsonio.hpp"
#include "platform.hpp"
#include "strings.hpp"
#include "textio.hpp"
#include "zipfile.hpp"

namespace fs = std::filesystem;

namespace tilvo {

static_assert(remote::CHUNK == HTTP_CHUNK,
              "downloads hash exactly the pieces the client hands over");

namespace {

std::string system_message(int err) {
    return std::generic_category().message(err);
}

// ---- download ---------------------------------------------------------------------------

// The download's file, opened only when the first bytes arrive (or at the end for an empty
// body), so a refused request never creates or truncates it.
class DownloadFile {
  public:
    explicit DownloadFile(fs::path path) : path_(std::move(path)) {}
    ~DownloadFile() {
        if (file_) std::fclose(file_);
    }
    DownloadFile(const DownloadFile&) = delete;
    DownloadFile& operator=(const DownloadFile&) = delete;

    void write(std::string_view bytes) {
        open();
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail(errno);
    }

    void finish() {
        open();
        std::FILE* file = std::exchange(file_, nullptr);
        if (std::fclose(file) != 0) fail(errno);
    }

    // Drops what was written: the next write (or `finish`) truncates the file.
    void restart() {
        if (file_) std::fclose(std::exchange(file_, nullptr));
    }

  private:
    void open() {
        if (file_) return;
        file_ = platform::open_file(path_, "wb");
        if (!file_) fail(errno);
    }

    [[noreturn]] void fail(int err) const {
        throw FileSystemError("cannot write " + path_string(path_) + ": " + system_message(err));
    }

    fs::path path_;
    std::FILE* file_ = nullptr;
};

// One download across its tries: the file, the digest of the bytes it holds and their count,
// and the watcher told of them. A try that the server answers from the start drops them.
class DownloadState {
  public:
    DownloadState(fs::path path, std::optional<std::uint64_t> size, const DownloadWatcher& watch)
        : file_(std::move(path)), total_(size), watch_(watch) {}
    ~DownloadState() { tell(true); }
    DownloadState(const DownloadState&) = delete;
    DownloadState& operator=(const DownloadState&) = delete;

    std::uint64_t held() const { return held_; }

    void start(const BodyStart& start) {
        if (!total_) total_ = start.total;
        if (start.offset == held_) return;
        file_.restart();
        digest_ = Digest(DigestAlgorithm::sha256);
        held_ = 0;
        tell(false);
    }

    void add(std::string_view chunk) {
        digest_.update(chunk);
        file_.write(chunk);
        held_ += chunk.size();
        tell(false);
    }

    std::string finish() {
        file_.finish();
        return digest_.finish_hex();
    }

  private:
    void tell(bool finished) const noexcept {
        if (!watch_) return;
        try {
            watch_(DownloadProgress{{}, held_, total_, finished});
        } catch (...) {
            // Showing progress must never be what fails a download.
        }
    }

    DownloadFile file_;
    Digest digest_{DigestAlgorithm::sha256};
    std::uint64_t held_ = 0;
    std::optional<std::uint64_t> total_;
    const DownloadWatcher& watch_;
};

// ---- escape test --------------------------------------------------------------------------

// "C:" at the start of a step would make the step a drive of its own on Windows.
bool starts_with_drive(std::string_view step) {
    return step.size() >= 2 && step[1] == ':' && std::isalpha(static_cast<unsigned char>(step[0]));
}

// What only some systems read as a separator or an end of the name.
bool refused_char(char c) {
    return c == '\\' || c == '\0';
}

// Refused whatever its steps: empty, absolute, or holding a refused character.
bool refused_whole(std::string_view name) {
    return name.empty() || name.front() == '/' ||
           std::any_of(name.begin(), name.end(), refused_char);
}

// A step that could name a drive, a stream or a device on some system.
bool refused_step(std::string_view step) {
    return starts_with_drive(step) || platform::is_special_name(step);
}

}  // namespace

// Absent when the name could land outside the destination on any system, or, for a file, on the
// destination itself.
std::optional<std::vector<std::string>> safe_member_steps(std::string_view name) {
    if (refused_whole(name)) return std::nullopt;
    std::vector<std::string> steps;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = std::min(name.find('/', start), name.size());
        std::string_view step = name.substr(start, end - start);
        start = end + 1;
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            if (steps.empty()) return std::nullopt;
            steps.pop_back();
            continue;
        }
        if (refused_step(step)) return std::nullopt;
        steps.emplace_back(step);
    }
    if (steps.empty() && name.back() != '/') return std::nullopt;
    return steps;
}

// Names our writers make are already normal, so the common case is one pass over the name with
// no steps built; anything else takes the general rules above.
bool append_safe_member_name(std::string_view name, std::string& out) {
    if (name.empty() || name.front() == '/') return false;
    const std::string_view body = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
    bool normal = !body.empty();
    for (std::size_t i = 0, start = 0; normal && i <= body.size(); ++i) {
        if (i < body.size() && body[i] != '/') {
            if (refused_char(body[i])) return false;
            continue;
        }
        const std::string_view step = body.substr(start, i - start);
        start = i + 1;
        normal = !step.empty() && step != "." && step != "..";
        if (normal && refused_step(step)) return false;
    }
    if (normal) {
        out.append(body);
        return true;
    }
    std::optional<std::vector<std::string>> steps = safe_member_steps(name);
    if (!steps) return false;
    out.append(join(*steps, "/"));
    return true;
}

namespace {

struct ExtractTarget {
    fs::path path;
    bool folder = false;
};

std::vector<ExtractTarget> checked_targets(const std::vector<std::string>& names,
                                           const fs::path& destination) {
    std::vector<ExtractTarget> targets;
    for (const std::string& name : names) {
        std::optional<std::vector<std::string>> steps = safe_member_steps(name);
        if (!steps) throw PayloadError("unsafe path in payload zip: " + quoted_literal(name));
        ExtractTarget target{destination, name.back() == '/'};
        for (const std::string& step : *steps) target.path /= to_path(step);
        targets.push_back(std::move(target));
    }
    return targets;
}

// Refuses, before anything is written, an archive in which one member is a file where another
// needs a folder ("a" and "a/b"): extraction would fail half-way with the file system's words.
void refuse_clashes(const std::vector<std::string>& names,
                    const std::vector<ExtractTarget>& targets, const fs::path& destination) {
    std::map<fs::path, std::size_t>
        folders;  // a folder some member needs, and the first such member
    for (std::size_t i = 0; i < targets.size(); ++i) {
        fs::path folder = targets[i].folder ? targets[i].path : targets[i].path.parent_path();
        for (; folder != destination && folder.has_relative_path(); folder = folder.parent_path())
            folders.emplace(folder, i);
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (targets[i].folder) continue;
        auto clash = folders.find(targets[i].path);
        if (clash != folders.end())
            throw PayloadError("payload zip member " + quoted_literal(names[i]) +
                               " is a file where member " + quoted_literal(names[clash->second]) +
                               " needs a folder -- refusing");
    }
}

// ---- staging ------------------------------------------------------------------------------

struct StagingFolder {
    fs::path path;
    bool created = false;  // made by this call, so a failure removes it whole
};

// The maker's pid in a default staging folder's name; absent for any other name.
std::optional<std::int64_t> staging_owner(std::string_view name) {
    return number_after_prefix(name, STAGING_PREFIX);
}

bool older_than(const fs::path& folder, std::chrono::hours age) {
    std::error_code ec;
    auto written = fs::last_write_time(folder, ec);
    return !ec && fs::file_time_type::clock::now() - written > age;
}

bool is_stale_staging(const fs::directory_entry& entry) {
    std::optional<std::int64_t> owner = staging_owner(path_string(entry.path().filename()));
    if (!owner || *owner == platform::current_process_id()) return false;
    std::error_code ec;
    if (!entry.is_directory(ec) || is_link(entry.path())) return false;
    return older_than(entry.path(), remote::STALE_STAGING_AGE) || !platform::process_exists(*owner);
}

fs::path make_temporary_staging() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    fs::path base = fs::temp_directory_path();
    static std::once_flag swept;
    std::call_once(swept, [&] { remove_stale_staging(base); });
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name =
            std::string(STAGING_PREFIX) + std::to_string(platform::current_process_id()) + "_";
        for (int i = 0; i < 8; ++i) name += ALPHABET[pick(random)];
        std::error_code ec;
        const fs::path folder = base / to_path(name);
        if (fs::create_directory(folder, ec)) {
            // Private to this user, like any temporary folder made for one run.
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
            return folder;
        }
        if (ec)
            throw FileSystemError("cannot create a staging folder in " + path_string(base) + ": " +
                                  ec.message());
    }
    throw FileSystemError("cannot create a staging folder in " + path_string(base));
}

StagingFolder open_staging(const fs::path& workdir) {
    if (workdir.empty()) return {make_temporary_staging(), true};
    fs::path folder = fs::absolute(workdir);
    std::error_code ec;
    bool existed = fs::is_directory(folder, ec);
    fs::create_directories(folder, ec);
    if (ec) throw FileSystemError("cannot create " + path_string(folder) + ": " + ec.message());
    return {folder, !existed};
}

bool still_there(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Deflate cannot expand data by more than about 1032 times; a member that says it does holds
// less than it declares.
constexpr std::uint64_t MOST_DEFLATE_EXPANSION = 1100;

// A member that declares more bytes than its data can hold: a cut-off or forged archive.
bool declares_more_than_it_holds(const ZipEntryInfo& member, std::uint64_t archive_bytes) {
    if (member.compressed_size > archive_bytes) return true;
    if (member.compression_method == 0) return member.size > member.compressed_size;
    return member.size / MOST_DEFLATE_EXPANSION > member.compressed_size + 1;
}

// Refuses, before anything is written, an archive with more members than any payload has, a
// member that declares more bytes than it holds, or one that says it expands to more than the
// destination can hold.
void check_archive_size(const ZipReader& reader, const fs::path& archive,
                        const fs::path& destination) {
    const std::size_t members = reader.size();
    if (members > remote::MAX_ARCHIVE_MEMBERS)
        throw PayloadError("payload zip has " + std::to_string(members) + " members, more than " +
                           std::to_string(remote::MAX_ARCHIVE_MEMBERS) + " -- refusing");
    std::error_code size_error;
    const std::uint64_t archive_bytes = fs::file_size(archive, size_error);
    std::uint64_t declared = 0;
    std::optional<ZipEntryInfo> truncated;
    for (std::size_t i = 0; i < members; ++i) {
        const ZipEntryInfo member = reader.info(i);
        if (!truncated && !size_error && declares_more_than_it_holds(member, archive_bytes))
            truncated = member;
        declared = member.size > UINT64_MAX - declared ? UINT64_MAX : declared + member.size;
    }
    std::error_code ec;
    fs::space_info space = fs::space(destination, ec);
    if (!ec && declared > space.available)
        throw PayloadError("payload zip expands to " + std::to_string(declared) +
                           " bytes, more than the " + std::to_string(space.available) +
                           " bytes free in " + path_string(destination) + " -- refusing");
    if (truncated)
        throw PayloadError("payload zip member " + quoted_literal(truncated->name) +
                           " is truncated: it declares " + std::to_string(truncated->size) +
                           " bytes, more than its " + std::to_string(truncated->compressed_size) +
                           " bytes of data can hold -- refusing");
}

void remove_quietly(const fs::path& path) {
    try {
        remove_tree(path);
    } catch (const std::exception&) {
        // A leftover in a temporary folder must not hide the failure that led here.
    }
}

void check_digest(std::string_view url, std::string_view expected, const std::string& got) {
    if (expected.empty())
        throw PayloadError("catalog gave no sha256 for " + std::string(url) + " -- refusing");
    if (got != expected)
        throw PayloadError("sha256 MISMATCH for " + std::string(url) + "\n  expected " +
                           std::string(expected) + "\n  got      " + got +
                           "\nThe download does not match the signed catalog -- aborting.");
}

// Extracts into a fresh `payload` folder; a half-written one is not left behind.
fs::path extract_fresh(const fs::path& archive, const fs::path& staging) {
    fs::path out = staging / to_path(STAGED_PAYLOAD_NAME);
    remove_quietly(out);
    std::error_code ec;
    fs::create_directory(out, ec);
    if (ec) throw FileSystemError("cannot create " + path_string(out) + ": " + ec.message());
    try {
        extract_safely(archive, out);
    } catch (...) {
        remove_quietly(out);
        throw;
    }
    return out;
}

fs::path stage_into(const fs::path& staging, std::string_view url, std::string_view sha256,
                    std::chrono::seconds timeout, const DownloadLimits& limits,
                    const DownloadWatcher& watch) {
    fs::path archive = staging / to_path(STAGED_ARCHIVE_NAME);
    std::string got = download_to_file(url, archive, timeout, limits, watch);
    check_digest(url, lower_ascii(sha256), got);
    fs::path out = extract_fresh(archive, staging);
    std::error_code ignored;
    fs::remove(archive, ignored);
    return out;
}

// ---- archive writer -----------------------------------------------------------------------

// Appends the files of `folder` (ascending name) and then those of its subfolders (ascending
// name, each walked the same way), named by their path below the payload root.
void collect_members(const fs::path& folder, const std::string& prefix,
                     std::vector<ZipMember>& members) {
    std::vector<std::pair<std::string, fs::path>> files;
    std::vector<std::pair<std::string, fs::path>> folders;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = path_string(it->path().filename());
        std::error_code type_ec;
        if (!is_link(it->path()) && it->is_directory(type_ec))
            folders.emplace_back(name, it->path());
        else if (it->is_regular_file(type_ec))
            files.emplace_back(name, it->path());
    }
    if (ec) throw FileSystemError("cannot read " + path_string(folder) + ": " + ec.message());
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (auto& [name, path] : files) {
        // The spec given by the caller is the one that travels, never a stale copy.
        if (prefix.empty() && name == INSTALL_SPEC_NAME) continue;
        members.push_back(ZipMember{prefix + name, path});
    }
    for (auto& [name, path] : folders) collect_members(path, prefix + name + "/", members);
}

// The free space of the folder a download goes to; absent when the system cannot tell.
std::optional<std::uint64_t> free_space_of(const fs::path& destination) {
    std::error_code ec;
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
    fs::space_info space = fs::space(folder, ec);
    if (ec) return std::nullopt;
    return space.available;
}

// Fetches into `state` until the whole body is there, resuming after each interruption while
// retries are left; returns the digest. Throws what the last try threw, an interruption with
// the number of tries added.
std::string fetch_with_retries(std::string_view url, HttpOptions& options,
                               const DownloadRetry& retry, DownloadState& state) {
    std::chrono::milliseconds pause = retry.first_pause;
    for (int tries = 1;; ++tries) {
        // Nothing is left to ask for once the whole length is held: start over instead.
        const bool whole = options.exact_bytes && state.held() >= *options.exact_bytes;
        options.resume_from = whole ? 0 : state.held();
        try {
            fetch_to(
                url, [&state](std::string_view chunk) { state.add(chunk); }, options);
            return state.finish();
        } catch (const HttpInterrupted& error) {
            if (tries > retry.retries) {
                if (tries == 1) throw;
                throw HttpInterrupted(std::string(error.what()) + " (tried " +
                                      std::to_string(tries) + " times)");
            }
        }
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }
}

}  // namespace

std::string download_to_file(std::string_view url, const fs::path& destination,
                             std::chrono::seconds timeout, const DownloadLimits& limits,
                             const DownloadWatcher& watch) {
    const std::string failed = "cannot download " + std::string(url) + ": ";
    HttpOptions options;
    options.timeout = timeout;
    options.exact_bytes = limits.size;
    options.slow = limits.slow;
    std::optional<detail::DownloadCap> cap;
    if (!limits.size) {
        cap = detail::unsized_cap(free_space_of(destination), limits.unsized_bound);
        if (cap->bytes == 0)
            throw PayloadError(failed + cap->describe(destination) + " -- refusing");
        options.max_bytes = static_cast<std::size_t>(cap->bytes);
    }
    DownloadState state(destination, limits.size, watch);
    options.on_start = [&state](const BodyStart& start) { state.start(start); };
    try {
        return fetch_with_retries(url, options, limits.retry, state);
    } catch (const HttpTooLarge& error) {
        if (!cap) throw PayloadError(failed + error.what());
        throw PayloadError(failed + "the catalog gives no size for it, and it is larger than " +
                           std::to_string(cap->bytes) + " bytes, " + cap->describe(destination) +
                           " -- refusing");
    } catch (const HttpError& error) {
        throw PayloadError(failed + error.what());
    } catch (const FileSystemError& error) {
        throw PayloadError(failed + error.what());
    }
}

std::vector<fs::path> remove_stale_staging(const fs::path& temp_dir) {
    std::vector<fs::path> removed;
    std::error_code ec;
    fs::path base = temp_dir.empty() ? fs::temp_directory_path(ec) : temp_dir;
    if (ec) return removed;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_stale_staging(*it)) continue;
        remove_quietly(it->path());
        if (!still_there(it->path())) removed.push_back(it->path());
    }
    return removed;
}

void extract_safely(const fs::path& archive, const fs::path& destination) {
    ZipReader reader(archive);
    check_archive_size(reader, archive, destination);
    std::vector<ExtractTarget> targets = checked_targets(reader.names(), destination);
    refuse_clashes(reader.names(), targets, destination);
    try {
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const ExtractTarget& target = targets[i];
            fs::create_directories(target.folder ? target.path : target.path.parent_path());
            if (!target.folder) reader.extract_to(i, target.path);
        }
    } catch (const ZipTruncatedError& error) {
        throw PayloadError(std::string(error.what()) + " -- refusing");
    }
}

fs::path stage_payload(std::string_view url, std::string_view sha256, const fs::path& workdir,
                       std::chrono::seconds timeout, const DownloadLimits& limits,
                       const DownloadWatcher& watch) {
    StagingFolder staging = open_staging(workdir);
    try {
        return stage_into(staging.path, url, sha256, timeout, limits, watch);
    } catch (...) {
        if (staging.created) {
            remove_quietly(staging.path);
        } else {
            std::error_code ignored;
            fs::remove(staging.path / to_path(STAGED_ARCHIVE_NAME), ignored);
        }
        throw;
    }
}

PayloadSpec read_install_spec(const fs::path& payload_dir, std::string_view key,
                              std::string_view host) {
    std::string bytes;
    try {
        bytes = read_file(payload_dir / to_path(INSTALL_SPEC_NAME));
    } catch (const FileSystemError&) {
        throw PayloadError("payload for " + std::string(key) + "/" + std::string(host) +
                           " carries no " + std::string(INSTALL_SPEC_NAME));
    }
    return spec_from_json(parse_json(bytes));
}

std::string install_spec_text(const PayloadSpec& spec) {
    return dump_json(spec_to_json(spec), JsonStyle{2, NonAscii::escape, KeyOrder::sorted});
}

void write_payload_archive(const fs::path& payload_dir, const PayloadSpec& spec,
                           const fs::path& target) {
    std::error_code ec;
    if (!fs::is_directory(payload_dir, ec))
        throw FileSystemError("payload folder not found: " + path_string(payload_dir));
    std::vector<ZipMember> members;
    collect_members(payload_dir, "", members);
    members.push_back(ZipMember{std::string(INSTALL_SPEC_NAME), install_spec_text(spec)});
    write_zip(target, members);
}

namespace detail {

DownloadCap unsized_cap(std::optional<std::uint64_t> free_bytes, std::uint64_t bound) {
    if (!free_bytes || *free_bytes >= bound + remote::FREE_SPACE_MARGIN)
        return {bound, DownloadCap::Reason::bound, free_bytes};
    const std::uint64_t room =
        *free_bytes > remote::FREE_SPACE_MARGIN ? *free_bytes - remote::FREE_SPACE_MARGIN : 0;
    return {room, DownloadCap::Reason::free_space, free_bytes};
}

std::string DownloadCap::describe(const fs::path& destination) const {
    if (reason == Reason::bound) return "the most accepted without a signed size";
    const std::string folder =
        path_string(destination.has_parent_path() ? destination.parent_path() : fs::path("."));
    return "as only " + std::to_string(free_bytes.value_or(0)) + " bytes are free in " + folder +
           ", of which " + std::to_string(remote::FREE_SPACE_MARGIN) + " are kept free";
}

}  // namespace detail

}  // namespace tilvo
