// The digest engine where the system offers no digest provider of its own (Linux, macOS):
// sha2's portable code.
#include <stdexcept>
#include <variant>

#include "digest.hpp"
#include "sha2.hpp"

namespace tilvo {

namespace {

// A template because the two hashes return results of different sizes; the string takes its length
// from the result.
template <typename Hash>
std::string digest_text(Hash& hash) {
    const auto bytes = hash.finish();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// A new variant holds its first alternative, and the constructor relies on that for SHA-256, so
// the order of the types matters.
struct Digest::Engine {
    std::variant<sha2::Sha256, sha2::Sha512> hash;
};

Digest::Digest(DigestAlgorithm algorithm) : engine_(std::make_unique<Engine>()) {
    if (algorithm == DigestAlgorithm::sha512) engine_->hash.emplace<sha2::Sha512>();
}

// Defaulted here because Engine must be a complete type where unique_ptr destroys it.
Digest::~Digest() = default;
Digest::Digest(Digest&& other) noexcept = default;
Digest& Digest::operator=(Digest&& other) noexcept = default;

Digest& Digest::update(std::string_view bytes) {
    if (!engine_) throw std::logic_error("digest already finished");
    std::visit([bytes](auto& hash) { hash.update(bytes); }, engine_->hash);
    return *this;
}

std::string Digest::finish() {
    // A moved-from digest has no engine either, so it throws in the same way.
    if (!engine_) throw std::logic_error("digest already finished");
    std::string out = std::visit([](auto& hash) { return digest_text(hash); }, engine_->hash);
    engine_.reset();
    return out;
}

}  // namespace tilvo
