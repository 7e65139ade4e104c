/*
 * These tests follow a catalog from writing and signing, through signature check and parsing, to
 * lookups and a full fetch over HTTP and file URLs. The signature covers the exact bytes of the
 * catalog, so the order matters: bytes are verified first and parsed afterwards, and a bad
 * signature hides any fault in the JSON. Keys derived from fixed seeds and one sample catalog
 * serve all the stages. Most refusals are compared by their full message, so a change of wording
 * in the library has to be repeated here.
 */
#include "catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest.hpp"
#include "ed25519.hpp"
#include "http_test_server.hpp"
#include "jsonio.hpp"
#include "support_fixtures.hpp"
#include "textio.hpp"

namespace tilvo {
namespace {

using Json = nlohmann::ordered_json;
using test_support::TempDir;

// A SHA-256 digest has the 32 bytes an Ed25519 seed needs, and a fixed text gives the same key
// pair on each run. KEY_HEX is derived from SEED and must stay below it, since constants in one
// file are initialised from top to bottom.
const std::string SEED = sha256("catalog test seed");
// Just as well-formed as SEED, so signatures made with it fail because of the key and not because
// of their form.
const std::string OTHER_SEED = sha256("someone else's seed");
const std::string KEY_HEX = to_hex(public_key(SEED));

const std::string INVALID =
    "catalog signature INVALID -- refusing to trust it. The download host may be serving a "
    "tampered or unsigned catalog.";

// Two products (one with a Harmony payload only), absolute and relative URLs, an empty
// entry, and a runtime block with one platform.
Json sample_catalog() {
    return Json::parse(R"({
      "schema": 1,
      "installer_min": "1.0.0",
      "release": "3fa9c21",
      "products": [
        {"key": "alpha", "name": "Alpha Tool", "version": "2.1.0", "needs_admin": false,
         "dccs": {"maya": {"url": "https://cdn.example/a-maya.zip", "sha256": "ab", "size": 2},
                  "blender": {"url": "/payloads/a-blender.zip", "sha256": "cd", "size": 3},
                  "harmony": {}}},
        {"key": "beta", "name": "Beta \u00e9t\u00e9", "version": "0.3.0", "needs_admin": true,
         "dccs": {"harmony": {"url": "payloads/b-harmony.zip", "sha256": "ef", "size": 4}}}
      ],
      "runtimes": {"python39": {"version": "3.9.13",
                                "win": {"url": "runtimes/py.exe", "sha256": "01", "size": 5}}}
    })");
}

// Mirrors the content of the .sig file: Base64 of the signature and one line end. Ed25519 signing
// is deterministic, so this text can be compared byte by byte with what write_signed produced.
std::string signature_text(const std::string& bytes, const std::string& seed = SEED) {
    return base64_encode(sign(bytes, seed)) + "\n";
}

// Turns the expected exception into its message. Other exception types pass through and fail the
// test, and the placeholder stands for no error at all.
std::string catalog_error(const std::function<void()>& action) {
    try {
        action();
    } catch (const CatalogError& error) {
        return error.what();
    }
    return "(no CatalogError)";
}

TEST(CatalogWriter, WritesSortedIndentedUtf8WithoutFinalLineEnd) {
    // The keys arrive out of order and ordered_json keeps that order, so the sorting seen below is
    // the writer's work, at the inner level too. The escaped letter must come out as its two UTF-8
    // bytes.
    Json catalog = Json::parse(R"({"schema": 1, "b": ["x"], "a": {"z": 1, "y": "\u00e9"}})");
    EXPECT_EQ(catalog_bytes(catalog),
              "{\n  \"a\": {\n    \"y\": \"\xc3\xa9\",\n    \"z\": 1\n  },\n  \"b\": [\n    \"x\"\n"
              "  ],\n  \"schema\": 1\n}");
}

TEST(CatalogWriter, WriteSignedLeavesAVerifyingPair) {
    TempDir dir;
    // The folder "release" does not exist beforehand; the call has to create it.
    auto files = write_signed(sample_catalog(), SEED, dir / "release");
    EXPECT_EQ(files.catalog, dir / "release" / "catalog.json");
    EXPECT_EQ(files.signature, dir / "release" / "catalog.json.sig");
    std::string bytes = read_file(files.catalog);
    std::string sig = read_file(files.signature);
    EXPECT_EQ(bytes, catalog_bytes(sample_catalog()));
    EXPECT_EQ(sig, signature_text(bytes));
    // Checks the size of the decoded signature, so the file holds the 64 raw bytes as Base64 and
    // not some other encoding of them.
    EXPECT_EQ(base64_decode(sig)->size(), ED25519_SIGNATURE_SIZE);
    EXPECT_NO_THROW(verify_catalog_bytes(bytes, sig, KEY_HEX));
    // The seed has 10 bytes instead of 32. That is a caller's mistake, hence InvalidRequest and
    // not CatalogError.
    EXPECT_THROW(write_signed(sample_catalog(), "short seed", dir.path()), InvalidRequest);
}

TEST(CatalogVerify, RefusesEveryChangedByteOfTheCatalog) {
    const std::string bytes = catalog_bytes(sample_catalog());
    const std::string sig = signature_text(bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::string tampered = bytes;
        // Flipping the lowest bit changes the byte whatever its value. The assertion stops at the
        // first byte that slips through, to avoid one failure per byte.
        tampered[i] ^= 0x01;
        ASSERT_EQ(catalog_error([&] { verify_catalog_bytes(tampered, sig, KEY_HEX); }), INVALID)
            << "byte " << i;
    }
    // A trailing space means nothing to a JSON parser, yet it breaks the signature, because the
    // bytes are signed and not the parsed data.
    EXPECT_EQ(catalog_error([&] { verify_catalog_bytes(bytes + " ", sig, KEY_HEX); }), INVALID);
}

// A changed character of the signature text is refused unless it leaves the decoded
// signature the same (a trailing line end turned into other white space, or a Base64 bit
// that carries no data).
TEST(CatalogVerify, RefusesEveryChangedByteOfTheSignatureThatChangesIt) {
    const std::string bytes = catalog_bytes(sample_catalog());
    const std::string sig = signature_text(bytes);
    const std::string signature = sign(bytes, SEED);
    std::size_t refused = 0;
    for (std::size_t i = 0; i < sig.size(); ++i) {
        std::string tampered = sig;
        tampered[i] ^= 0x01;
        std::string message =
            catalog_error([&] { verify_catalog_bytes(bytes, tampered, KEY_HEX); });
        // Decoding with extras ignored tells whether the change reached the 64 signature bytes. If
        // it did not, acceptance is right; if it did, one of the two refusals must follow.
        if (base64_decode(tampered, Base64Extras::ignore) == signature) {
            EXPECT_EQ(message, "(no CatalogError)") << "byte " << i;
        } else {
            EXPECT_TRUE(message == INVALID || message == "signature is not valid base64")
                << "byte " << i << ": " << message;
            ++refused;
        }
    }
    // 64 bytes make 88 Base64 characters, and the line end brings sig to 89, so at least 86
    // changes must have been refused. Without the bound, a decoder that ignored nearly everything
    // could pass.
    EXPECT_GE(refused, sig.size() - 3);
}

TEST(CatalogVerify, RefusesSignatureOfAnotherSeed) {
    const std::string bytes = catalog_bytes(sample_catalog());
    EXPECT_EQ(catalog_error(
                  [&] { verify_catalog_bytes(bytes, signature_text(bytes, OTHER_SEED), KEY_HEX); }),
              INVALID);
}

TEST(CatalogVerify, AcceptsSignatureTextLayouts) {
    const std::string bytes = catalog_bytes(sample_catalog());
    const std::string b64 = base64_encode(sign(bytes, SEED));
    // The 88 characters exceed the usual 76-character line of Base64 tools, so such a tool splits
    // them into 76 and 12. White space inside and around the text must not matter.
    const std::vector<std::pair<std::string, std::string>> layouts = {
        {"no line end", b64},
        {"LF", b64 + "\n"},
        {"CR LF", b64 + "\r\n"},
        {"spaces and tabs around", "  \t" + b64 + " \r\n\n"},
        {"wrapped at 76", b64.substr(0, 76) + "\r\n" + b64.substr(76) + "\n"},
    };
    for (const auto& [name, text] : layouts) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(verify_catalog_bytes(bytes, text, KEY_HEX));
    }
}

