// How fresh a verified catalog is: its signed `serial` and `expires`, this machine's record of
// the highest serial trusted per catalog address and public key (a small state file beside the
// install manifest), and the rollback and expiry refusals. Fetching and verifying is catalog's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog.hpp"
#include "manifest.hpp"

namespace tilvo {

namespace freshness {
// Beside the install manifest, written under the manifest's lock.
inline constexpr std::string_view STATE_NAME = "catalog_state.json";
inline constexpr int STATE_SCHEMA = 1;
// How long a publication stays valid when the maker names no expiry.
inline constexpr std::chrono::days DEFAULT_LIFETIME{30};
}  // namespace freshness

// The catalog's two freshness members; each absent when the catalog carries none (a catalog
// published before they existed).
struct CatalogFreshness {
    std::optional<std::int64_t> serial;
    std::optional<std::chrono::sys_seconds> expires;
};

// Reads `serial` (a whole number, 0 or more) and `expires` (UTC, "YYYY-MM-DDTHH:MM:SSZ").
// Throws CatalogError when one is present in another form.
CatalogFreshness freshness_of(const Catalog& cat);

// "2027-01-15T00:00:00Z".
std::string utc_text(std::chrono::sys_seconds time);
// "2027-01-15".
std::string utc_date(std::chrono::sys_seconds time);
// The time of a text in utc_text's form, or of a bare date ("2027-01-15", meaning 00:00 UTC);
// absent for anything else, an impossible date or time included.
std::optional<std::chrono::sys_seconds> parse_utc(std::string_view text);

// When and how to check; every member may be left empty for its default. The record is
// STATE_NAME in manifest_dir().
struct FreshnessCheck {
    std::optional<std::chrono::sys_seconds> now;  // empty: the system clock
    LockWait lock_wait;
    // Told, in one line each, what the person installing should know: a record that was
    // missing or damaged and is treated as never seen.
    std::function<void(const std::string&)> on_note;
};

// Accepts the catalog fetched from `cat.base()` and verified with `public_key_hex`, or refuses
// it with a CatalogError and writes nothing: "catalog expired on <date> - ...", "catalog serial
// <n> is older than <m> already seen here - refusing a possible rollback", or a catalog without
// a serial where one with a serial was already trusted from the same address and key. On
// acceptance a higher serial than the recorded one is recorded, atomically and under the
// manifest's lock. A missing or damaged state file counts as never seen. Throws ManifestBusy or
// FileSystemError when the lock cannot be taken or the record not written.
void accept_fresh(const Catalog& cat, std::string_view public_key_hex,
                  const FreshnessCheck& check = {});

// accept_fresh's refusals without its record: reads the state file (when there is one) without
// the lock and writes nothing, for a caller that only looks at what an install would do.
// Throws CatalogError as accept_fresh does.
void check_fresh(const Catalog& cat, std::string_view public_key_hex,
                 std::optional<std::chrono::sys_seconds> now = std::nullopt);

}  // namespace tilvo
