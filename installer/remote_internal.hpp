// The download module's helpers that its tests reach; nothing outside remote.cpp calls them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tilvo::detail {

// The most a download without a signed size may be, and why.
struct DownloadCap {
    enum class Reason { bound, free_space };
    std::uint64_t bytes = 0;
    Reason reason = Reason::bound;
    std::optional<std::uint64_t> free_bytes;  // the free space it was worked out from
    // Why the cap is what it is, for a message about a download into `destination`.
    std::string describe(const std::filesystem::path& destination) const;
};

// `bound`, or the free space less FREE_SPACE_MARGIN when that is less (zero when the free space
// is below the margin); `bound` when the free space is unknown.
DownloadCap unsized_cap(std::optional<std::uint64_t> free_bytes, std::uint64_t bound);

}  // namespace tilvo::detail