TEST(CatalogVerify, NamesMalformedSignatureAndKey) {
    const std::string bytes = catalog_bytes(sample_catalog());
    const std::string b64 = base64_encode(sign(bytes, SEED));
    // Dropping one character leaves 87, which is no multiple of four. The next case has the right
    // length but padding in the middle.
    EXPECT_EQ(catalog_error([&] { verify_catalog_bytes(bytes, b64.substr(1), KEY_HEX); }),
              "signature is not valid base64");
    EXPECT_EQ(catalog_error([&] { verify_catalog_bytes(bytes, "QUJD=A==", KEY_HEX); }),
              "signature is not valid base64");
    // Decodes, but to fewer than 64 bytes.
    EXPECT_EQ(catalog_error([&] { verify_catalog_bytes(bytes, "QUJD", KEY_HEX); }), INVALID);
    // An empty key, one of 62 digits, and one of the right length whose last two characters are
    // not hexadecimal. The signature is good in all three, so the key alone is to blame.
    for (std::string key : {std::string(), KEY_HEX.substr(2), KEY_HEX.substr(2) + "zz"}) {
        EXPECT_EQ(catalog_error([&] { verify_catalog_bytes(bytes, b64, key); }),
                  "catalog public key is not 64 hexadecimal digits");
    }
}

