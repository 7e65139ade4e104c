// Publishing's helpers shared by its two files (publish.cpp, publish_links.cpp) and reached by
// its tests; nothing else calls them.
#pragma once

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

}  // namespace tilvo::detail
