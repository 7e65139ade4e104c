#include "publish.hpp"
#include "publish_internal.hpp"

#include <algorithm>
#include <ostream>
#include <system_error>

#include "build.hpp"
#include "digest.hpp"
#include "ed25519.hpp"
#include "errors.hpp"
#include "keygen.hpp"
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

constexpr std::uint32_t ZIP_ATTRIBUTES_EXECUTABLE_0755 = 0755u << 16;
constexpr std::size_t HASH_IN_NAME = 12;

bool is_present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The version goes into a file name in the release folder, so it must be a plain token.
void check_version(std::string_view key, const std::string& version) {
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
    const std::string stem = std::string(key) + "-" + std::string(host) + "-" + version;
    const fs::path temp = layout.payloads() / to_path(stem + ".tmp");
    write_payload_archive(folder, *products::payload(key, host), temp);
    const std::string sha = file_digest_hex(temp);
    const std::uintmax_t size = fs::file_size(temp);
    const std::string name = stem + "-" + sha.substr(0, HASH_IN_NAME) + ".zip";
    fs::rename(temp, layout.payloads() / to_path(name));
    out << "  " << key << " " << host << "  v" << version << "  (" << size / 1024 << " KB)\n";
    return Json{{"url", "payloads/" + name}, {"sha256", sha}, {"size", size}};
}

std::optional<Json> product_record(const ProductRow& row, const ReleaseLayout& layout,
                                   std::ostream& out) {
    const std::string version = version_of(row.key, layout.repos_root);
    Json dccs = Json::object();
    for (const std::string& host : DCCS) {
        const fs::path folder = layout.dist() / to_path(row.key) / to_path(host);
        std::error_code ec;
        if (!fs::is_directory(folder, ec) || !products::payload(row.key, host)) continue;
        check_version(row.key, version);
        dccs[host] = archive_entry(row.key, host, version, folder, layout, out);
    }
    if (dccs.empty()) return std::nullopt;
    return Json{{"key", row.key},
                {"name", row.name},
                {"version", version},
                {"needs_admin", row.needs_admin.value_or(false)},
                {"dccs", dccs}};
}

std::size_t payload_count(const Json& catalog) {
    std::size_t count = 0;
    for (const Json& product : catalog["products"]) count += product["dccs"].size();
    return count;
}

void warn_on_key_mismatch(std::string_view seed, const std::string& compiled, std::ostream& out) {
    const std::string key = to_hex(public_key(seed));
    if (key == lower_ascii(compiled)) return;
    out << "\nWARNING: the PUBLIC_KEY_HEX compiled into the launcher does not match this seed.\n"
        << "  Installs will REJECT this catalog until the launcher is rebuilt with\n"
        << "    PUBLIC_KEY_HEX = \"" << key << "\"  (-DTILVO_PUBLIC_KEY_HEX=" << key << ")\n";
}

// The Windows package: the frozen launcher alone, reproducible like the payload archives.
fs::path windows_package(const fs::path& exe, const ReleaseLayout& layout) {
    const fs::path package = layout.out() / to_path(STABLE_WIN_ZIP);
    write_zip(package, {ZipMember{std::string(STABLE_EXE), exe}});
    return package;
}

// The macOS package: the entry script, then the launcher and its assets under `installer/`.
std::optional<fs::path> mac_package(const PublishSetup& setup) {
    const ReleaseLayout& layout = setup.freeze.layout;
    const fs::path script = layout.mac_entry_script();
    if (!is_present(script)) return std::nullopt;
    std::vector<ZipMember> members = {
        ZipMember{path_string(script.filename()), script, ZIP_ATTRIBUTES_EXECUTABLE_0755}};
    if (is_present(setup.mac_launcher))
        members.push_back(ZipMember{"installer/tilvo-tools-installer", setup.mac_launcher,
                                    ZIP_ATTRIBUTES_EXECUTABLE_0755});
    if (is_present(layout.assets()))
        for (ZipMember& member :
             folder_members(layout.assets(), "installer/assets/", PACKAGE_SKIPPED_FOLDERS))
            members.push_back(std::move(member));
    const fs::path package = layout.out() / to_path(STABLE_MAC_ZIP);
    fs::create_directories(layout.out());
    write_zip(package, members);
    return package;
}

std::string release_path(const std::string& url) {
    return "installer/release/" + url;
}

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
    std::vector<std::pair<std::string, const Json*>> blocks;
    for (const auto& [name, block] : catalog["runtimes"].items()) blocks.emplace_back(name, &block);
    std::sort(blocks.begin(), blocks.end());
    for (const auto& [name, block] : blocks) {
        std::vector<std::string> platforms;
        for (const auto& [platform, entry] : block->items())
            if (entry.is_object() && entry.contains("url")) platforms.push_back(platform);
        std::sort(platforms.begin(), platforms.end());
        for (const std::string& platform : platforms) {
            const std::string url = (*block)[platform]["url"];
            uploads.push_back({url, to_path(release_path(url))});
        }
    }
}

