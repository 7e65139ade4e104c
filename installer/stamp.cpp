/*
 * Derives a short release id from a catalog and a launcher digest, and writes and reads back the
 * module text that carries such an id. Both compute overloads run one template that turns the
 * catalog into sorted text lines, hashes them and keeps the start of the hash. launcher_digest
 * supplies the launcher part from the source files, and launcher_release picks the id to show.
 * Line format, sort order and byte framing are all hashed, so changing one changes the ids of
 * unchanged content.
 */
#include "stamp.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "digest.hpp"
#include "errors.hpp"
#include "launcher_mark.hpp"
#include "products.hpp"
#include "release_layout.hpp"
#include "textio.hpp"

// The generated release module holds one comment line and its constant and includes nothing,
// so it is read into a namespace of its own. The build includes a copy of it that it
// refreshes on every run (a stand-in naming DEV while there is no module), because a module
// that appears or disappears after the last build is a change no dependency list records.
#if __has_include("release_module.hpp")
namespace tilvo::published {
#include "release_module.hpp"
}  // namespace tilvo::published
// Fully qualified because the module's RELEASE and tilvo::RELEASE share a name, and the macro is
// expanded inside tilvo.
#define TILVO_PUBLISHED_RELEASE ::tilvo::published::RELEASE
#else
#define TILVO_PUBLISHED_RELEASE ::tilvo::DEV
#endif

namespace fs = std::filesystem;

namespace tilvo {

// constinit rejects an initializer that needs run-time work, so static initializers in other files
// can read this before main.
constinit const std::string_view RELEASE = TILVO_PUBLISHED_RELEASE;

namespace {

// Used both to cut the hash and to check ids, so a new length makes ids of the old length invalid.
constexpr std::size_t RELEASE_ID_LENGTH = 7;

// The pointer refers into `object`, which must outlive it; null means not a map or no such member.
template <typename Json>
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A missing or non-string value yields the same empty text as an explicit "", which keeps odd
// catalogs from throwing.
template <typename Json>
std::string text_field(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value && value->is_string() ? value->template get<std::string>() : std::string();
}

// The entries of a map in ascending key order; none when it is absent or not a map.
template <typename Json>
std::vector<std::pair<std::string, const Json*>> sorted_entries(const Json* map) {
    std::vector<std::pair<std::string, const Json*>> entries;
    if (!map || !map->is_object()) return entries;
    for (auto it = map->begin(); it != map->end(); ++it) entries.emplace_back(it.key(), &*it);
    // ordered_json iterates in insertion order, so without this sort the two compute overloads
    // could give different ids for one catalog.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
}

template <typename Json>
void add_payload_lines(const Json& catalog, std::vector<std::string>& lines) {
    const Json* products = member(catalog, "products");
    if (!products || !products->is_array()) return;
    std::vector<std::pair<std::string, const Json*>> by_key;
    for (const Json& product : *products) by_key.emplace_back(text_field(product, "key"), &product);
    // Stable, so products sharing a key keep the catalog's order.
    std::stable_sort(by_key.begin(), by_key.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Product "p" with host "h" gives "p/h=" plus its sha256. A host entry that is not a map still
    // adds its line, ending at the equals sign.
    for (const auto& [key, product] : by_key)
        for (const auto& [host, entry] : sorted_entries(member(*product, "dccs")))
            lines.push_back(key + "/" + host + "=" + text_field(*entry, "sha256"));
}

// Runtime "r" on platform "x" gives "rt/r/x=" plus its sha256; a runtime block that is not a map
// adds nothing.
template <typename Json>
void add_runtime_lines(const Json& catalog, std::vector<std::string>& lines) {
    for (const auto& [runtime, block] : sorted_entries(member(catalog, "runtimes")))
        for (const auto& [platform, entry] : sorted_entries(block))
            if (entry->is_object())
                lines.push_back("rt/" + runtime + "/" + platform + "=" +
                                text_field(*entry, "sha256"));
}

template <typename Json>
std::string compute_id(const Json& catalog, std::string_view launcher) {
    // Both lines are present even when their values are empty, so an empty catalog without a
    // launcher hashes "installer=", a line feed and "launcher=".
    std::vector<std::string> lines = {"installer=" + text_field(catalog, "installer_min"),
                                      "launcher=" + std::string(launcher)};
    add_payload_lines(catalog, lines);
    add_runtime_lines(catalog, lines);
    std::string text;
    for (const std::string& line : lines) {
        // The first line is never empty, so empty text here means only that no separator is due
        // yet.
        if (!text.empty()) text.push_back('\n');
        text += line;
    }
    return sha256_hex(text).substr(0, RELEASE_ID_LENGTH);
}

// The release module must stay out: it holds an id computed from this digest, so counting it would
// make publishing change its own input.
bool is_launcher_source(const fs::path& name) {
    if (path_string(name) == RELEASE_MODULE) return false;
    const std::string extension = path_string(name.extension());
    return std::find(std::begin(LAUNCHER_SOURCE_EXTENSIONS), std::end(LAUNCHER_SOURCE_EXTENSIONS),
                     extension) != std::end(LAUNCHER_SOURCE_EXTENSIONS);
}

FileSystemError listing_error(const fs::path& dir, const std::error_code& error) {
    return FileSystemError("cannot list " + path_string(dir) + ": " + error.message());
}

// The launcher's source files in the folder, by UTF-8 name in ascending byte order.
std::vector<std::pair<std::string, fs::path>> launcher_sources(const fs::path& dir) {
    std::vector<std::pair<std::string, fs::path>> sources;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) throw listing_error(dir, error);
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) throw listing_error(dir, error);
        const fs::path name = it->path().filename();
        std::error_code status_error;  // a dangling link is no source file
        if (is_launcher_source(name) && it->is_regular_file(status_error))
            sources.emplace_back(path_string(name), it->path());
    }
    // Directory order is unspecified, and the digest depends on the order of files. Names are
    // unique within a folder, so the paths never decide.
    std::sort(sources.begin(), sources.end());
    return sources;
}

