// The product table: every product, its hosts and payload specs, as read-only data in
// declaration order, and the queries over it. No other module names a product key;
// nothing here deploys, builds or installs.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tilvo {

inline constexpr std::string_view INSTALLER_VERSION = "1.0.0";

// The hosts a product can be installed into, in the fixed host order.
enum class Host { harmony, blender, maya };
inline constexpr std::array<Host, 3> HOST_ORDER = {Host::harmony, Host::blender, Host::maya};

// A host's id: the text that files, options, folders and messages name it by.
constexpr std::string_view host_id(Host host) noexcept {
    switch (host) {
        case Host::harmony:
            return "harmony";
        case Host::blender:
            return "blender";
        case Host::maya:
            return "maya";
    }
    return "";
}

// The host an id names; absent for any other text.
std::optional<Host> host_from_id(std::string_view id) noexcept;

// Host ids in the fixed host order that every loop over hosts follows.
inline const std::vector<std::string> DCCS = {std::string(host_id(Host::harmony)),
                                              std::string(host_id(Host::blender)),
                                              std::string(host_id(Host::maya))};

// Names dropped from every folder the payload build copies.
inline const std::vector<std::string> SKIP_DIRS = {
    "tests",     "_work", "__pycache__", ".claude",       "dist", "docs",
    "dev_tools", "out",   "installer",   ".pytest_cache", ".git", ".github"};
inline const std::vector<std::string> SKIP_EXT = {".pyc", ".pyo"};
inline const std::vector<std::string> SKIP_NAMES = {".DS_Store", ".gitmodules", ".gitignore"};

// One payload item: `src` copied under its last component (no `dst`), to
// `<bundle>/<dst>` (non-empty `dst`), or merged into the bundle root (empty `dst`).
struct PayloadItem {
    std::string src;
    std::optional<std::string> dst;
    bool operator==(const PayloadItem&) const = default;
};

struct MergeDir {
    std::string src;  // folder in the source tree
    std::string dst;  // folder name in the payload and in the host destination
    bool operator==(const MergeDir&) const = default;
};

struct GeneratedFile {
    std::string path;  // relative to the bundle, forward slashes
    std::string text;
    bool operator==(const GeneratedFile&) const = default;
};

struct ToolbarEntry {
    std::string text;
    std::string icon;
    std::string fn;
    std::string group;
    std::optional<bool> satellite = std::nullopt;
    std::optional<bool> on_toolbar = std::nullopt;
    bool operator==(const ToolbarEntry&) const = default;
};

// How one payload folder is assembled and deployed. Absent optional fields are absent
// in JSON too; present ones keep the order of the fields below.
struct PayloadSpec {
    std::string bundle;
    std::vector<PayloadItem> items;
    std::optional<std::vector<std::string>> root_items = std::nullopt;
    std::optional<std::vector<std::string>> exclude = std::nullopt;
    std::optional<std::vector<MergeDir>> merge_dirs = std::nullopt;
    std::optional<std::vector<GeneratedFile>> generated = std::nullopt;
    std::optional<std::string> mod = std::nullopt;
    std::optional<bool> zip = std::nullopt;
    std::optional<std::vector<ToolbarEntry>> toolbar = std::nullopt;
    std::optional<std::vector<std::string>> extras = std::nullopt;
    bool operator==(const PayloadSpec&) const = default;
};

struct HostPayload {
    Host host;
    PayloadSpec spec;
};

struct ProductRow {
    std::string key;
    std::string name;
    std::string repo;
    std::vector<std::string> version_from;
    bool released = false;
    std::optional<bool> needs_admin = std::nullopt;
    std::optional<bool> wants_python39 = std::nullopt;
    std::vector<HostPayload> dccs;  // in host order
};

// The rows in declaration order with lookup by key.
struct ProductTable {
    std::vector<ProductRow> rows;
    // The row of a key, or null when the table does not define it.
    const ProductRow* find(std::string_view key) const noexcept;
    // The row of a defined key; throws InvalidRequest for an undefined key.
    const ProductRow& at(std::string_view key) const;
};

