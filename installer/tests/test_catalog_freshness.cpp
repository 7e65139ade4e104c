/*
 * Checks how an online catalog's serial and expiry decide whether it is accepted, and what is
 * remembered between openings. The parameterised fixture runs its tests with file: URLs and again
 * over a local HTTP server, with the state folder inside a temporary folder. A test signs a
 * catalog into a release folder, opens it through open_source, then compares the refusal text, the
 * collected notes and the record file. The order of publications matters, because an accepted
 * serial becomes the floor for later openings at the same address and key. Plain tests at the end
 * cover the expiry second and UTC texts.
 */
#include "catalog_freshness.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "digest.hpp"
#include "ed25519.hpp"
#include "errors.hpp"
#include "http_test_server.hpp"
#include "jsonio.hpp"
#include "manifest.hpp"
#include "source_choice.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

namespace fs = std::filesystem;
namespace chrono = std::chrono;
using Json = nlohmann::ordered_json;
using test_support::file_url;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write;

// Derived from a fixed text, so runs use the same key pair and need no key file. KEY is computed
// from it and must stay below it, since these constants are initialised in the order they stand.
const std::string SEED = sha256("freshness test seed");
const std::string KEY = to_hex(public_key(SEED));
const std::string OTHER_SEED = sha256("another maker's seed");

// Midnight UTC of the current day: at 2030-05-10T14:20:00Z it gives 2030-05-10T00:00:00Z, so
// EXPIRED becomes 2030-05-09T00:00:00Z.
chrono::sys_seconds today() {
    return chrono::floor<chrono::days>(chrono::system_clock::now());
}
// Expiries relative to the real clock, since the catalogs go through the launcher's own path.
const std::string VALID = utc_text(today() + chrono::days(365));
// At least 24 hours in the past, so a run that crosses midnight cannot turn it into a valid
// expiry.
const std::string EXPIRED = utc_text(today() - chrono::days(1));
// The refusal names the day alone; the first ten characters of "2030-05-09T00:00:00Z" are
// "2030-05-09".
const std::string EXPIRED_REFUSAL = "catalog expired on " + EXPIRED.substr(0, 10) +
                                    " - the download service may be stale or replayed";

// What one publication carries; a member left empty is not written at all.
struct Published {
    // Held as JSON rather than an integer, so that a case can also publish a text, a negative
    // number or a fraction.
    std::optional<Json> serial;
    // Set by default, so that a case about serials, such as {41}, is not refused for its expiry.
    std::optional<Json> expires = Json(VALID);
    std::string seed = SEED;
};

// Both members must be emptied by hand: a default Published still carries an expiry.
Published without_members() {
    return Published{std::nullopt, std::nullopt};
}

// Writes a signed catalog with an empty product list, which is enough to test acceptance. Called
// again for the same folder, it puts another catalog at an address that was already opened.
void publish(const fs::path& dir, const Published& published) {
    Json catalog{{"schema", 1}, {"products", Json::array()}};
    if (published.serial) catalog["serial"] = *published.serial;
    if (published.expires) catalog["expires"] = *published.expires;
    write_signed(catalog, published.seed, dir);
}

// Gives the expected refusal; rollback(41, 42) reads "catalog serial 41 is older than 42 already
// seen here - refusing a possible rollback". A change of that wording in the program has to be
// made here too.
std::string rollback(int offered, int seen) {
    return "catalog serial " + std::to_string(offered) + " is older than " + std::to_string(seen) +
           " already seen here - refusing a possible rollback";
}

enum class Transport { file, http };

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the enum's
// namespace; failure messages then show the transport in words.
void PrintTo(Transport transport, std::ostream* out) {
    *out << (transport == Transport::file ? "file:" : "HTTP on 127.0.0.1");
}

