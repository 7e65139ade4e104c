/*
 * Lists what a payload source has, pairing each product with the hosts it supports, and finds a
 * product by key.
 */
#include "offer.hpp"

namespace tilvo {

std::vector<OfferedProduct> offered_products(const PayloadSource& source) {
    std::vector<OfferedProduct> offer;
    for (std::string& key : source.keys()) {
        OfferedProduct product{key, source.name(key), {}};
        for (const std::string& host : DCCS)
            if (source.supports(key, host)) product.hosts.push_back(host);
        offer.push_back(std::move(product));
    }
    return offer;
}

const OfferedProduct* find_offered(const std::vector<OfferedProduct>& offer, std::string_view key) {
    // The result points into `offer`, so it must not outlive that vector's elements.
    for (const OfferedProduct& product : offer)
        if (product.key == key) return &product;
    return nullptr;
}

}  // namespace tilvo
