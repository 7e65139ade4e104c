// Publishing: from clean product trees to a signed release folder, versioned launcher packages,
// rewritten download pages and an upload with the catalog last. Owns the sequence, the release
// folder's content, the packages and the upload; the archive and catalog formats are remote's
// and catalog's, the release id stamp's, the gate release_gate's, freezing freeze's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_settings.hpp"
#include "catalog.hpp"
#include "codesign.hpp"
#include "freeze.hpp"
#include "release_gate.hpp"
#include "release_layout.hpp"

namespace tilvo {

inline constexpr std::string_view DEFAULT_BUCKET = "tilvo-dl";

// Stable launcher download names; each also travels under its versioned name.
inline constexpr std::string_view STABLE_EXE = "Tilvo-Tools-Installer.exe";
inline constexpr std::string_view STABLE_WIN_ZIP = "Tilvo-Tools-Installer-win.zip";
inline constexpr std::string_view STABLE_MAC_ZIP = "Tilvo-Tools-Installer-macOS.zip";
inline constexpr std::string_view STABLE_NAMES[] = {STABLE_EXE, STABLE_WIN_ZIP, STABLE_MAC_ZIP};
// The offline launcher, for studios that install without the catalog; no download page links it.
inline constexpr std::string_view STABLE_OFFLINE_EXE = "Tilvo-Tools-Installer-Offline.exe";

// What a versioned name adds before its extension: "-<version>-<release id>".
inline constexpr std::string_view _VERSIONED_SUFFIX = R"(-[0-9][\w.]*-[0-9a-f]{7})";

inline constexpr std::string_view CACHE_IMMUTABLE = "public, max-age=31536000, immutable";
inline constexpr std::string_view CACHE_REVALIDATE = "public, max-age=0, must-revalidate";

// Runtime installers mirrored by hand into release/runtimes/, in ascending file-name order.
struct RuntimeFile {
    std::string_view file;
    std::string_view runtime;
    std::string_view platform;
    std::string_view version;
};
inline constexpr RuntimeFile RUNTIME_FILES[] = {
    {"python-3.9.13-amd64.exe", "python39", "win", "3.9.13"},
    {"python-3.9.13-macos11.pkg", "python39", "mac", "3.9.13"},
};

// Folders never entered when a package is assembled, at any depth.
inline const std::vector<std::string> PACKAGE_SKIPPED_FOLDERS = {
    "tests", "_keys", "_work", "__pycache__", "dist", ".git", "release", "out"};

// One object to upload: its key in the bucket and the file it comes from (relative paths are
// relative to the layout's repos_root).
struct Upload {
    std::string key;
    std::filesystem::path file;
};

// Builds the payloads into dist/ unless `do_build` is false (printing that it does), writes one
// content-addressed archive per payload folder found and returns the catalog map (schema,
// installer_min, products, and runtimes when there are any) without `release`. Throws
// ReleaseStop for a product version that cannot be part of a file name, and what the build and
// the archive writer throw.
nlohmann::ordered_json build_catalog(bool do_build, const ReleaseLayout& layout, std::ostream& out);

// The runtimes block from the installers present in release/runtimes/ (empty when none).
// Throws FileSystemError when one cannot be read.
nlohmann::ordered_json build_runtimes(const ReleaseLayout& layout, std::ostream& out);

// Writes the generated release module for `release` over any earlier one and returns its
// path. Throws InvalidRequest for a text that is not a release id, FileSystemError.
std::filesystem::path stamp_launcher(std::string_view release, const ReleaseLayout& layout);

// Uploads in the safe order (everything but the catalog and its signature, then those two) with
// `npx wrangler r2 object put`, run in `working_dir`; prints each command first and the tool's
// output as it comes. Returns 0 after the last object, or the failing command's exit status (1
// when it did not start or ran out of time) after the "upload failed" line, with nothing after
// it uploaded; a failure at the signature says that the new catalog is live without it. Returns
// 1 before uploading anything when npx is not on the search path, or when `os` is Windows (where
// npx is a batch file) and the bucket or a file path holds what the command shell would read as
// a command.
int upload(const std::vector<Upload>& uploads, std::string_view bucket,
           const std::filesystem::path& working_dir, std::ostream& out, std::ostream& err,
           Os os = current_os());

// The options of the publishing command; other arguments are ignored.
struct PublishOptions {
    bool build = true;
    bool freeze = true;
    Strictness strict = Strictness::strict;
    std::optional<std::string> bucket;  // present: upload to it
    // `--serial N`: the catalog's serial instead of the one that follows the current catalog's.
    std::optional<std::int64_t> serial;
    // `--expires DATE` (YYYY-MM-DD, or YYYY-MM-DDTHH:MM:SSZ), UTC: instead of 30 days after the
    // publishing day at 00:00.
    std::optional<std::chrono::sys_seconds> expires;
    // The code signing of the Windows launchers (codesign's options over the build settings);
    // absent: they go out unsigned.
    std::optional<CodeSigning> signing;
};
// Throws ReleaseStop when `--serial` or `--expires` has no value or one of another form, and what
// reading the signing options throws (signing_from).
PublishOptions parse_publish_arguments(const std::vector<std::string>& args);

// Everything publishing needs besides its options.
struct PublishSetup {
    FreezeSetup freeze;  // its layout is the one published from
    // The launcher executable the macOS package carries: on macOS the build's launcher, which
    // publishing rebuilds with the release first; it goes in only when it is a macOS program.
    std::filesystem::path mac_launcher;
    // The public key compiled into the launcher, compared with the seed's.
    std::string compiled_key = settings::PUBLIC_KEY_HEX;
    std::string download_host = settings::DOWNLOAD_HOST;
    // The publishing time, which sets the default expiry; empty: the system clock.
    std::optional<std::chrono::sys_seconds> now;
};

// The whole publishing sequence; returns the exit status. Stops by throwing ReleaseStop (gate,
// seed, failed freeze, whatever freezing threw included, a versioned launcher name that
// would get other bytes than it was first published with) or what a step throws; by then
// nothing is signed unless signing passed. Removes what an earlier, killed publication left
// half written first.
int publish(const PublishOptions& options, const PublishSetup& setup, std::ostream& out,
            std::ostream& err);

}  // namespace tilvo