// A machine whose manifest folder is private, and release folders served either as file: URLs
// or by the local HTTP server.
class Freshness : public ::testing::TestWithParam<Transport> {
  protected:
    fs::path state_file() const { return root_ / "state" / std::string(freshness::STATE_NAME); }

    // The server starts at the first HTTP request for an address and is kept until the fixture
    // ends. The address is part of a record's identity, so a second server at another port would
    // make a known release look new.
    std::string base(const std::string& release) {
        if (GetParam() == Transport::file) return file_url(root_ / release);
        if (!server_) server_ = std::make_unique<test_support::HttpTestServer>(root_.path());
        return server_->url("/" + release);
    }

    // Opens the release the way the front ends do; the refusal text, or empty when accepted.
    std::string open(const std::string& release, const std::string& key = KEY) {
        SourceChoice choice;
        choice.kind = SourceKind::online;
        choice.catalog_base = base(release);
        choice.catalog_key = key;
        // Notes add up over the openings of one test; tests that count them rely on that, or clear
        // the list first.
        choice.on_note = [this](const std::string& note) { notes_.push_back(note); };
        try {
            // The opened source is dropped, as only acceptance matters here. An exception other
            // than CatalogError is not turned into text and fails the test.
            open_source(choice);
        } catch (const CatalogError& error) {
            return error.what();
        }
        return "";
    }

    // The serial recorded for the release under the key; absent without a record or file.
    std::optional<std::int64_t> recorded(const std::string& release, const std::string& key = KEY) {
        if (!fs::exists(state_file())) return std::nullopt;
        const Json state = parse_json(read_file(state_file()));
        // Built by the same function that open uses, so the stored address can be compared as
        // plain text.
        std::string address = base(release);
        // The state is const, and indexing a const JSON object needs the key to exist, so call
        // this only when the file has a "catalogs" list.
        for (const Json& entry : state["catalogs"])
            if (entry["base"] == address && entry["public_key"] == key)
                return entry["serial"].get<std::int64_t>();
        return std::nullopt;
    }

    // No value means that there is no file, which differs from an empty one; the comparison in
    // Matrix therefore also notices a file that a refused catalog created.
    std::optional<std::string> state_bytes() const {
        if (!fs::exists(state_file())) return std::nullopt;
        return read_file(state_file());
    }

    // Declared before the members that use its path. Destruction runs the other way round, so the
    // server and the environment setting go first.
    TempDir root_{"tilvo-freshness"};
    ScopedEnv manifest_{std::string(MANIFEST_DIR_ENV), path_string(root_ / "state")};
    std::unique_ptr<test_support::HttpTestServer> server_;
    std::vector<std::string> notes_;
};

struct Step {
    Published catalog;
    std::string refusal;  // empty: accepted
};

// Without a value in recorded, the case must end with no record for its address.
struct MatrixCase {
    std::string name;
    std::vector<Step> steps;  // published over one another at one address, opened in turn
    std::optional<std::int64_t> recorded;
};

