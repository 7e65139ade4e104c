// Which products a front end offers: the one rule both the command line's selection and the
// window's rows follow, taken from the payload source (the snapshot offers the table's released
// products, the online source its catalog's). Ordering a run is the install run's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "source.hpp"

namespace tilvo {

struct OfferedProduct {
    std::string key;
    std::string name;                // the source's display name
    std::vector<std::string> hosts;  // the host ids the source can deliver it to, DCCS order
    bool operator==(const OfferedProduct&) const = default;
};

// The products `source` offers, in the source's own order. Throws only what the source's
// lookups throw.
std::vector<OfferedProduct> offered_products(const PayloadSource& source);

// The offered product of `key`, or null.
const OfferedProduct* find_offered(const std::vector<OfferedProduct>& offer, std::string_view key);

}  // namespace tilvo
