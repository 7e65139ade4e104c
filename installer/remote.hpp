// Online payloads: downloading an archive with its SHA-256 taken on the fly, staging it into a
// payload folder only once its digest matches and no member can land outside, reading the install
// spec it carries, and writing the reproducible payload archive the publisher ships. It never
// fetches or trusts a catalog; digests and URLs come from the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download_progress.hpp"
#include "http.hpp"
#include "products.hpp"

namespace tilvo {

namespace remote {

// Bounds connecting and every wait for more bytes of a payload or runtime download.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{60};
// Bytes read, hashed and written per step of a download.
inline constexpr std::size_t CHUNK = 65536;
// More members than any payload has; an archive with more is refused before anything is written.
inline constexpr std::size_t MAX_ARCHIVE_MEMBERS = 100000;
// A staging folder this old is a leftover whoever made it.
inline constexpr std::chrono::hours STALE_STAGING_AGE{24};
// A download without a signed size stops at this many bytes, or at the free space of its folder
// less FREE_SPACE_MARGIN, whichever is less: a body that never ends must not fill the disk.
inline constexpr std::uint64_t UNSIZED_DOWNLOAD_BOUND = std::uint64_t{4} << 30;
inline constexpr std::uint64_t FREE_SPACE_MARGIN = std::uint64_t{64} << 20;

}  // namespace remote

// How often a download cut off half-way (HttpInterrupted) is tried again, and the pause before
// the first retry, doubled before each further one. A refusal is never retried.
struct DownloadRetry {
    int retries = 3;
    std::chrono::milliseconds first_pause{1000};
};

// What a download may be: the length the signed catalog gives (absent: not known), the
// slowest average rate it may keep, the most it may be when its length is not known, and how
// it is retried after a drop.
struct DownloadLimits {
    std::optional<std::uint64_t> size;
    SlowTransferRule slow{};
    std::uint64_t unsized_bound = remote::UNSIZED_DOWNLOAD_BOUND;
    DownloadRetry retry{};
};

// Staging folder layout: a default staging folder is named `tilvo_payload_<pid>_<random>`, the
// pid being its maker's, so a later run can tell a leftover from a folder in use; the archive
// is downloaded beside the extracted payload folder.
inline constexpr std::string_view STAGING_PREFIX = "tilvo_payload_";
inline constexpr std::string_view STAGED_ARCHIVE_NAME = "_payload.zip";
inline constexpr std::string_view STAGED_PAYLOAD_NAME = "payload";

// Downloads `url` into `<workdir>/_payload.zip`, checks it against `sha256` (either case) and
// extracts it into `<workdir>/payload`, replacing an earlier one; returns that payload folder. An
// empty `workdir` means a new folder `tilvo_payload_*` in the user's temporary area; a missing one
// is created with its parents. The caller owns the staging folder.
// The first default staging folder of a process first removes stale ones (see below).
// Throws PayloadError for a failed download (one that breaks `limits` included), an empty
// `sha256`, a digest mismatch (nothing is extracted then) or an unsafe archive (see
// extract_safely); the zip reader's FileSystemError for a file that matches but is no zip;
// file-system errors while extracting unchanged. On any failure the archive is removed, and so
// is the staging folder when this call created it.
// `watch`, when given, hears how far the download has come (see download_to_file).
std::filesystem::path stage_payload(std::string_view url, std::string_view sha256,
                                    const std::filesystem::path& workdir = {},
                                    std::chrono::seconds timeout = remote::REQUEST_TIMEOUT,
                                    const DownloadLimits& limits = {},
                                    const DownloadWatcher& watch = {});

// Streams `url` into `destination` (created or truncated once the response has succeeded, also
// for an empty body) and returns the lowercase hexadecimal SHA-256 of the bytes written. Memory
// use does not grow with the size. A known `limits.size` bounds the body: a response that
// announces another length fails before any byte is written, one that delivers more fails before
// the excess is written. Without one, the body may not pass `limits.unsized_bound` nor the free
// space of the destination's folder less FREE_SPACE_MARGIN. A transfer cut off half-way is tried
// again as `limits.retry` says, asking for the rest with a range request and starting over when
// the server sends the whole body instead; the digest is always that of the whole file. Throws
// PayloadError "cannot download <url>: <reason>" for any transfer or write failure, a too slow
// transfer (each after its retries), a size that differs and a body past those bounds; a file
// already created is left for the caller to remove. `watch` (its `what` left empty) hears the
// bytes held as they grow, at most once per piece, and once more with `finished` at the end.
std::string download_to_file(std::string_view url, const std::filesystem::path& destination,
                             std::chrono::seconds timeout = remote::REQUEST_TIMEOUT,
                             const DownloadLimits& limits = {}, const DownloadWatcher& watch = {});

// Removes the leftovers of runs that ended without cleaning up: folders in `temp_dir` (empty:
// the user's temporary area) named like a default staging folder and older than
// STALE_STAGING_AGE, or whose maker process no longer runs. Never this process's folders, never
// links; removal failures are ignored. Returns the folders removed.
std::vector<std::filesystem::path> remove_stale_staging(const std::filesystem::path& temp_dir = {});

// Extracts every member of `archive` into `destination` (which must exist and should be a fresh
// folder: members never become links, but links already there are not looked at). Every member
// name is checked before any byte is written; names that could land outside the folder or differ
// between systems are refused: empty, absolute, a drive letter at the start of any step,
// backslashes, ".." steps that climb above the folder at any point, a file naming the folder
// itself, or a step that this system reads as more than a plain name
// (platform::is_special_name: streams and devices on Windows). Throws PayloadError "unsafe path in
// payload zip: '<name>'" for the first such member, and, also before anything is written, for more
// than MAX_ARCHIVE_MEMBERS members or declared sizes that add up to more than the destination's
// free space; FileSystemError from the zip reader (a member whose data runs past its declared size
// included) or the file system.
void extract_safely(const std::filesystem::path& archive, const std::filesystem::path& destination);

// The steps below a destination folder that an archive member's name leads to, "." and empty
// steps dropped and ".." applied, by extract_safely's rules; absent for a name it refuses. A
// name ending in "/" is a folder entry and may lead to the destination itself (no steps).
std::optional<std::vector<std::string>> safe_member_steps(std::string_view name);
// Appends to `out` those steps joined by '/' (a folder entry without its final '/'; nothing for
// the destination itself) and returns true; false, with `out` untouched, for a name
// extract_safely refuses. Never longer than `name`.
bool append_safe_member_name(std::string_view name, std::string& out);

// The install spec at the root of a staged payload folder of the pair (key, host). Throws
// PayloadError "payload for <key>/<host> carries no _install.json" when the file is missing or
// unreadable; InvalidRequest when it is not JSON or not a valid, safe payload spec.
PayloadSpec read_install_spec(const std::filesystem::path& payload_dir, std::string_view key,
                              std::string_view host);

// The bytes of `_install.json` for a spec: two-space indentation, keys sorted, non-ASCII as
// \u escapes, no final line end.
std::string install_spec_text(const PayloadSpec& spec);

// Writes the payload archive of `payload_dir` with `spec` to `target`, replacing it atomically:
// every file below the folder (folders themselves are not members; linked folders are not
// entered), each folder's files in ascending name order before its subfolders, the install spec
// last; deflated, dated 1980-01-01 00:00:00, permission bits 0644, so the same folder and spec
// give the same bytes. A file `_install.json` at the folder's root is replaced by the spec's.
// Throws FileSystemError naming the path when the folder cannot be read or the archive written.
void write_payload_archive(const std::filesystem::path& payload_dir, const PayloadSpec& spec,
                           const std::filesystem::path& target);

}  // namespace tilvo