TEST_P(Freshness, Matrix) {
    // In the steps, {41} sets the serial and keeps the default expiry and seed, while {3, EXPIRED}
    // sets both members. Serial 0 is a legal number and is refused here as older than 42.
    // 18446744073709551615 is whole too, but exceeds a signed 64-bit integer, the type a recorded
    // serial is read back as. 2099-02-30 has the right shape but names no real day, and 4102444800
    // is a number where a text is wanted.
    const std::vector<MatrixCase> cases = {
        {"a higher serial is accepted and recorded", {{{41}, ""}, {{42}, ""}}, 42},
        {"the same serial is accepted again", {{{42}, ""}, {{42}, ""}}, 42},
        {"a lower serial is refused",
         {{{42}, ""}, {{41}, rollback(41, 42)}, {{0}, rollback(0, 42)}},
         42},
        {"no members are accepted while none with them was seen",
         {{without_members(), ""}, {without_members(), ""}},
         std::nullopt},
        {"no members are refused once a serial was seen",
         {{without_members(), ""},
          {{5}, ""},
          {without_members(),
           "catalog carries no serial, but serial 5 was already seen here - refusing a possible "
           "rollback"}},
         5},
        {"an expired catalog is refused on first sight",
         {{{3, EXPIRED}, EXPIRED_REFUSAL}},
         std::nullopt},
        {"an expired catalog is refused though its serial is higher",
         {{{3}, ""}, {{4, EXPIRED}, EXPIRED_REFUSAL}},
         3},
        {"an expired catalog without a serial is refused",
         {{{std::nullopt, EXPIRED}, EXPIRED_REFUSAL}},
         std::nullopt},
        {"a serial that is no whole number is refused",
         {{{"7"}, "catalog serial \"7\" is not a whole number of 0 or more - refusing it"},
          {{-1}, "catalog serial -1 is not a whole number of 0 or more - refusing it"},
          {{4.5}, "catalog serial 4.5 is not a whole number of 0 or more - refusing it"},
          {{18446744073709551615u},
           "catalog serial 18446744073709551615 is not a whole number of 0 or more - refusing "
           "it"}},
         std::nullopt},
        {"an expiry that is no UTC time is refused",
         {{{1, "2099-02-30T00:00:00Z"},
           "catalog expiry \"2099-02-30T00:00:00Z\" is not a UTC time (YYYY-MM-DDTHH:MM:SSZ) - "
           "refusing it"},
          {{1, "2099-01-01"},
           "catalog expiry \"2099-01-01\" is not a UTC time (YYYY-MM-DDTHH:MM:SSZ) - refusing it"},
          {{1, 4102444800},
           "catalog expiry 4102444800 is not a UTC time (YYYY-MM-DDTHH:MM:SSZ) - refusing it"}},
         std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const MatrixCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // Forgets the serials of the case before; removing a file that is not there is no error.
        fs::remove(state_file());
        const std::string release = "release" + std::to_string(i);
        for (std::size_t s = 0; s < c.steps.size(); ++s) {
            SCOPED_TRACE("step " + std::to_string(s + 1));
            publish(root_ / release, c.steps[s].catalog);
            // Taken between publishing and opening, so that a difference can come only from the
            // opening.
            const std::optional<std::string> before = state_bytes();
            EXPECT_EQ(open(release), c.steps[s].refusal);
            if (!c.steps[s].refusal.empty()) {
                EXPECT_EQ(state_bytes(), before) << "written";
            }
        }
        EXPECT_EQ(recorded(release), c.recorded);
    }
}

TEST_P(Freshness, EachAddressAndKeyHasItsOwnRecordAndOthersAreKept) {
    // Starts from a file with a foreign entry and members that the installer has no use for; the
    // checks at the end expect both to survive several rewrites.
    write(state_file(), R"({"schema": 1, "by": "a later installer", "catalogs": [
        {"base": "https://elsewhere.test", "public_key": "ab", "serial": 900, "kept": true}]})");
    publish(root_ / "a", {42});
    ASSERT_EQ(open("a"), "");
    publish(root_ / "b", {1});
    EXPECT_EQ(open("b"), "");  // another address
    // Serial 1 is below the 42 recorded for this address and passes because the key differs.
    publish(root_ / "a", {1, VALID, OTHER_SEED});
    EXPECT_EQ(open("a", to_hex(public_key(OTHER_SEED))), "");  // another key
    // Back to the first key: the openings between must not have lowered its floor of 42.
    publish(root_ / "a", {41});
    EXPECT_EQ(open("a"), rollback(41, 42));
    // The key is compared as lower-case hex, however it is spelt.
    std::string upper = KEY;
    // The cast matters because toupper is undefined for negative char values.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(open("a", upper), rollback(41, 42));

    EXPECT_EQ(recorded("a"), 42);
    EXPECT_EQ(recorded("b"), 1);
    EXPECT_EQ(recorded("a", to_hex(public_key(OTHER_SEED))), 1);
    const Json state = parse_json(read_file(state_file()));
    EXPECT_EQ(state["by"], "a later installer");
    EXPECT_EQ(state["catalogs"][0]["kept"], true);
    // The foreign entry, "a" and "b" under KEY, and "a" under the other key make four; the refused
    // openings add none.
    EXPECT_EQ(state["catalogs"].size(), 4u);
    // No note is due, since a readable record file existed from the start. The front() call is
    // evaluated only when the check fails, so an empty list does no harm.
    EXPECT_TRUE(notes_.empty()) << notes_.front();
}