TEST(CatalogParse, RefusesWhatIsNotJson) {
    // A text cut off in the middle, an empty one, and one whose string holds the byte 0xff, which
    // cannot occur in UTF-8.
    for (std::string bytes : {std::string("{\"schema\": 1,"), std::string(""),
                              std::string("{\"schema\": 1, \"x\": \"\xff\"}")}) {
        SCOPED_TRACE(bytes);
        std::string message = catalog_error([&] { parse_catalog(bytes, "https://h"); });
        EXPECT_TRUE(message.starts_with("catalog is not valid JSON: ")) << message;
        // The message must go on after the prefix, so the reason is passed along.
        EXPECT_GT(message.size(), std::string("catalog is not valid JSON: ").size());
    }
}

TEST(CatalogParse, RefusesNestingDeeperThanTheBound) {
    auto with_payload = [](std::size_t levels) {
        return R"({"schema": 1, "products": [{"key": "k", "dccs": {"maya": )" +
               std::string(levels, '[') + std::string(levels, ']') + "}}]}";
    };
    // The payload value sits four levels down.
    EXPECT_NO_THROW(parse_catalog(with_payload(MAX_JSON_DEPTH - 4), "https://h"));
    const std::string refused = "catalog is not valid JSON: nested deeper than 64 levels";
    EXPECT_EQ(catalog_error([&] { parse_catalog(with_payload(MAX_JSON_DEPTH - 3), "https://h"); }),
              refused);
    EXPECT_EQ(catalog_error([&] { parse_catalog(with_payload(100000), "https://h"); }), refused);
    // A parser that recursed once per bracket would run out of stack on four million of them, so
    // the bound has to take effect during the descent.
    const std::string deep_at_the_top = std::string(4000000, '[') + std::string(4000000, ']');
    EXPECT_EQ(catalog_error([&] { parse_catalog(deep_at_the_top, "https://h"); }), refused);
}

TEST(CatalogParse, RefusesOtherSchemas) {
    // A string is shown in single quotes with inner quotes escaped, which tells the text '1' from
    // the number 1. A schema that is null, absent, or sought in something other than an object is
    // reported as null in all three cases.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"schema": 999})", "999"},
        {R"({"schema": "1"})", "'1'"},
        {R"({"schema": "it's"})", R"('it\'s')"},
        {R"({"schema": null})", "null"},
        {R"({"products": []})", "null"},
        {R"({"schema": 1.5})", "1.5"},
        {R"([1])", "null"},
    };
    for (const auto& [bytes, found] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(catalog_error([&] { parse_catalog(bytes, "https://h"); }),
                  "catalog schema " + found +
                      " not supported by this installer (needs 1) -- update the installer.");
    }
}

class CatalogLookups : public ::testing::Test {
  protected:
    // GoogleTest makes a new fixture object for each test, so each starts from a freshly parsed
    // catalog. The base ends in two slashes to show that more than one is removed.
    Catalog catalog = parse_catalog(catalog_bytes(sample_catalog()), "https://host/base//");
};

