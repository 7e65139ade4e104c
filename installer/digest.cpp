/*
 * Feeds files and byte strings through Digest and converts bytes to and from hexadecimal and
 * Base64 text. The hashing itself lies behind Digest's constructor, update and finish, which are
 * defined separately for each platform. The one-call functions build a temporary Digest, feed it
 * once and finish it, because a finished digest cannot be used again. Malformed text makes the
 * decoders return an absent value, whereas a failing file or random source throws. Nothing but
 * constant tables is shared between calls.
 */
#include "digest.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "errors.hpp"
#include "platform.hpp"
#include "textio.hpp"

namespace fs = std::filesystem;

namespace tilvo {

namespace {

constexpr std::size_t FILE_CHUNK = 64 * 1024;
constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The error number comes in as an argument, so it is fixed before the calls in this body can
// overwrite errno.
FileSystemError file_error(const std::string& what, const fs::path& path, int err) {
    return FileSystemError(what + " " + path_string(path) + ": " +
                           std::generic_category().message(err));
}

// unique_ptr does not run its deleter on a null pointer, so fclose is not reached when the open
// failed.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool is_surrounding_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The result is a view into the caller's text, not a copy, and must not outlive it. Text made only
// of white space gives an empty view.
std::string_view trim_space(std::string_view text) {
    while (!text.empty() && is_surrounding_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_surrounding_space(text.back())) text.remove_suffix(1);
    return text;
}

// The value of a Base64 alphabet character, -1 for anything else ('=' included).
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The alphabet characters and padding of the text, or absent when an extra character is
// not allowed.
std::optional<std::string> base64_symbols(std::string_view text, Base64Extras extras) {
    // Padding is kept so that base64_decode can check its place and count. With extras ignored,
    // "QU", a line break and "JD" become "QUJD"; with extras rejected, the same text is refused,
    // since trimming reaches only the ends.
    std::string symbols;
    symbols.reserve(text.size());
    for (char c : trim_space(text)) {
        if (base64_value(c) >= 0 || c == '=') {
            symbols.push_back(c);
        } else if (extras == Base64Extras::reject) {
            return std::nullopt;
        }
    }
    return symbols;
}

}  // namespace

Digest& Digest::update_file(const fs::path& path, std::uint64_t* bytes_read) {
    std::unique_ptr<std::FILE, FileCloser> file(platform::open_file(path, "rb"));
    if (!file) throw file_error("cannot open", path, errno);
    std::string chunk(FILE_CHUNK, '\0');
    while (true) {
        std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        if (got > 0) update(std::string_view(chunk.data(), got));
        // This adds to the counter, so one counter can total several files, but the caller must
        // set it to a starting value first.
        if (bytes_read) *bytes_read += got;
        // A short read means the end of the file or an error, told apart after the loop. A file of
        // exactly 65536 bytes takes two reads, the second returning 0.
        if (got < chunk.size()) break;
    }
    // Whatever was read before the failure is already in the digest, so after this exception the
    // digest no longer stands for a whole file and should be dropped.
    if (std::ferror(file.get())) throw file_error("cannot read", path, errno);
    return *this;
}

std::string Digest::finish_hex() {
    return to_hex(finish());
}

std::string sha256(std::string_view bytes) {
    return Digest(DigestAlgorithm::sha256).update(bytes).finish();
}

std::string sha512(std::string_view bytes) {
    return Digest(DigestAlgorithm::sha512).update(bytes).finish();
}

std::string sha256_hex(std::string_view bytes) {
    return to_hex(sha256(bytes));
}

std::string sha512_hex(std::string_view bytes) {
    return to_hex(sha512(bytes));
}

std::string file_digest_hex(const fs::path& path, DigestAlgorithm algorithm) {
    return Digest(algorithm).update_file(path).finish_hex();
}

std::string to_hex(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (char byte : bytes) {
        // char may be signed; without the cast a byte such as 0xAB would turn negative and index
        // outside the digit table.
        unsigned char value = static_cast<unsigned char>(byte);
        text.push_back(HEX_DIGITS[value >> 4]);
        text.push_back(HEX_DIGITS[value & 0x0F]);
    }
    return text;
}

std::optional<std::string> from_hex(std::string_view text) {
    // An even length also guarantees that text[i + 1] exists in the loop. Empty text passes and
    // gives an empty, present result.
    if (text.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_value(text[i]);
        int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>((high << 4) | low));
    }
    return bytes;
}

std::string base64_encode(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::size_t left = bytes.size() - i;
        // Three bytes form a 24-bit group that is cut into four 6-bit indexes; missing bytes count
        // as zero bits. The single byte 0x4D gives the group 0x4D0000, indexes 19 and 16, and so
        // "TQ==".
        unsigned long group = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
        text.push_back(BASE64_ALPHABET[(group >> 18) & 0x3F]);
        text.push_back(BASE64_ALPHABET[(group >> 12) & 0x3F]);
        text.push_back(left > 1 ? BASE64_ALPHABET[(group >> 6) & 0x3F] : '=');
        text.push_back(left > 2 ? BASE64_ALPHABET[group & 0x3F] : '=');
    }
    return text;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Extras extras) {
    std::optional<std::string> symbols = base64_symbols(text, extras);
    if (!symbols || symbols->size() % 4 != 0) return std::nullopt;
    std::size_t data_length = symbols->find('=');
    if (data_length == std::string::npos) data_length = symbols->size();
    std::size_t padding = symbols->size() - data_length;
    // Padding only closes the last group, and never stands for more than two characters.
    if (padding > 2 || symbols->find_first_not_of('=', data_length) != std::string::npos)
        return std::nullopt;

    std::string bytes;
    bytes.reserve(data_length * 3 / 4);
    // Old bits simply shift out of the top, which is well defined for an unsigned type; only the
    // lowest `bits` bits are still needed. For "TQ==" the two symbols make 12 bits: the top 8 give
    // 0x4D and the last 4 are not output.
    unsigned long buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_length; ++i) {
        // The value cannot be -1 here: everything before the first '=' has passed the alphabet
        // test in base64_symbols.
        buffer = (buffer << 6) | static_cast<unsigned long>(base64_value((*symbols)[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return bytes;
}

std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    // Throwing keeps the zero-filled buffer from being returned as if it were random.
    if (std::error_code error = platform::fill_random(bytes.data(), bytes.size()))
        throw std::runtime_error("the system random source failed: " + error.message());
    return bytes;
}

}  // namespace tilvo