// The table. No static initialiser in another file may read these.
extern const ProductTable PRODUCTS;
extern const std::vector<std::string> ORDER;

// The default source root: the folder that holds `installer/`, the tree this program was
// compiled from; after leave_build_tree(), a folder that cannot exist.
std::filesystem::path default_repos_root();

// For a launcher that went out to users (frozen, or built for a published release): from now on
// this process never looks at the tree it was compiled from, whose path on the maker's machine
// means nothing, or something else, on an artist's. Call it at start, before anything asks.
void leave_build_tree() noexcept;

// Extra named fields of a Harmony spec, emitted after `exclude`.
struct HarmonySpecFields {
    std::optional<std::vector<MergeDir>> merge_dirs = std::nullopt;
    std::optional<std::vector<ToolbarEntry>> toolbar = std::nullopt;
    std::optional<std::vector<std::string>> extras = std::nullopt;
};

// The shape shared by every Harmony product: loose `.js` files plus one bundle folder.
PayloadSpec harmony_scripts_payload(std::string bundle, std::vector<PayloadItem> items,
                                    std::vector<std::string> root_items = {"*.js"},
                                    std::vector<std::string> exclude = {},
                                    HarmonySpecFields fields = {});

// Maya `.mod` template text putting the module root on the Python path.
std::string maya_mod(std::string_view pkg, std::string_view extra = "");

// Queries. Keys passed to repo_root, payload, supports and version_of must be defined
// (InvalidRequest otherwise). Every list is a fresh copy.
std::filesystem::path repo_root(std::string_view key, const std::filesystem::path& repos_root = {},
                                const ProductTable& table = PRODUCTS);
namespace products {
const PayloadSpec* payload(std::string_view key, std::string_view host,
                           const ProductTable& table = PRODUCTS);
}  // namespace products
bool supports(std::string_view key, std::string_view host, const ProductTable& table = PRODUCTS);
bool is_released(std::string_view key, const ProductTable& table = PRODUCTS);
std::vector<std::string> released_keys(const ProductTable& table = PRODUCTS);
std::vector<std::string> all_keys(const ProductTable& table = PRODUCTS);
std::vector<std::string> products_for(std::string_view host, bool released_only = true,
                                      const ProductTable& table = PRODUCTS);
std::vector<std::pair<std::string, std::string>> pairs(bool released_only = true,
                                                       const ProductTable& table = PRODUCTS);
bool needs_admin(const std::vector<std::string>& keys, const ProductTable& table = PRODUCTS);
namespace products {
std::vector<std::string> available(const std::filesystem::path& repos_root = {},
                                   bool released_only = true, const ProductTable& table = PRODUCTS);
}  // namespace products
// The version from the first candidate file holding a `version = "..."` line, else
// "0.0.0". Throws TextDecodeError when a readable candidate is not UTF-8.
std::string version_of(std::string_view key, const std::filesystem::path& repos_root = {},
                       const ProductTable& table = PRODUCTS);

// A payload spec as JSON (a pair item becomes a two-element array) and back. The reader
// accepts both item forms, ignores unknown fields and throws InvalidRequest for a
// malformed or unsafe spec.
nlohmann::ordered_json spec_to_json(const PayloadSpec& spec);
PayloadSpec spec_from_json(const nlohmann::ordered_json& json);

// Refuses (InvalidRequest) a spec whose names could place files outside the host
// destination: a `bundle` or merge destination that is not one plain folder name, a
// `generated` path that is absolute or climbs out of the bundle.
void validate_spec(const PayloadSpec& spec);

// True for a single plain file or folder name: non-empty, not "." or "..", and free of
// separators, drive colons and NUL.
bool is_plain_name(std::string_view name) noexcept;

}  // namespace tilvo