TEST_F(CatalogLookups, KeepsDataAndBase) {
    EXPECT_EQ(catalog.base(), "https://host/base");
    // Compared with the reparsed bytes and not with sample_catalog(), because the writer sorts the
    // keys and ordered_json objects with another key order are not equal.
    EXPECT_EQ(catalog.data(), Json::parse(catalog_bytes(sample_catalog())));
    EXPECT_EQ(catalog.products().size(), 2u);
    EXPECT_EQ(catalog.product("beta")->at("name"), "Beta \u00e9t\u00e9");
    // An unknown key gives a null pointer, so callers must test the result before using it.
    EXPECT_EQ(catalog.product("gamma"), nullptr);
    EXPECT_TRUE(parse_catalog(R"({"schema": 1})", "").products().empty());
    // A products value of the wrong type is treated like a missing one.
    EXPECT_TRUE(parse_catalog(R"({"schema": 1, "products": {}})", "").products().empty());
}

TEST_F(CatalogLookups, PayloadUrlsResolveAgainstTheBase) {
    EXPECT_EQ(catalog.payload("beta", "harmony")->at("url"),
              "https://host/base/payloads/b-harmony.zip");
    // The catalog says "/payloads/a-blender.zip". The leading slash does not lead back to the root
    // of the host, as ordinary URL resolution would have it: the path is appended to the base.
    EXPECT_EQ(catalog.payload("alpha", "blender")->at("url"),
              "https://host/base/payloads/a-blender.zip");
    EXPECT_EQ(catalog.payload("alpha", "maya")->at("url"), "https://cdn.example/a-maya.zip");
    EXPECT_EQ(catalog.payload("beta", "harmony")->at("sha256"), "ef");
    // Lookups hand out copies; the catalog keeps what it read.
    EXPECT_EQ(catalog.data()["products"][1]["dccs"]["harmony"]["url"], "payloads/b-harmony.zip");
}

TEST_F(CatalogLookups, MissingPayloadsAreAbsent) {
    // Three reasons for the same answer: the product lacks the host, the product is unknown, or
    // the entry is there but empty.
    EXPECT_EQ(catalog.payload("beta", "maya"), std::nullopt);
    EXPECT_EQ(catalog.payload("gamma", "harmony"), std::nullopt);
    EXPECT_EQ(catalog.payload("alpha", "harmony"), std::nullopt) << "an empty entry";
}

TEST_F(CatalogLookups, DccsForListsHostsWithPayloadsInAscendingOrder) {
    EXPECT_EQ(catalog.dccs_for("beta"), std::vector<std::string>{"harmony"});
    // The empty harmony entry of alpha is left out, in line with what payload() returns for it.
    EXPECT_EQ(catalog.dccs_for("alpha"), (std::vector<std::string>{"blender", "maya"}));
    EXPECT_TRUE(catalog.dccs_for("gamma").empty());
}

