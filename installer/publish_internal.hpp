// Publishing's helpers shared by its two files (publish.cpp, publish_links.cpp) and reached by
// its tests; nothing else calls them.
#pragma once

#include <cstdint>
#include <optional>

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

}  // namespace tilvo::detail