TEST_P(Freshness, AMissingRecordIsTreatedAsNeverSeenAndSaid) {
    publish(root_ / "a", without_members());
    EXPECT_EQ(open("a"), "");
    EXPECT_TRUE(notes_.empty()) << "nothing to record, nothing to say";
    publish(root_ / "a", {7});
    EXPECT_EQ(open("a"), "");
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_EQ(notes_[0], "no record of trusted catalogs at " + path_string(state_file()) +
                             " - treated as never seen");
    // By now the file exists, so the same catalog opens without a second note.
    EXPECT_EQ(open("a"), "");
    EXPECT_EQ(notes_.size(), 1u) << notes_.back();
    EXPECT_EQ(recorded("a"), 7);
}

TEST_P(Freshness, ADamagedRecordIsTreatedAsNeverSeenSaidAndWrittenAfresh) {
    // Each damaged content is paired with the reason the note must give. The last one holds the
    // byte 0xff, which cannot occur in UTF-8.
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"{\"catalogs\": [", "not valid JSON"},
        {"[]", "not a JSON object"},
        {"{\"catalogs\": {}}", "no list of catalogs"},
        {"{\"catalogs\": [{\"base\": \"x\", \"public_key\": \"y\", \"serial\": \"42\"}]}",
         "a catalog record without base, public_key or serial"},
        {std::string("{\"catalogs\": [\"\xff\"]}"), "not valid JSON"},  // not UTF-8
    };
    for (const auto& [content, why] : damaged) {
        SCOPED_TRACE(content);
        notes_.clear();
        // Also wipes the serial 3 that the previous round recorded, so each round starts from
        // damage alone.
        write(state_file(), content);
        // Nothing to record: said, and the file is left for someone to look at.
        publish(root_ / "a", without_members());
        EXPECT_EQ(open("a"), "");
        ASSERT_EQ(notes_.size(), 1u);
        EXPECT_EQ(read_file(state_file()), content);
        publish(root_ / "a", {3});
        EXPECT_EQ(open("a"), "");
        ASSERT_EQ(notes_.size(), 2u);
        const std::string prefix =
            "the record of trusted catalogs " + path_string(state_file()) + " is damaged (";
        // The start and the end are checked apart, which leaves room for parser detail after the
        // reason.
        EXPECT_TRUE(notes_[1].starts_with(prefix + why)) << notes_[1];
        EXPECT_TRUE(notes_[1].ends_with(") - treated as never seen; it is written afresh"))
            << notes_[1];
        EXPECT_EQ(recorded("a"), 3);
        // Shows that the rewritten record works as a floor again: 2 is below the 3 just stored.
        publish(root_ / "a", {2});
        EXPECT_EQ(open("a"), rollback(2, 3));
    }
}

