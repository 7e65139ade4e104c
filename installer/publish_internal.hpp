// Publishing's helpers shared by its files (publish.cpp, publish_links.cpp, publish_launchers.cpp)
// and reached by its tests; nothing else calls them.
#pragma once

#include <cstdint>
#include <optional>

#include "codesign.hpp"
#include "publish.hpp"

namespace tilvo::detail {

// The versioned name of a stable name: "-<INSTALLER_VERSION>-<release>" before its last dot.
std::string _versioned(std::string_view stable, std::string_view release);

// True when the file is a macOS program: a Mach-O executable (32 or 64 bit, either byte
// order) or a universal binary, told by its first bytes. False for anything else, a missing
// or unreadable file included.
bool _is_macos_executable(const std::filesystem::path& file);

// The cache policy of an object key.
std::string_view _cache_control(std::string_view key);

// Rewrites every launcher link in `docs/download*.md` that points at `host` to the fresh
// versioned name the upload keys carry, and returns the base names of the pages changed, in
// path order. Nothing is done when no key is a versioned launcher name. Throws
// FileSystemError or TextDecodeError for a page that cannot be read or written.
std::vector<std::string> _point_docs_at(const std::vector<Upload>& uploads,
                                        const std::filesystem::path& docs,
                                        std::string_view host = settings::DOWNLOAD_HOST);

// The serial of a publication of `release`: `option` when given, else the serial of the
// current catalog in the release folder when it is of the same release, else one higher than
// it (1 when there is no catalog or one without a serial). Throws ReleaseStop when the current
// catalog cannot be read or its serial is not a whole number (the maker then names one with
// --serial), and when `option` is lower than the current catalog's serial, which every launcher
// that saw that catalog would refuse.
std::int64_t _release_serial(const std::filesystem::path& current_catalog, std::string_view release,
                             std::optional<std::int64_t> option);

// The Windows launchers in out/ that publishing packages: the thin one (STABLE_EXE), then the
// offline one (STABLE_OFFLINE_EXE), those that exist.
std::vector<std::filesystem::path> _windows_launchers(const ReleaseLayout& layout);

// One "WARNING:" line for each Windows launcher in out/ that does not carry `release` (one an
// earlier freezing left, with --no-freeze or off Windows).
void _check_launcher_releases(const ReleaseLayout& layout, const std::string& release,
                              std::ostream& out);

// The signing of a publication, checked before anything was built: absent members sign nothing.
struct LauncherSigning {
    std::optional<CodeSigning> setup;
    std::optional<SigningTool> tool;
};

// Signs and verifies every Windows launcher in out/, before anything copies or packages it;
// without a certificate it says, in a strict publication, that they go out unsigned. Throws
// ReleaseStop for a signature or a verification that fails.
void _sign_launchers(const ReleaseLayout& layout, const LauncherSigning& signing, Strictness strict,
                     std::ostream& out);

// What a launcher file is apart from its signature, so that a launcher signed again (with
// another time stamp) is the same launcher: for a signed Windows executable the SHA-256 of its
// bytes before the certificate table with the checksum and the table's entry zeroed (the fields
// a signer writes), for any other file its SHA-256. Throws FileSystemError.
std::string _launcher_content_digest(const std::filesystem::path& file);

// The launcher objects in upload order, each under its stable and its versioned name: the thin
// Windows launcher and the Windows package, the offline launcher, the macOS package (made here
// where it can be). Throws ReleaseStop when a versioned name was published before with another
// launcher.
std::vector<Upload> _launcher_uploads(const std::string& release, const PublishSetup& setup,
                                      std::ostream& out);

}  // namespace tilvo::detail