bool is_release_id(std::string_view text) {
    return text.size() == RELEASE_ID_LENGTH && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// The mark is looked up once, on the first call, and kept static so that the returned view stays
// valid. A frozen launcher's mark wins over the compiled constant.
std::string_view launcher_release() noexcept {
    static const LauncherMark mark = own_launcher_mark();
    return mark.frozen ? std::string_view(mark.release) : RELEASE;
}

namespace stamp {

// Version "1.2" with "abc1234" reads "1.2 - release abc1234"; the id's form is not checked here.
std::string label(std::string_view version, std::string_view release) {
    if (release != DEV) return std::string(version) + " - release " + std::string(release);
    return std::string(version) + " - dev";
}

}  // namespace stamp

std::string compute(const nlohmann::ordered_json& catalog, std::string_view launcher) {
    return compute_id(catalog, launcher);
}

std::string compute(const nlohmann::json& catalog, std::string_view launcher) {
    return compute_id(catalog, launcher);
}

std::string launcher_digest(const fs::path& package_dir) {
    const fs::path dir = package_dir.empty() ? default_layout().code_dir() : package_dir;
    // The explicit length matters: built from the literal alone, the view would stop at the zero
    // byte and be empty.
    const std::string_view zero("\0", 1);
    Digest digest(DigestAlgorithm::sha256);
    // Without the zero bytes, name "ab" with content "c" would feed the same bytes as name "a"
    // with content "bc".
    for (const auto& [name, path] : launcher_sources(dir))
        digest.update(name).update(zero).update_file(path).update(zero);
    return digest.finish_hex();
}

std::string release_module_text(std::string_view release_id) {
    if (!is_release_id(release_id))
        throw InvalidRequest("not a release id: \"" + std::string(release_id) + "\"");
    // release_of_module searches for this exact spelling of the definition, spaces included, so
    // change both together.
    return "// Generated by publishing: the release this launcher was published with.\n"
           "inline constexpr char RELEASE[] = \"" +
           std::string(release_id) + "\";\n";
}

std::string release_of_module(std::string_view module_text) {
    constexpr std::string_view DEFINITION = "RELEASE[] = \"";
    const std::size_t at = module_text.find(DEFINITION);
    // npos is passed along, so the one check below covers a missing definition and a missing
    // closing quote. For a definition found at 100, the id starts at 113 and a seven-character id
    // ends at 120.
    const std::size_t start = at == std::string_view::npos ? at : at + DEFINITION.size();
    const std::size_t end = start == std::string_view::npos ? start : module_text.find('"', start);
    if (end == std::string_view::npos)
        throw InvalidRequest("the release module defines no release id");
    std::string release(module_text.substr(start, end - start));
    // A well-formed definition can still hold another text, such as "dev", which is refused here.
    if (!is_release_id(release))
        throw InvalidRequest("the release module defines \"" + release + "\", not a release id");
    return release;
}

}  // namespace tilvo
