/*
 * Decides whether a verified catalog is still acceptable, by comparing its expiry with a clock and
 * its serial with the highest one recorded here for the same base and key. accept_fresh and
 * check_fresh follow the same path: read both members, refuse an expired catalog, read the state
 * file, find the record and refuse a lower serial. Only accept_fresh holds the manifest lock and
 * goes on to raise or add the record. A state file that is missing or damaged is replaced in
 * memory by a blank document, so the lookup finds no record and the serial has nothing to be
 * compared with.
 */
#include "catalog_freshness.hpp"

#include <cstdio>

#include "jsonio.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;
namespace chrono = std::chrono;
using Json = nlohmann::ordered_json;

namespace {

// A run of exactly `digits` decimal digits at `at`, or absent.
std::optional<int> _number_at(std::string_view text, std::size_t at, std::size_t digits) {
    if (at + digits > text.size()) return std::nullopt;
    int value = 0;
    // Signs and spaces are refused because each position must be a digit. "07" runs 0, then 0 * 10
    // + 7 = 7.
    for (std::size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::optional<chrono::sys_days> _parse_date(std::string_view text) {
    // The length is tested first, which keeps the fixed positions 4 and 7 inside the text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto year = _number_at(text, 0, 4), month = _number_at(text, 5, 2),
         day = _number_at(text, 8, 2);
    if (!year || !month || !day) return std::nullopt;
    chrono::year_month_day date{chrono::year{*year}, chrono::month(unsigned(*month)),
                                chrono::day(unsigned(*day))};
    // Digits alone do not make a date: "2027-02-30" gets this far and is refused here.
    if (!date.ok()) return std::nullopt;
    return chrono::sys_days(date);
}

std::optional<chrono::seconds> _parse_time_of_day(std::string_view text) {
    // Exactly "HH:MM:SS". "23:59:59" is the last accepted value; "24:00:00" and a leap second
    // "23:59:60" are refused.
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
    auto hours = _number_at(text, 0, 2), minutes = _number_at(text, 3, 2),
         seconds = _number_at(text, 6, 2);
    if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 59)
        return std::nullopt;
    return chrono::hours(*hours) + chrono::minutes(*minutes) + chrono::seconds(*seconds);
}

// Keeps two cases apart: a catalog without the member gives an absent value, while a member in the
// wrong form throws. A `null` counts as present and is refused.
std::optional<std::int64_t> _serial_of(const Json& data) {
    auto found = data.is_object() ? data.find("serial") : data.end();
    if (!data.is_object() || found == data.end()) return std::nullopt;
    // An unsigned value beyond the signed range reads back negative, and is refused with them.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
        return found->get<std::int64_t>();
    throw CatalogError("catalog serial " + found->dump() +
                       " is not a whole number of 0 or more - refusing it");
}

std::optional<chrono::sys_seconds> _expiry_of(const Json& data) {
    auto found = data.is_object() ? data.find("expires") : data.end();
    if (!data.is_object() || found == data.end()) return std::nullopt;
    // The length test is needed because parse_utc also takes a bare date of 10 characters, which
    // is not a valid expiry here.
    std::optional<chrono::sys_seconds> time;
    if (found->is_string() && found->get_ref<const std::string&>().size() == 20)
        time = parse_utc(found->get_ref<const std::string&>());
    if (!time)
        throw CatalogError("catalog expiry " + found->dump() +
                           " is not a UTC time (YYYY-MM-DDTHH:MM:SSZ) - refusing it");
    return time;
}

// The state file as read: its document (a blank one when missing or damaged) and what was
// wrong with it.
struct StateFile {
    // This blank document stays in place unless a file passes all checks, so callers can index
    // "catalogs" without testing how the read went.
    Json document = Json{{"schema", freshness::STATE_SCHEMA}, {"catalogs", Json::array()}};
    bool missing = false;
    std::optional<std::string> damage;
};

// `contains` must come before each index, since indexing a const object by a key it lacks is
// undefined behaviour. A serial too large for the signed type reads back negative and fails the
// last test.
bool _is_record(const Json& entry) {
    return entry.is_object() && entry.contains("base") && entry["base"].is_string() &&
           entry.contains("public_key") && entry["public_key"].is_string() &&
           entry.contains("serial") && entry["serial"].is_number_integer() &&
           entry["serial"].get<std::int64_t>() >= 0;
}

// One malformed record condemns the whole file, so the code that later indexes the records finds
// the three members in each.
std::optional<std::string> _damage_of(const Json& document) {
    if (!document.is_object()) return "not a JSON object";
    auto catalogs = document.find("catalogs");
    if (catalogs == document.end() || !catalogs->is_array()) return "no list of catalogs";
    for (const Json& entry : *catalogs)
        if (!_is_record(entry)) return "a catalog record without base, public_key or serial";
    return std::nullopt;
}

StateFile _read_state(const fs::path& file) {
    StateFile state;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) {
        state.missing = true;
        return state;
    }
    std::optional<Json> document;
    try {
        // A read failure is kept as damage and not thrown, so an unreadable record does not stop
        // an install at this point.
        document = try_parse_json(read_file(file));
    } catch (const std::exception& error) {
        state.damage = error.what();
        return state;
    }
    if (!document)
        state.damage = "not valid JSON";
    else if (auto damage = _damage_of(*document))
        state.damage = damage;
    else
        state.document = std::move(*document);
    return state;
}

// Compares both texts exactly, so callers lower the key's case first. The result points into the
// document: the serial can be raised through it, but adding to the list would invalidate it.
Json* _record_for(Json& document, const std::string& base, const std::string& key) {
    for (Json& entry : document["catalogs"])
        if (entry["base"] == base && entry["public_key"] == key) return &entry;
    return nullptr;
}

void _refuse_expired(const CatalogFreshness& fresh, chrono::sys_seconds now) {
    // The expiry moment itself is already too late: a catalog expiring at 00:00:00 is refused at
    // 00:00:00. One without an expiry passes at whatever time.
    if (fresh.expires && now >= *fresh.expires)
        throw CatalogError("catalog expired on " + utc_date(*fresh.expires) +
                           " - the download service may be stale or replayed");
}

void _refuse_rollback(const CatalogFreshness& fresh, std::int64_t seen) {
    // Called only when a record exists, so dropping the serial cannot be used to get around the
    // comparison.
    if (!fresh.serial)
        throw CatalogError("catalog carries no serial, but serial " + std::to_string(seen) +
                           " was already seen here - refusing a possible rollback");
    // An equal serial passes, so the same catalog can be used again: with 7 seen, 7 is accepted
    // and 6 is refused.
    if (*fresh.serial < seen)
        throw CatalogError("catalog serial " + std::to_string(*fresh.serial) + " is older than " +
                           std::to_string(seen) +
                           " already seen here - refusing a possible rollback");
}

// Said whenever the record is damaged; a missing record only when it is about to be made, since
// most machines simply have none before their first online install.
void _note_state(const StateFile& state, const fs::path& file, const FreshnessCheck& check,
                 bool recording) {
    // Calling an empty std::function would throw, so a caller without a listener leaves here.
    if (!check.on_note) return;
    if (state.damage)
        check.on_note("the record of trusted catalogs " + path_string(file) + " is damaged (" +
                      *state.damage + ") - treated as never seen" +
                      (recording ? "; it is written afresh" : ""));
    else if (state.missing && recording)
        check.on_note("no record of trusted catalogs at " + path_string(file) +
                      " - treated as never seen");
}

}  // namespace

