// Message digests (SHA-256, SHA-512), hexadecimal and Base64 text, and the operating
// system's random bytes. The digests come from the system's own provider on Windows (CNG)
// and from sha2's portable code elsewhere (digest_win.cpp, digest_portable.cpp); random bytes
// come from the platform layer. General purpose: it knows nothing of catalogs, payloads or
// products. Bytes travel as std::string, like textio's file contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tilvo {

enum class DigestAlgorithm { sha256, sha512 };

// A running digest for data that arrives in pieces (large files, concatenated inputs).
// A failure of the system's digest provider throws std::runtime_error; it does not happen
// in practice.
class Digest {
  public:
    explicit Digest(DigestAlgorithm algorithm);
    ~Digest();
    Digest(Digest&& other) noexcept;
    Digest& operator=(Digest&& other) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    Digest& update(std::string_view bytes);
    // Feeds the whole content of a file, read in 64 KiB pieces, and adds the bytes read to
    // `*bytes_read` when given. Throws FileSystemError naming the path when it cannot be opened
    // or read.
    Digest& update_file(const std::filesystem::path& path, std::uint64_t* bytes_read = nullptr);

    // The raw digest (32 or 64 bytes). Ends the digest: calling update or finish again
    // throws std::logic_error.
    std::string finish();
    // The digest as lowercase hexadecimal; ends the digest like finish().
    std::string finish_hex();

  private:
    struct Engine;                    // one per implementation file, kept out of this header
    std::unique_ptr<Engine> engine_;  // absent once finished
};

// Raw digests of a whole byte string (32 and 64 bytes).
std::string sha256(std::string_view bytes);
std::string sha512(std::string_view bytes);

// Lowercase hexadecimal digests of a whole byte string (64 and 128 characters).
std::string sha256_hex(std::string_view bytes);
std::string sha512_hex(std::string_view bytes);

// Lowercase hexadecimal digest of a file's content. Throws FileSystemError.
std::string file_digest_hex(const std::filesystem::path& path,
                            DigestAlgorithm algorithm = DigestAlgorithm::sha256);

// Bytes as lowercase hexadecimal.
std::string to_hex(std::string_view bytes);
// Hexadecimal text (either case, no separators) as bytes; absent for an odd length or a
// character that is not a hexadecimal digit.
std::optional<std::string> from_hex(std::string_view text);

// Standard Base64 (RFC 4648 section 4) with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// What decoding does with characters outside the Base64 alphabet inside the text.
enum class Base64Extras {
    reject,  // any such character makes the text invalid
    ignore,  // such characters are skipped (line breaks inside wrapped text, stray marks)
};

// Decodes standard Base64. White space around the text (spaces, tabs, CR, LF) is always
// allowed. Padding is required: after the extras are dealt with, the text must be a
// multiple of four characters with at most two '=' and only at its end. Absent when the
// text is not valid Base64 by these rules.
std::optional<std::string> base64_decode(std::string_view text,
                                         Base64Extras extras = Base64Extras::reject);

// `count` bytes from the operating system's cryptographic random source. Throws
// std::runtime_error when the source cannot deliver.
std::string random_bytes(std::size_t count);

}  // namespace tilvo