void add_stable_and_versioned(std::string_view stable, const std::string& release,
                              const fs::path& file, std::vector<Upload>& uploads) {
    uploads.push_back({std::string(stable), file});
    uploads.push_back({detail::_versioned(stable, release), file});
}

std::vector<Upload> upload_list(const Json& catalog, const std::string& release,
                                const PublishSetup& setup) {
    const ReleaseLayout& layout = setup.freeze.layout;
    std::vector<Upload> uploads = {
        {std::string(catalog::CATALOG_NAME), to_path("installer/release/catalog.json")},
        {std::string(catalog::SIGNATURE_NAME), to_path("installer/release/catalog.json.sig")}};
    add_catalog_objects(catalog, uploads);
    const fs::path exe = layout.out() / to_path(STABLE_EXE);
    if (is_present(exe)) {
        add_stable_and_versioned(STABLE_EXE, release, exe, uploads);
        add_stable_and_versioned(STABLE_WIN_ZIP, release, windows_package(exe, layout), uploads);
    }
    if (std::optional<fs::path> mac = mac_package(setup))
        add_stable_and_versioned(STABLE_MAC_ZIP, release, *mac, uploads);
    return uploads;
}

void print_upload_commands(const std::vector<Upload>& uploads, std::ostream& out) {
    out << "\nupload to R2 (needs your Cloudflare auth) -- or re-run with --upload <bucket> to "
           "do it in one go:\n";
    for (const Upload& upload : uploads)
        out << "  npx wrangler r2 object put <bucket>/" << upload.key << " --file "
            << generic_path_string(upload.file) << " --remote\n";
}

}  // namespace

Json build_runtimes(const ReleaseLayout& layout, std::ostream& out) {
    Json block = Json::object();
    for (const RuntimeFile& runtime : RUNTIME_FILES) {
        const fs::path file = layout.runtimes() / to_path(runtime.file);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        Json& entry = block[std::string(runtime.runtime)];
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
    if (!runtimes.empty()) catalog["runtimes"] = runtimes;
    return catalog;
}

fs::path stamp_launcher(std::string_view release, const ReleaseLayout& layout) {
    const fs::path module = layout.code_dir() / to_path(RELEASE_MODULE);
    write_file_atomic(module, release_module_text(release));
    return module;
}

PublishOptions parse_publish_arguments(const std::vector<std::string>& args) {
    PublishOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--no-build") options.build = false;
        if (args[i] == "--no-freeze") options.freeze = false;
        if (args[i] == "--dev") options.strict = Strictness::warn_only;
        if (args[i] == "--upload")
            options.bucket = i + 1 < args.size() ? args[i + 1] : std::string(DEFAULT_BUCKET);
    }
    return options;
}

int publish(const PublishOptions& options, const PublishSetup& setup, std::ostream& out,
            std::ostream& err) {
    const ReleaseLayout& layout = setup.freeze.layout;
    check(options.strict, out, {}, layout.repos_root);
    const std::string seed = load_seed(layout);
    Json catalog = build_catalog(options.build, layout, out);
    const std::string release = compute(catalog, launcher_digest(layout.code_dir()));
    catalog["release"] = release;
    stamp_launcher(release, layout);
    out << "\nrelease id: " << release << '\n';
    if (setup.freeze.os == Os::windows && options.freeze) {
        out << "freezing the launcher ...\n";
        if (freeze::run(LauncherWindow::windowed, LauncherScope::thin, options.strict, setup.freeze,
                        out, err) != 0)
            throw ReleaseStop("freeze failed -- nothing published");
    }
    const SignedCatalogFiles files = write_signed(catalog, seed, layout.release());
    out << "\nsigned catalog: " << catalog["products"].size() << " products, "
        << payload_count(catalog) << " payloads, release " << release << "\n  "
        << path_string(files.catalog) << "\n  " << path_string(files.signature) << '\n';
    warn_on_key_mismatch(seed, setup.compiled_key, out);
    const std::vector<Upload> uploads = upload_list(catalog, release, setup);
    for (const std::string& page :
         detail::_point_docs_at(uploads, layout.docs(), setup.download_host))
        out << "  link updated: " << page << '\n';
    if (options.bucket) return upload(uploads, *options.bucket, layout.repos_root, out, err);
    print_upload_commands(uploads, out);
    return 0;
}

}  // namespace tilvo
