// The archive a frozen launcher carries, read where it lies inside the executable: its directory,
// its members read into memory or streamed out, and the check of its SHA-256. It reads the
// layout our own writer makes (stored or deflated members, no zip64, no encryption) and refuses
// anything else, damaged or hostile, as CarriedDataError before any byte of it is used. Where
// the archive lies is launcher_data's business, what its members mean carried_source's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher_data.hpp"
#include "platform.hpp"

namespace tilvo {

struct CarriedMember {
    // Normalised: its steps joined by '/', without "." or ".." steps. Held by the archive.
    std::string_view name;
    bool folder = false;
    bool stored = true;  // else deflated
    std::uint32_t crc32 = 0;
    std::uint64_t size = 0;         // declared, once unpacked
    std::uint64_t packed_size = 0;  // bytes it takes in the archive
    std::uint64_t header = 0;       // its local header's offset in the archive
    std::uint64_t limit = 0;        // where the next member or the directory begins
    unsigned mode = 0644;           // permission bits
};

class CarriedArchive {
  public:
    // The archive that `trailer` names in `executable`. Reads nothing yet.
    CarriedArchive(std::filesystem::path executable, CarriedTrailer trailer);
    ~CarriedArchive();
    CarriedArchive(const CarriedArchive&) = delete;
    CarriedArchive& operator=(const CarriedArchive&) = delete;

    const std::filesystem::path& executable() const noexcept;

    // The members in archive order, read from the directory on the first call, once (safe from
    // any thread). Throws CarriedDataError, and again on every later call, when the directory is
    // damaged or not our layout, when a member's name could land outside its folder (the rules
    // of extract_safely), or when a member's bytes would lie outside the archive, overlap
    // another's or the directory, or a stored member declares more bytes than it holds.
    const std::vector<CarriedMember>& members() const;
    // The file member of this normalised name (the last, when several have it); null when none.
    // Looks through the members one by one: for the few names a start reads.
    const CarriedMember* find(std::string_view name) const;
    // True when the folder `folder` (no trailing '/') holds a member at any depth.
    bool has_folder(std::string_view folder) const;
    // The members below the folder `folder`, at any depth, in archive order.
    std::vector<const CarriedMember*> below(std::string_view folder) const;

    // Checks the whole archive against the trailer's SHA-256, once: later calls return at once,
    // or throw the first call's CarriedDataError again. Safe from any thread.
    void verify() const;

    // Where the packed bytes of each member lie in the executable, once its local header has
    // been checked against the directory. Throws CarriedDataError for a header that disagrees
    // or bytes that would leave the member's place.
    std::vector<platform::FileRange> packed_ranges(
        const std::vector<const CarriedMember*>& members) const;

    // A member's bytes, whole in memory (for small members), checked against its declared size
    // and CRC-32. Throws CarriedDataError.
    std::string read(const CarriedMember& member) const;
    // Hands a member's bytes to `sink` piece by piece, unpacked: never a byte past its declared
    // size; its size and CRC-32 are checked at the end. `packed` is from packed_ranges. Throws
    // CarriedDataError, and what `sink` throws.
    void stream(const CarriedMember& member, const platform::FileRange& packed,
                const std::function<void(std::string_view)>& sink) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tilvo