// Two installers that record serials at once must not lose one: the record is written only
// under the manifest's lock.
TEST_P(Freshness, RecordsOnlyUnderTheManifestLock) {
    publish(root_ / "a", {5});
    // Worked out before the thread starts, because base may create the server and would otherwise
    // change the fixture from two threads.
    const std::string address = base("a");
    bool busy = false;
    {
        ManifestLock held;
        std::thread other([&] {
            SourceChoice choice;
            choice.kind = SourceKind::online;
            choice.catalog_base = address;
            choice.catalog_key = KEY;
            // A short bound makes the blocked opening give up after about 200 ms.
            choice.lock_wait.bound = std::chrono::milliseconds(200);
            try {
                open_source(choice);
            } catch (const ManifestBusy&) {
                busy = true;
            }
        });
        // Joined while the lock is still held, so the opening cannot slip through after its
        // release; the join also makes reading busy free of a race.
        other.join();
    }
    EXPECT_TRUE(busy);
    EXPECT_FALSE(fs::exists(state_file()));
    // The same catalog passes once the lock is free, so the lock was what stopped it before.
    EXPECT_EQ(open("a"), "");
    EXPECT_EQ(recorded("a"), 5);
}

// The names become part of the test names, where GoogleTest takes letters, digits and underscores;
// the texts of PrintTo would not do.
INSTANTIATE_TEST_SUITE_P(Transports, Freshness, ::testing::Values(Transport::file, Transport::http),
                         [](const auto& info) {
                             return info.param == Transport::file ? "file" : "http";
                         });

// ---- times ---------------------------------------------------------------------------------

TEST(FreshnessTimes, ExpiryHoldsUpToTheSecondBefore) {
    TempDir root{"tilvo-freshness"};
    ScopedEnv manifest{std::string(MANIFEST_DIR_ENV), path_string(root / "state")};
    const Catalog cat = parse_catalog(
        R"({"schema": 1, "serial": 1, "expires": "2027-01-15T00:00:00Z"})", "https://x.test");
    const chrono::sys_seconds expiry = *parse_utc("2027-01-15T00:00:00Z");
    // The clock is passed in, so the boundary is tested to the second: 2027-01-14T23:59:59Z is
    // accepted and 2027-01-15T00:00:00Z is refused. Both use serial 1, which rules out a rollback
    // refusal.
    FreshnessCheck before, at;
    before.now = expiry - chrono::seconds(1);
    at.now = expiry;
    EXPECT_NO_THROW(accept_fresh(cat, KEY, before));
    try {
        accept_fresh(cat, KEY, at);
        ADD_FAILURE() << "accepted at its expiry";
    } catch (const CatalogError& error) {
        EXPECT_STREQ(error.what(),
                     "catalog expired on 2027-01-15 - the download service may be stale or "
                     "replayed");
    }
}

TEST(FreshnessTimes, UtcTextsReadAndWrite) {
    // A bare date reads as midnight and is written back in full. 2028-02-29 exists because 2028 is
    // a leap year.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"2027-01-15T00:00:00Z", "2027-01-15T00:00:00Z"},
        {"2027-01-15", "2027-01-15T00:00:00Z"},
        {"2028-02-29T23:59:59Z", "2028-02-29T23:59:59Z"},
        {"1999-12-31T12:30:05Z", "1999-12-31T12:30:05Z"},
    };
    for (const auto& [text, written] : accepted) {
        SCOPED_TRACE(text);
        std::optional<chrono::sys_seconds> time = parse_utc(text);
        ASSERT_TRUE(time);
        EXPECT_EQ(utc_text(*time), written);
        EXPECT_EQ(utc_date(*time), written.substr(0, 10));
    }
    // Each text breaks one rule: 2027 has no 29 February, there is no month 13, hour 24 or minute
    // 60, the month needs two digits, and the T and the Z are required. An offset, a sign in the
    // year and trailing characters are refused as well.
    for (const std::string text :
         {"", "2027-02-29", "2027-13-01", "2027-1-15", "2027-01-15T24:00:00Z",
          "2027-01-15T00:60:00Z", "2027-01-15 00:00:00Z", "2027-01-15T00:00:00",
          "2027-01-15T00:00:00+01:00", "+027-01-15", "2027-01-15T00:00:00Zjunk"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_utc(text));
    }
}

}  // namespace
}  // namespace tilvo
