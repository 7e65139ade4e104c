// make_test_release: lays out a download folder for trying the online install locally, the way
// a release lays it out (payloads/<key>-<host>.zip and catalog.json with catalog.json.sig),
// from a built payload snapshot and a throwaway seed. Test support only: it is not one of the
// shipped tools and signs with whatever seed it is given.
//
//   make_test_release --seed-file SEED --public-key
//       prints the public key of the 32-byte seed in SEED as 64 hex digits
//   make_test_release --seed-file SEED --dist DIST --out FOLDER
//       writes one archive per built pair of every released product and the signed catalog
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "catalog.hpp"
#include "digest.hpp"
#include "ed25519.hpp"
#include "products.hpp"
#include "remote.hpp"
#include "source.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace tilvo;

namespace {

// The catalog entry of one product: an archive per host whose payload folder was built.
Json product_entry(const BundledSource& snapshot, const std::string& key, const fs::path& out) {
    Json dccs = Json::object();
    for (const std::string& host : DCCS) {
        const PayloadSpec* spec = products::payload(key, host);
        const fs::path folder = snapshot.dist / key / host;
        if (!spec || !fs::is_directory(folder)) continue;
        const std::string name = key + "-" + host + ".zip";
        const fs::path archive = out / "payloads" / name;
        write_payload_archive(folder, *spec, archive);
        dccs[host] = Json{{"url", "payloads/" + name},
                          {"sha256", file_digest_hex(archive)},
                          {"size", fs::file_size(archive)}};
    }
    return Json{{"key", key},
                {"name", snapshot.name(key)},
                {"version", snapshot.version(key)},
                {"needs_admin", snapshot.needs_admin(key)},
                {"dccs", dccs}};
}

int write_release(const std::string& seed, const fs::path& dist, const fs::path& out) {
    const BundledSource snapshot(dist);
    fs::create_directories(out / "payloads");
    Json products = Json::array();
    for (const std::string& key : snapshot.keys()) {
        Json entry = product_entry(snapshot, key, out);
        if (entry["dccs"].empty()) continue;
        std::cout << "  " << key << ": " << entry["dccs"].size() << " archive(s)\n";
        products.push_back(std::move(entry));
    }
    if (products.empty()) {
        std::cerr << "no built payload folder in " << path_string(dist) << '\n';
        return 1;
    }
    const SignedCatalogFiles files =
        write_signed(Json{{"schema", catalog::CATALOG_SCHEMA}, {"products", products}}, seed, out);
    std::cout << "  " << path_string(files.catalog) << "\n  " << path_string(files.signature)
              << '\n';
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Writes a signed test release folder from a built payload snapshot.",
                 "make_test_release");
    fs::path seed_file, dist, out;
    bool print_public_key = false;
    app.add_option("--seed-file", seed_file, "file holding the 32-byte seed")->required();
    app.add_flag("--public-key", print_public_key, "print the seed's public key and stop");
    app.add_option("--dist", dist, "built payload snapshot");
    app.add_option("--out", out, "release folder to write");
    CLI11_PARSE(app, argc, argv);
    try {
        const std::string seed = read_file(seed_file);
        if (print_public_key) {
            std::cout << to_hex(public_key(seed)) << '\n';
            return 0;
        }
        if (dist.empty() || out.empty()) {
            std::cerr << "--dist and --out are needed to write a release\n";
            return 2;
        }
        return write_release(seed, dist, out);
    } catch (const std::exception& error) {
        std::cerr << "make_test_release: " << error.what() << '\n';
        return 1;
    }
}