CatalogFreshness freshness_of(const Catalog& cat) {
    return {_serial_of(cat.data()), _expiry_of(cat.data())};
}

std::string utc_text(chrono::sys_seconds time) {
    // Rounds towards the earlier day, so the remainder is never negative, even for times before
    // 1970.
    const chrono::sys_days day = chrono::floor<chrono::days>(time);
    const chrono::hh_mm_ss clock{time - day};
    char text[32];
    std::snprintf(text, sizeof text, "%sT%02d:%02d:%02dZ", utc_date(time).c_str(),
                  int(clock.hours().count()), int(clock.minutes().count()),
                  int(clock.seconds().count()));
    return text;
}

std::string utc_date(chrono::sys_seconds time) {
    const chrono::year_month_day date{chrono::floor<chrono::days>(time)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(date.year()), unsigned(date.month()),
                  unsigned(date.day()));
    return text;
}

std::optional<chrono::sys_seconds> parse_utc(std::string_view text) {
    // substr shortens itself on a short text, and _parse_date then refuses it by its length.
    std::optional<chrono::sys_days> day = _parse_date(text.substr(0, 10));
    if (!day) return std::nullopt;
    if (text.size() == 10) return chrono::sys_seconds(*day);
    // In "2027-01-15T08:30:00Z" the T is at 10, the time fills 11 to 18 and the Z is at 19.
    if (text.size() != 20 || text[10] != 'T' || text[19] != 'Z') return std::nullopt;
    std::optional<chrono::seconds> clock = _parse_time_of_day(text.substr(11, 8));
    if (!clock) return std::nullopt;
    return chrono::sys_seconds(*day) + *clock;
}

