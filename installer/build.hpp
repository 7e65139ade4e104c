// The payload build: assembles each product's payload folders `<dist>/<key>/<host>/` from
// its source tree and payload specs. Holds no product knowledge (everything comes from the
// table) and never writes into a source tree; reporting the build is its command's job.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "products.hpp"

namespace tilvo {

struct BuiltProduct {
    std::string key;
    std::string version;
    // Host id -> payload folder built, in DCCS order.
    std::vector<std::pair<std::string, std::filesystem::path>> hosts;
};

struct BuildResult {
    std::filesystem::path dist;
    std::vector<BuiltProduct> products;  // in build order
};

// `installer/dist` under the default source root.
std::filesystem::path default_dist();

// Builds one payload folder from scratch and returns its path. An empty `dist` or
// `repos_root` means the default. Throws BuildError for an unsupported pair, a missing
// item source or a root pattern without match; InvalidRequest for an undefined key or
// an unsafe spec (checked before anything is written); FileSystemError (naming the path)
// when a copy or write fails. A failure leaves the folder half-built.
std::filesystem::path build_payload(std::string_view key, std::string_view host,
                                    std::string_view version,
                                    const std::filesystem::path& dist = {},
                                    const std::filesystem::path& repos_root = {},
                                    const ProductTable& table = PRODUCTS);

// Builds every host of one product with its version from the source tree ("0.0.0" when
// none is found). Fails like build_payload, at the first failing host.
BuiltProduct build_product(std::string_view key, const std::filesystem::path& dist = {},
                           const std::filesystem::path& repos_root = {},
                           const ProductTable& table = PRODUCTS);

// Builds the given products in the given order (released or not), or, when `keys` is
// empty, every released product whose source tree exists, in table order. Throws
// InvalidRequest before building anything when a key is not defined; otherwise stops at
// the first failure, keeping the payload folders finished before it.
BuildResult build_all(const std::filesystem::path& dist = {},
                      const std::vector<std::string>& keys = {},
                      const std::filesystem::path& repos_root = {},
                      const ProductTable& table = PRODUCTS);

// The keys of a "--products" text: split at commas, each piece trimmed, empty ones dropped.
std::vector<std::string> parse_product_list(std::string_view text);

}  // namespace tilvo
