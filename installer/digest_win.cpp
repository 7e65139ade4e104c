// The digest engine on Windows: the system's CNG provider (BCrypt), which the system keeps
// current and validated.
#include <windows.h>
// bcrypt.h needs the NTSTATUS type from windows.h first.
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include "digest.hpp"

namespace tilvo {

namespace {

// The provider of an algorithm, opened once per process and kept for its lifetime.
BCRYPT_ALG_HANDLE open_provider(const wchar_t* name) {
    BCRYPT_ALG_HANDLE provider = nullptr;
    // If this throws, the static variable being initialised in provider_for stays uninitialised,
    // so the next call tries again.
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&provider, name, nullptr, 0)))
        throw std::runtime_error("the system digest provider is not available");
    return provider;
}

BCRYPT_ALG_HANDLE provider_for(DigestAlgorithm algorithm) {
    // Each provider is opened on first use, and the language makes that initialisation happen once
    // even when threads race. The handles are not closed here, so running hashes can depend on
    // them.
    if (algorithm == DigestAlgorithm::sha512) {
        static const BCRYPT_ALG_HANDLE sha512 = open_provider(BCRYPT_SHA512_ALGORITHM);
        return sha512;
    }
    static const BCRYPT_ALG_HANDLE sha256 = open_provider(BCRYPT_SHA256_ALGORITHM);
    return sha256;
}

}  // namespace

// Owns the hash handle. Copying is disabled because two copies would destroy the same handle
// twice.
struct Digest::Engine {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ULONG size = 0;

    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() {
        if (hash) ::BCryptDestroyHash(hash);
    }
};

Digest::Digest(DigestAlgorithm algorithm) : engine_(std::make_unique<Engine>()) {
    // The size is kept for finish, where BCryptFinishHash requires a buffer of exactly the
    // digest's length.
    engine_->size = algorithm == DigestAlgorithm::sha512 ? 64 : 32;
    // The null object buffer with length 0 makes CNG allocate and free the hash's working memory
    // itself.
    if (!BCRYPT_SUCCESS(
            ::BCryptCreateHash(provider_for(algorithm), &engine_->hash, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("the system digest provider cannot start a digest");
}

Digest::~Digest() = default;
Digest::Digest(Digest&& other) noexcept = default;
Digest& Digest::operator=(Digest&& other) noexcept = default;

Digest& Digest::update(std::string_view bytes) {
    if (!engine_) throw std::logic_error("digest already finished");
    while (!bytes.empty()) {
        // CNG takes a 32-bit length, so longer input goes in pieces: 5 GiB is hashed as 4294967295
        // and then 1073741825 bytes.
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), ULONG_MAX));
        // BCryptHashData declares its input pointer non-const but only reads through it, so the
        // cast does not lead to a write.
        auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
        if (!BCRYPT_SUCCESS(::BCryptHashData(engine_->hash, data, piece, 0)))
            throw std::runtime_error("the system digest provider failed to hash");
        bytes.remove_prefix(piece);
    }
    return *this;
}

std::string Digest::finish() {
    if (!engine_) throw std::logic_error("digest already finished");
    std::string out(engine_->size, '\0');
    const NTSTATUS status =
        ::BCryptFinishHash(engine_->hash, reinterpret_cast<PUCHAR>(out.data()), engine_->size, 0);
    // Released before the status is checked, so the digest counts as finished even when this call
    // throws.
    engine_.reset();
    if (!BCRYPT_SUCCESS(status))
        throw std::runtime_error("the system digest provider failed to finish");
    return out;
}

}  // namespace tilvo