TEST_F(CatalogLookups, RuntimeEntriesCarryTheBlockVersion) {
    auto win = catalog.runtime("python39", "win");
    ASSERT_TRUE(win);
    EXPECT_EQ(win->at("url"), "https://host/base/runtimes/py.exe");
    // The version stands one level up, beside the platforms, and is added to the entry that is
    // handed out. The check on data() further down shows that the stored entry stays as it was.
    EXPECT_EQ(win->at("version"), "3.9.13");
    EXPECT_EQ(win->at("sha256"), "01");
    EXPECT_EQ(catalog.runtime("python39", "mac"), std::nullopt);
    EXPECT_EQ(catalog.runtime("python27", "win"), std::nullopt);
    EXPECT_EQ(catalog.runtime("python39", ""), std::nullopt);
    EXPECT_FALSE(catalog.data()["runtimes"]["python39"]["win"].contains("version"));

    Catalog bare = parse_catalog(R"({"schema": 1})", "https://h");
    EXPECT_EQ(bare.runtime("python39", "win"), std::nullopt);
    Catalog unversioned = parse_catalog(
        R"({"schema": 1, "runtimes": {"python39": {"mac": {"url": "https://x/p.pkg"}}}})", "b");
    // Without a version in the block the field is still present, as an empty string, so callers
    // can read it without a test.
    EXPECT_EQ(unversioned.runtime("python39", "mac")->at("version"), "");
    EXPECT_EQ(unversioned.runtime("python39", "mac")->at("url"), "https://x/p.pkg");
}

// The whole path over the two kinds of download host: a local web server and a folder.
class CatalogFetch : public ::testing::Test {
  protected:
    // Lays out one folder per case. "tampered" and "garbage" carry a signature made for the good
    // bytes, "schema" is properly signed with bad content, "unsigned" lacks the signature file,
    // and each huge folder exceeds one limit by a single byte.
    void SetUp() override {
        write_signed(sample_catalog(), SEED, dir / "good");
        auto bytes = catalog_bytes(sample_catalog());
        test_support::write(dir / "tampered" / "catalog.json", bytes + " ");
        test_support::write(dir / "tampered" / "catalog.json.sig", signature_text(bytes));
        test_support::write(dir / "garbage" / "catalog.json", "{not json");
        test_support::write(dir / "garbage" / "catalog.json.sig", signature_text(bytes));
        test_support::write(dir / "schema" / "catalog.json", R"({"schema": 999})");
        test_support::write(dir / "schema" / "catalog.json.sig",
                            signature_text(R"({"schema": 999})"));
        test_support::write(dir / "unsigned" / "catalog.json", bytes);
        test_support::write(dir / "huge" / "catalog.json",
                            std::string(catalog::MAX_CATALOG_BYTES + 1, ' '));
        test_support::write(dir / "huge" / "catalog.json.sig", signature_text(bytes));
        test_support::write(dir / "huge-sig" / "catalog.json", bytes);
        test_support::write(dir / "huge-sig" / "catalog.json.sig",
                            std::string(catalog::MAX_SIGNATURE_BYTES + 1, 'A'));
    }
    TempDir dir;
};

TEST_F(CatalogFetch, FetchesVerifiesAndParsesOverHttpAndFileUrls) {
    test_support::HttpTestServer server(dir.path());
    // The first base ends in a slash and the second has none, so both spellings are covered along
    // with both kinds of URL. The expected payload URL is built from the base without the slash.
    for (std::string base : {server.url("/good/"), test_support::file_url(dir / "good")}) {
        SCOPED_TRACE(base);
        Catalog catalog = fetch_catalog(base, KEY_HEX);
        EXPECT_EQ(catalog.dccs_for("beta"), std::vector<std::string>{"harmony"});
        std::string root = base.ends_with("/") ? base.substr(0, base.size() - 1) : base;
        EXPECT_EQ(catalog.payload("beta", "harmony")->at("url"), root + "/payloads/b-harmony.zip");
    }
}

TEST_F(CatalogFetch, RefusesBadCatalogsBeforeParsing) {
    test_support::HttpTestServer server(dir.path());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tampered", INVALID},
        {"garbage", INVALID},  // not JSON either, but the signature is checked first
        {"schema",
         "catalog schema 999 not supported by this installer (needs 1) -- update the "
         "installer."},
    };
    for (const auto& [folder, message] : cases) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(catalog_error([&] { fetch_catalog(server.url("/" + folder), KEY_HEX); }),
                  message);
    }
    EXPECT_EQ(
        catalog_error([&] { fetch_catalog(server.url("/good"), to_hex(public_key(OTHER_SEED))); }),
        INVALID);
}

TEST_F(CatalogFetch, NamesTheUrlThatCouldNotBeFetched) {
    test_support::HttpTestServer server(dir.path());
    // The catalog itself is served, so the message has to name the signature's URL, the one that
    // really failed.
    std::string sig_url = server.url("/unsigned/catalog.json.sig");
    std::string message = catalog_error([&] { fetch_catalog(server.url("/unsigned"), KEY_HEX); });
    EXPECT_TRUE(message.starts_with("cannot fetch " + sig_url + ": HTTP 404")) << message;

    // One folder exceeds the limit with the catalog, the other with the signature, so both
    // downloads must be bounded.
    for (const char* folder : {"huge", "huge-sig"}) {
        SCOPED_TRACE(folder);
        message = catalog_error([&] { fetch_catalog(server.url("/") + folder, KEY_HEX); });
        EXPECT_NE(message.find("response larger than"), std::string::npos) << message;
    }

    std::string file_base = test_support::file_url(dir / "absent");
    // The base is passed with a slash, while the expected message has a single one before
    // "catalog.json", so the base is trimmed before the URL is joined.
    message = catalog_error([&] { fetch_catalog(file_base + "/", KEY_HEX); });
    EXPECT_TRUE(message.starts_with("cannot fetch " + file_base + "/catalog.json: ")) << message;
}

}  // namespace
}  // namespace tilvo