void accept_fresh(const Catalog& cat, std::string_view public_key_hex,
                  const FreshnessCheck& check) {
    const CatalogFreshness fresh = freshness_of(cat);
    // Comes before the lock, so an expired catalog is refused without waiting for another
    // installer.
    _refuse_expired(
        fresh, check.now.value_or(chrono::floor<chrono::seconds>(chrono::system_clock::now())));
    const fs::path file = manifest_dir() / to_path(freshness::STATE_NAME);
    // The same key written in upper and lower case must find the same record.
    const std::string key = lower_ascii(public_key_hex);
    // Held until the function returns. Reading, comparing and writing must be one step, or two
    // installers could overwrite a higher serial with a lower one.
    ManifestLock lock(check.lock_wait);
    StateFile state = _read_state(file);
    Json* record = _record_for(state.document, cat.base(), key);
    if (record) _refuse_rollback(fresh, (*record)["serial"].get<std::int64_t>());
    // With 5 recorded, serial 6 is written and another 5 is not. A catalog without a serial leaves
    // no record.
    const bool recording =
        fresh.serial && (!record || *fresh.serial > (*record)["serial"].get<std::int64_t>());
    _note_state(state, file, check, recording);
    if (!recording) return;
    if (record)
        (*record)["serial"] = *fresh.serial;
    else
        state.document["catalogs"].push_back(
            Json{{"base", cat.base()}, {"public_key", key}, {"serial", *fresh.serial}});
    // Writes the whole document back, so the records of other addresses and keys are kept.
    write_file_atomic(file, to_native_line_ends(dump_json(state.document) + "\n"));
}

void check_fresh(const Catalog& cat, std::string_view public_key_hex,
                 std::optional<chrono::sys_seconds> now) {
    const CatalogFreshness fresh = freshness_of(cat);
    _refuse_expired(fresh,
                    now.value_or(chrono::floor<chrono::seconds>(chrono::system_clock::now())));
    const fs::path file = manifest_location().parent_path() / to_path(freshness::STATE_NAME);
    // Without the lock the answer can be outdated by an install running at the same time; nothing
    // is written on the strength of it. Damage is not reported from here.
    StateFile state = _read_state(file);
    Json* record = _record_for(state.document, cat.base(), lower_ascii(public_key_hex));
    if (record) _refuse_rollback(fresh, (*record)["serial"].get<std::int64_t>());
}

}  // namespace tilvo
