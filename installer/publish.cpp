/*
 * Turns the built payload folders into a signed release, then uploads it or prints the upload
 * commands. publish() drives the run: payload archives and runtime files are hashed into a JSON
 * catalog, a release id is computed from that catalog and the launcher digest, and serial and
 * expiry are added afterwards. The id is stamped into the launcher code before any freezing, and
 * launchers are checked and signed before the catalog is written. The catalog is the shared state:
 * later steps read it to build the upload list and, through that list, the links in the docs.
 * Conditions that forbid a release are raised as ReleaseStop.
 */
#include "publish.hpp"
#include "publish_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <system_error>

#include "build.hpp"
#include "catalog_freshness.hpp"
#include "digest.hpp"
#include "ed25519.hpp"
#include "errors.hpp"
#include "jsonio.hpp"
#include "keygen.hpp"
#include "platform.hpp"
#include "products.hpp"
#include "remote.hpp"
#include "stamp.hpp"
#include "strings.hpp"
#include "textio.hpp"
#include "zipfile.hpp"

namespace tilvo {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Leading characters of the archive's digest that go into its file name. Changed content thereby
// gets a new URL, while the catalog entry carries the whole digest.
constexpr std::size_t HASH_IN_NAME = 12;

// The version goes into a file name in the release folder, so it must be a plain token.
void check_version(std::string_view key, const std::string& version) {
    // The character list leaves out slashes, colons and spaces, so the version cannot add a folder
    // to the path. "1.2.0-rc_1" passes; "", "1/2" and ".5" stop the release.
    if (version.empty() ||
        version.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ.+_-") != std::string::npos ||
        version.starts_with("."))
        throw ReleaseStop(std::string(key) + ": version \"" + version +
                          "\" cannot be part of an archive name -- fix its version line.");
}

// Writes the archive under its temporary name, then renames it after its own digest.
Json archive_entry(std::string_view key, std::string_view host, const std::string& version,
                   const fs::path& folder, const ReleaseLayout& layout, std::ostream& out) {
    // For key "tpf", host "harmony" and version "1.4.0" the stem is "tpf-harmony-1.4.0".
    // is_unrenamed_archive recognises this shape plus ".tmp", so the two must change together.
    const std::string stem = std::string(key) + "-" + std::string(host) + "-" + version;
    const fs::path temp = layout.payloads() / to_path(stem + ".tmp");
    write_payload_archive(folder, *products::payload(key, host), temp);
    // The digest and size are taken from the finished file, before the rename, because the final
    // name is derived from the digest.
    const std::string sha = file_digest_hex(temp);
    const std::uintmax_t size = fs::file_size(temp);
    // A digest starting 0a1b2c3d4e5f gives "tpf-harmony-1.4.0-0a1b2c3d4e5f.zip". Archiving
    // identical bytes again arrives at the same name.
    const std::string name = stem + "-" + sha.substr(0, HASH_IN_NAME) + ".zip";
    fs::rename(temp, layout.payloads() / to_path(name));
    out << "  " << key << " " << host << "  v" << version << "  (" << size / 1024 << " KB)\n";
    return Json{{"url", "payloads/" + name}, {"sha256", sha}, {"size", size}};
}

// Archives a product's built hosts and returns its catalog record. The version is checked inside
// the loop, so a bad version line stops the release only when there is a folder to archive.
std::optional<Json> product_record(const ProductRow& row, const ReleaseLayout& layout,
                                   std::ostream& out) {
    const std::string version = version_of(row.key, layout.repos_root);
    Json dccs = Json::object();
    for (const std::string& host : DCCS) {
        const fs::path folder = layout.dist() / to_path(row.key) / to_path(host);
        std::error_code ec;
        // The second test keeps out a folder for a host the product has no payload for, and guards
        // the dereference of the payload pointer in archive_entry.
        if (!fs::is_directory(folder, ec) || !products::payload(row.key, host)) continue;
        check_version(row.key, version);
        dccs[host] = archive_entry(row.key, host, version, folder, layout, out);
    }
    // A product with no built host yields nothing, and build_catalog then leaves it out of the
    // catalog instead of listing it without payloads.
    if (dccs.empty()) return std::nullopt;
    return Json{{"key", row.key},
                {"name", row.name},
                {"version", version},
                {"needs_admin", row.needs_admin.value_or(false)},
                {"dccs", dccs}};
}

// A payload archive still under its temporary name `<key>-<host>-<version>.tmp`.
bool is_unrenamed_archive(std::string_view name) {
    // The prefix must match a key and host from the product table, so a ".tmp" file of any other
    // origin is left alone.
    if (!name.ends_with(".tmp")) return false;
    for (const ProductRow& row : PRODUCTS.rows)
        for (const std::string& host : DCCS)
            if (name.starts_with(row.key + "-" + host + "-")) return true;
    return false;
}

// What a publication killed in mid-write left in the folders publishing writes: the writers'
// temporaries (`<name>.tmp-<n>...`, only those whose process is gone) and archives that never
// got their content-addressed name. Nothing else is touched.
void remove_leftovers(const ReleaseLayout& layout) {
    for (const fs::path& folder :
         {layout.payloads(), layout.release(), layout.launchers(), layout.out()})
        remove_stale_temporaries_in(folder);
    // The code and docs folders hold more than publishing output, so the cleanup there is narrowed
    // to temporaries of the release module and of the download pages.
    remove_stale_temporaries(layout.code_dir() / to_path(RELEASE_MODULE));
    remove_stale_temporaries_in(layout.docs(), [](std::string_view target) {
        return target.starts_with("download") && target.ends_with(".md");
    });
    // A payloads folder that does not exist yet sets `ec`, which ends the loop before its first
    // turn instead of throwing.
    std::error_code ec;
    for (fs::directory_iterator it(layout.payloads(), ec), end; !ec && it != end;
         it.increment(ec)) {
        // A separate error code, so that an entry whose type cannot be read is skipped without
        // ending the walk through `ec`.
        std::error_code type_ec;
        if (is_unrenamed_archive(path_string(it->path().filename())) &&
            it->is_regular_file(type_ec))
            (void)platform::delete_file(it->path());
    }
}

// Freezing both windowed launchers, with whatever it throws turned into the stop that says
// nothing was published.
void freeze_for_release(Strictness strict, const FreezeSetup& setup, std::ostream& out,
                        std::ostream& err) {
    constexpr std::string_view FAILED = "freeze failed -- nothing published";
    for (LauncherScope scope : {LauncherScope::thin, LauncherScope::offline}) {
        // Starts as a failure, so only a freeze that returns 0 lets the loop go on.
        int result = 1;
        try {
            result = freeze::run(LauncherWindow::windowed, scope, strict, setup, out, err);
        } catch (const ReleaseStop& stop) {
            // The stop's own text is kept as it stands, with the verdict on a second line; other
            // exceptions go through describe_error first.
            throw ReleaseStop(std::string(stop.what()) + "\n" + std::string(FAILED));
        } catch (const std::exception& error) {
            throw ReleaseStop(describe_error(error) + "\n" + std::string(FAILED));
        }
        // Stands outside the try block, since a stop thrown inside it would be caught above and
        // carry the verdict twice.
        if (result != 0) throw ReleaseStop(std::string(FAILED));
    }
}

// Counts product and host pairs: one product with two hosts and another with one give 3. Runtimes
// are not included.
std::size_t payload_count(const Json& catalog) {
    std::size_t count = 0;
    for (const Json& product : catalog["products"]) count += product["dccs"].size();
    return count;
}

// Derives the public key from the signing seed and compares it with the compiled one, whose letter
// case does not matter. A mismatch is reported but does not stop the publication.
void warn_on_key_mismatch(std::string_view seed, const std::string& compiled, std::ostream& out) {
    const std::string key = to_hex(public_key(seed));
    if (key == lower_ascii(compiled)) return;
    out << "\nWARNING: the PUBLIC_KEY_HEX compiled into the launcher does not match this seed.\n"
        << "  Installs will REJECT this catalog until the launcher is rebuilt with\n"
        << "    PUBLIC_KEY_HEX = \"" << key << "\"  (-DTILVO_PUBLIC_KEY_HEX=" << key << ")\n";
}

// Catalog URLs are relative to the release folder: "payloads/a.zip" becomes
// "installer/release/payloads/a.zip".
std::string release_path(const std::string& url) {
    return "installer/release/" + url;
}

// Appends the payloads and then the runtimes the catalog names. Products keep catalog order;
// hosts, runtimes and platforms are sorted, so the list does not depend on the order of the JSON
// fields.
void add_catalog_objects(const Json& catalog, std::vector<Upload>& uploads) {
    for (const Json& product : catalog["products"]) {
        std::vector<std::string> hosts;
        for (const auto& [host, entry] : product["dccs"].items()) hosts.push_back(host);
        std::sort(hosts.begin(), hosts.end());
        for (const std::string& host : hosts) {
            const std::string url = product["dccs"][host]["url"];
            uploads.push_back({url, to_path(release_path(url))});
        }
    }
    if (!catalog.contains("runtimes")) return;
    // The pointers refer into `catalog`, which must stay unchanged while they are used. Names are
    // unique within a JSON object, so the sort is decided by name and never by pointer.
    std::vector<std::pair<std::string, const Json*>> blocks;
    for (const auto& [name, block] : catalog["runtimes"].items()) blocks.emplace_back(name, &block);
    std::sort(blocks.begin(), blocks.end());
    for (const auto& [name, block] : blocks) {
        std::vector<std::string> platforms;
        // A runtime block holds its "version" text beside the platform entries; testing for an
        // object with a "url" keeps that text out.
        for (const auto& [platform, entry] : block->items())
            if (entry.is_object() && entry.contains("url")) platforms.push_back(platform);
        std::sort(platforms.begin(), platforms.end());
        for (const std::string& platform : platforms) {
            const std::string url = (*block)[platform]["url"];
            uploads.push_back({url, to_path(release_path(url))});
        }
    }
}

// Gathers everything to be uploaded: catalog and signature, then the files the catalog names, then
// the launchers. The object key doubles as the path below the public host.
std::vector<Upload> upload_list(const Json& catalog, const std::string& release,
                                const PublishSetup& setup, std::ostream& out) {
    std::vector<Upload> uploads = {
        {std::string(catalog::CATALOG_NAME), to_path("installer/release/catalog.json")},
        {std::string(catalog::SIGNATURE_NAME), to_path("installer/release/catalog.json.sig")}};
    add_catalog_objects(catalog, uploads);
    for (Upload& upload : detail::_launcher_uploads(release, setup, out))
        uploads.push_back(std::move(upload));
    return uploads;
}

// `<bucket>` is printed literally for the reader to replace; the file paths are written with
// forward slashes.
void print_upload_commands(const std::vector<Upload>& uploads, std::ostream& out) {
    out << "\nupload to R2 (needs your Cloudflare auth) -- or re-run with --upload <bucket> to "
           "do it in one go:\n";
    for (const Upload& upload : uploads)
        out << "  npx wrangler r2 object put <bucket>/" << upload.key << " --file "
            << generic_path_string(upload.file) << " --remote\n";
}

// ---- freshness ----------------------------------------------------------------------------

std::string _option_value(const std::vector<std::string>& args, std::size_t at) {
    // The next argument is taken whatever it looks like. For "--serial --dev" this returns
    // "--dev", which _serial_option then refuses.
    if (at + 1 >= args.size()) throw ReleaseStop(args[at] + " needs a value");
    return args[at + 1];
}

// Eighteen digits at most keep std::stoll in range, since the largest 64-bit value has nineteen.
// Signs, spaces and fractions are refused; "007" reads as 7.
std::int64_t _serial_option(const std::string& text) {
    const bool digits =
        !text.empty() && text.size() <= 18 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
        throw ReleaseStop("--serial needs a whole number of 0 or more, not '" + text + "'");
    return std::stoll(text);
}

// Only the form of the text is judged here; _expiry compares the time with the publishing time.
std::chrono::sys_seconds _expiry_option(const std::string& text) {
    std::optional<std::chrono::sys_seconds> time = parse_utc(text);
    if (!time)
        throw ReleaseStop(
            "--expires needs a UTC date YYYY-MM-DD or time YYYY-MM-DDTHH:MM:SSZ, not '" + text +
            "'");
    return *time;
}

// Returns the stop instead of throwing it, so that the `throw` stands at the call and the control
// flow is plain there.
ReleaseStop _unreadable_serial(const fs::path& current, const std::string& why) {
    return ReleaseStop("cannot read the serial of the current catalog " + path_string(current) +
                       ": " + why + " -- name the next serial with --serial N");
}

// The release folder's current catalog, absent when there is none.
std::optional<Json> _current_catalog(const fs::path& current) {
    if (!is_present(current)) return std::nullopt;
    std::optional<Json> catalog;
    try {
        catalog = try_parse_json(read_file(current));
    } catch (const std::exception& error) {
        throw _unreadable_serial(current, error.what());
    }
    // A damaged catalog must not pass for a missing one: the count would start again at 1, below
    // serials already published.
    if (!catalog || !catalog->is_object()) throw _unreadable_serial(current, "not a JSON object");
    return catalog;
}

// A catalog without the field counts as serial 0, so its successor gets 1. Negative numbers,
// fractions and text stop the release.
std::int64_t _serial_in(const Json& catalog, const fs::path& current) {
    auto serial = catalog.find("serial");
    if (serial == catalog.end()) return 0;
    if (!serial->is_number_integer() || serial->get<std::int64_t>() < 0)
        throw _unreadable_serial(current, "serial " + serial->dump() + " is not a whole number");
    return serial->get<std::int64_t>();
}

// Throws ReleaseStop for an expiry that is not after the publishing time, which every launcher
// would refuse at once.
std::chrono::sys_seconds _expiry(const PublishOptions& options, const PublishSetup& setup) {
    const auto now = setup.now.value_or(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    // Counts from midnight UTC, not from the current time: publishing at 14:30 and again at 18:00
    // on one day gives the same expiry.
    if (!options.expires)
        return std::chrono::floor<std::chrono::days>(now) + freshness::DEFAULT_LIFETIME;
    if (*options.expires <= now)
        throw ReleaseStop("--expires " + utc_text(*options.expires) +
                          " is not after the publishing time " + utc_text(now) +
                          ": every launcher would refuse the catalog as expired");
    return *options.expires;
}

}  // namespace

// Picks a serial that never falls below the current catalog's. With serial 7 current, the same
// release keeps 7 and a changed one gets 8; an option of 7 is accepted and 6 is refused. Without a
// catalog the result is 1.
std::int64_t detail::_release_serial(const fs::path& current, std::string_view release,
                                     std::optional<std::int64_t> option) {
    const std::optional<Json> catalog = _current_catalog(current);
    const std::int64_t current_serial = catalog ? _serial_in(*catalog, current) : 0;
    if (option) {
        if (*option < current_serial)
            throw ReleaseStop("--serial " + std::to_string(*option) + " is lower than serial " +
                              std::to_string(current_serial) + " of the current catalog " +
                              path_string(current) +
                              ": every launcher that trusted it would refuse this release");
        return *option;
    }
    // The default iterator is a mere filler for the case without a catalog; the test below checks
    // `catalog` first and so never compares it.
    const auto same = catalog ? catalog->find("release") : Json::const_iterator();
    if (catalog && catalog->contains("serial") && same != catalog->end() && *same == release)
        return current_serial;
    return current_serial + 1;
}

// Builds the catalog block of the runtime files found on disk, grouped by runtime name and then by
// platform. The table may list several files for one runtime; they share one entry.
Json build_runtimes(const ReleaseLayout& layout, std::ostream& out) {
    Json block = Json::object();
    for (const RuntimeFile& runtime : RUNTIME_FILES) {
        const fs::path file = layout.runtimes() / to_path(runtime.file);
        std::error_code ec;
        // Skipping comes before `block[...]`, which would otherwise create a null entry for a
        // runtime that has no file.
        if (!fs::is_regular_file(file, ec)) continue;
        Json& entry = block[std::string(runtime.runtime)];
        // Null means `block[...]` has just created the entry, so the version is set once, from the
        // first file found for this runtime.
        if (entry.is_null()) {
            entry = Json::object();
            entry["version"] = std::string(runtime.version);
        }
        const std::uintmax_t size = fs::file_size(file);
        entry[std::string(runtime.platform)] =
            Json{{"url", "runtimes/" + std::string(runtime.file)},
                 {"sha256", file_digest_hex(file)},
                 {"size", size}};
        out << "  runtime " << runtime.runtime << " " << runtime.platform << "  v"
            << runtime.version << "  (" << size / 1048576 << " MB)\n";
    }
    return block;
}

// Covers released products, in the order released_keys gives. Without `do_build` it archives
// whatever dist already holds. The release id, serial and expiry are not set here; publish adds
// them.
Json build_catalog(bool do_build, const ReleaseLayout& layout, std::ostream& out) {
    if (do_build) {
        out << "building payloads into dist/ ...\n";
        build_all(layout.dist(), {}, layout.repos_root);
    }
    fs::create_directories(layout.payloads());
    Json products = Json::array();
    for (const std::string& key : released_keys())
        if (std::optional<Json> record = product_record(PRODUCTS.at(key), layout, out))
            products.push_back(std::move(*record));
    Json catalog = {{"schema", catalog::CATALOG_SCHEMA},
                    {"installer_min", INSTALLER_VERSION},
                    {"products", products}};
    Json runtimes = build_runtimes(layout, out);
    // The field is left out when no runtime was found, which is why add_catalog_objects tests for
    // it.
    if (!runtimes.empty()) catalog["runtimes"] = runtimes;
    return catalog;
}

fs::path stamp_launcher(std::string_view release, const ReleaseLayout& layout) {
    const fs::path module = layout.code_dir() / to_path(RELEASE_MODULE);
    write_file_atomic(module, release_module_text(release));
    return module;
}

// Decides from the first 16 bytes whether a file is a Mach-O program or a universal binary. A file
// that is shorter or cannot be opened gives false.
bool detail::_is_macos_executable(const fs::path& file) {
    constexpr std::uint32_t THIN[] = {0xfeedface, 0xfeedfacf};  // 32 and 64 bit, file order
    constexpr std::uint32_t FAT[] = {0xcafebabe, 0xcafebabf};
    constexpr std::uint32_t EXECUTE = 2;  // MH_EXECUTE, the file type of a program
    // Java class files share the fat magic; their next word (the class version) is far above
    // any count of architectures a universal binary holds.
    constexpr std::uint32_t MOST_ARCHITECTURES = 20;
    unsigned char head[16] = {};
    std::ifstream in(file, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return false;
    // Assembles four bytes in the given byte order: cf fa ed fe read as little endian is
    // 0xfeedfacf.
    auto word = [&head](std::size_t at, bool big_endian) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value |= std::uint32_t(head[at + i]) << (big_endian ? 8 * (3 - i) : 8 * i);
        return value;
    };
    // The universal header is stored big endian, so one order is enough. A second word of 2 is
    // accepted as two architectures; a class file with version word 52 is refused.
    for (std::uint32_t magic : FAT)
        if (word(0, true) == magic)
            return word(4, true) >= 1 && word(4, true) <= MOST_ARCHITECTURES;
    // The byte order in which the magic matches is also the order of the file type at offset 12. A
    // library has another type there and gives false.
    for (std::uint32_t magic : THIN)
        for (bool big_endian : {true, false})
            if (word(0, big_endian) == magic) return word(12, big_endian) == EXECUTE;
    return false;
}

// Flags may come in any order, and a repeated option keeps its last value. Arguments not known
// here are passed over, and signing_from reads the same list for its own.
PublishOptions parse_publish_arguments(const std::vector<std::string>& args) {
    PublishOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--no-build") options.build = false;
        if (args[i] == "--no-freeze") options.freeze = false;
        if (args[i] == "--dev") options.strict = Strictness::warn_only;
        // As the last argument, "--upload" falls back to the default bucket; otherwise the
        // argument after it names the bucket.
        if (args[i] == "--upload")
            options.bucket = i + 1 < args.size() ? args[i + 1] : std::string(DEFAULT_BUCKET);
        if (args[i] == "--serial") options.serial = _serial_option(_option_value(args, i));
        if (args[i] == "--expires") options.expires = _expiry_option(_option_value(args, i));
    }
    options.signing = signing_from(args, signing_build_settings());
    return options;
}

