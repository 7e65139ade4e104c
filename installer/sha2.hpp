// SHA-256 and SHA-512 (FIPS 180-4) in portable C++, the digest module's engine where the
// system offers none. Owns only the hash arithmetic: no files, no hexadecimal text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tilvo::sha2 {

// Whether SHA-256 may use the processor's SHA instructions when it has them. The result is
// the same either way; `portable` exists so that both paths can be checked on one machine.
enum class Acceleration { automatic, portable };

// A running SHA-256. update() may be called with any split of the input; finish() returns
// the 32-byte digest and leaves the object to be reset before further use. Never fails.
class Sha256 {
  public:
    static constexpr std::size_t DIGEST_SIZE = 32;
    static constexpr std::size_t BLOCK_SIZE = 64;

    explicit Sha256(Acceleration acceleration = Acceleration::automatic) noexcept;
    void reset() noexcept;
    void update(std::string_view bytes) noexcept;
    std::array<unsigned char, DIGEST_SIZE> finish() noexcept;

  private:
    using Compress = void (*)(std::uint32_t* state, const unsigned char* blocks, std::size_t count);
    Compress compress_;
    std::array<std::uint32_t, 8> state_;
    std::array<unsigned char, BLOCK_SIZE> buffer_;
    std::size_t buffered_;
    std::uint64_t total_;  // bytes fed so far
};

// A running SHA-512, used like Sha256; finish() returns the 64-byte digest. Never fails.
class Sha512 {
  public:
    static constexpr std::size_t DIGEST_SIZE = 64;
    static constexpr std::size_t BLOCK_SIZE = 128;

    Sha512() noexcept { reset(); }
    void reset() noexcept;
    void update(std::string_view bytes) noexcept;
    std::array<unsigned char, DIGEST_SIZE> finish() noexcept;

  private:
    std::array<std::uint64_t, 8> state_;
    std::array<unsigned char, BLOCK_SIZE> buffer_;
    std::size_t buffered_;
    std::uint64_t total_;  // bytes fed so far; inputs past 2^61 bytes are not supported
};

}  // namespace tilvo::sha2