int publish(const PublishOptions& options, const PublishSetup& setup, std::ostream& out,
            std::ostream& err) {
    const ReleaseLayout& layout = setup.freeze.layout;
    check(options.strict, out, {}, layout.repos_root);
    // The seed and the signing tool are settled before the cleanup and the archiving, so a throw
    // from either comes before this function changes the release folder.
    const std::string seed = load_seed(layout);
    detail::LauncherSigning signing{options.signing, std::nullopt};
    if (signing.setup) signing.tool = check_signing_setup(*signing.setup);
    remove_leftovers(layout);
    Json catalog = build_catalog(options.build, layout, out);
    // The id is computed while the catalog holds just its content. Adding serial or expiry earlier
    // would change the id on every new serial and defeat the same-release test in _release_serial.
    const std::string release = compute(catalog, launcher_digest(layout.code_dir()));
    catalog["release"] = release;
    // Both are signed and outside the release id, so the same tree published on the same day
    // gives the same bytes.
    catalog["serial"] = detail::_release_serial(layout.release() / to_path(catalog::CATALOG_NAME),
                                                release, options.serial);
    catalog["expires"] = utc_text(_expiry(options, setup));
    // Must precede the freezing and rebuilding below, so that the launchers are made from code
    // that names this release.
    stamp_launcher(release, layout);
    out << "\nrelease id: " << release << '\n';
    out << "serial " << catalog["serial"].get<std::int64_t>() << ", expires "
        << catalog["expires"].get<std::string>() << '\n';
    if (setup.freeze.os == Os::windows && options.freeze) {
        out << "freezing the launcher ...\n";
        freeze_for_release(options.strict, setup.freeze, out, err);
    }
    // The macOS package carries the launcher itself, which must carry this release too.
    if (setup.freeze.os == Os::macos && is_present(layout.mac_entry_script()))
        freeze::rebuild_launcher(setup.freeze, out);
    // With freezing skipped, launchers from an earlier run arrive here, so their release is
    // checked against this one before they are signed.
    detail::_check_launcher_releases(layout, release, out);
    detail::_sign_launchers(layout, signing, options.strict, out);
    // Written after the steps that can still stop the launchers. A run that fails earlier leaves
    // the old catalog in place, so the next attempt counts from the same serial.
    const SignedCatalogFiles files = write_signed(catalog, seed, layout.release());
    out << "\nsigned catalog: " << catalog["products"].size() << " products, "
        << payload_count(catalog) << " payloads, release " << release << "\n  "
        << path_string(files.catalog) << "\n  " << path_string(files.signature) << '\n';
    warn_on_key_mismatch(seed, setup.compiled_key, out);
    const std::vector<Upload> uploads = upload_list(catalog, release, setup, out);
    for (const std::string& page :
         detail::_point_docs_at(uploads, layout.docs(), setup.download_host))
        out << "  link updated: " << page << '\n';
    // With a bucket, the result of the upload becomes the exit code; without one, the commands are
    // printed and the run counts as successful.
    if (options.bucket) return upload(uploads, *options.bucket, layout.repos_root, out, err);
    print_upload_commands(uploads, out);
    return 0;
}

}  // namespace tilvo
