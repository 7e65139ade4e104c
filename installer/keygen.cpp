/*
 * Creates the Ed25519 signing seed as a hex text file and reads it back for signing. Both entry
 * points first ask unusable_seed whether something at the path rules out any use, so they explain
 * it in the same words. Making a key then goes in a fixed order: refuse an existing seed, prepare
 * the owner-only folder, create the file, and only then print the public key derived from the
 * seed. Loading reads a bounded amount, trims it and checks the digits before the length.
 */
#include "keygen.hpp"

#include <optional>
#include <ostream>
#include <system_error>

#include "digest.hpp"
#include "ed25519.hpp"
#include "errors.hpp"
#include "platform.hpp"
#include "strings.hpp"
#include "textio.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

// `_keys/` owner-only, whether it is new or was there before.
void make_keys_folder(const fs::path& keys) {
    std::error_code ec = platform::create_private_folder(keys);
    // An existing folder is the one error that can be recovered from. The outcome of restricting
    // it replaces the code, so the check below covers both ways.
    if (ec == std::errc::file_exists) ec = platform::restrict_folder_to_owner(keys);
    if (ec)
        throw FileSystemError("cannot make " + path_string(keys) + " owner-only: " + ec.message());
}

// Returns the exit status itself so that keygen can end with it, both when the seed is seen
// beforehand and when it turns up at creation.
int refuse(const fs::path& seed, std::ostream& err) {
    err << "refusing to overwrite existing key: " << path_string(seed) << '\n'
        << "delete it by hand only if you intend to invalidate every signed catalog and "
           "re-sign from scratch.\n";
    return 1;
}

// Looks at the path itself without following a link, so a link to nothing counts as occupied. A
// failed look gives a type other than not_found and so counts as occupied too, which errs towards
// refusing.
bool occupied(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A seed file holds 64 hex digits and a line break; anything much larger is no seed.
constexpr std::size_t SEED_FILE_LIMIT = 512;

std::string kind_of(fs::file_type type) {
    switch (type) {
        case fs::file_type::directory:
            return "a folder";
        case fs::file_type::fifo:
            return "a named pipe";
        case fs::file_type::character:
        case fs::file_type::block:
            return "a device";
        case fs::file_type::socket:
            return "a socket";
        default:
            return "no regular file";
    }
}

std::string not_regular(const fs::path& seed_file, const std::string& kind) {
    return "the signing seed " + path_string(seed_file) + " is " + kind +
           ", not a regular file.\nremove it, then run tilvo-tools-keygen once to make a new "
           "seed (or put the seed file back).";
}

}  // namespace

// Looks twice: own tells whether anything stands at the path, target what it leads to once links
// are followed. A link to a regular file is therefore accepted, while a link to a folder is
// described as a folder.
std::optional<std::string> unusable_seed(const fs::path& seed_file) {
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(seed_file, ec);
    if (own.type() == fs::file_type::not_found) return std::nullopt;
    const fs::file_status target = fs::status(seed_file, ec);
    // Must come before the general answer below, since a link to nothing needs other advice: its
    // target can be restored.
    if (own.type() == fs::file_type::symlink && target.type() == fs::file_type::not_found) {
        std::error_code read_ec;
        const fs::path points_to = fs::read_symlink(seed_file, read_ec);
        return "the signing seed " + path_string(seed_file) + " is a link to " +
               path_string(points_to) +
               ", which does not exist.\nremove that link (or restore what it points to): "
               "publishing cannot read a seed through it, and tilvo-tools-keygen will not "
               "write one through it.";
    }
    if (target.type() == fs::file_type::regular) return std::nullopt;
    return not_regular(seed_file, kind_of(target.type()));
}

int keygen(const ReleaseLayout& layout, std::ostream& out, std::ostream& err) {
    const fs::path seed_file = layout.seed();
    if (std::optional<std::string> problem = unusable_seed(seed_file)) {
        err << *problem << '\n';
        return 1;
    }
    // What is left to find at this point is a regular file or a link to one, which is treated as
    // an existing key whatever it contains.
    if (occupied(seed_file)) return refuse(seed_file, err);
    std::error_code ec;
    fs::create_directories(layout.code_dir(), ec);
    make_keys_folder(layout.keys());
    const std::string seed = random_bytes(ED25519_SEED_SIZE);
    const std::string public_hex = to_hex(public_key(seed));
    // The early look cannot rule out a file that appears afterwards, so a file_exists error from
    // the creation itself ends in the same refusal, without a public key being printed for a seed
    // that was not stored.
    ec = platform::create_private_file(seed_file, to_hex(seed) + "\n");
    if (ec == std::errc::file_exists) return refuse(seed_file, err);
    if (ec) throw FileSystemError("cannot write " + path_string(seed_file) + ": " + ec.message());
    out << "private seed written (KEEP SECRET, never commit):\n  " << path_string(seed_file)
        << "\n\n"
        << "paste this public key into the catalog module (build setting TILVO_PUBLIC_KEY_HEX):\n\n"
        << "    PUBLIC_KEY_HEX = \"" << public_hex << "\"\n\n"
        << "or configure the launcher's build with:\n\n"
        << "    -DTILVO_PUBLIC_KEY_HEX=" << public_hex << "\n\n";
    const std::string message = "ok";
    // Signs with the seed in memory and does not read the file back. The outcome is only printed;
    // status 0 stands for the key having been made.
    const bool roundtrip = verify(message, sign(message, seed), public_key(seed));
    out << "verify roundtrip: " << (roundtrip ? "True" : "False") << '\n';
    return 0;
}

std::string load_seed(const ReleaseLayout& layout) {
    const fs::path seed_file = layout.seed();
    // Nothing at the path is no problem to unusable_seed, so that case comes back as missing from
    // the read below.
    if (std::optional<std::string> problem = unusable_seed(seed_file)) throw ReleaseStop(*problem);
    std::string bytes;
    std::error_code error;
    switch (platform::read_small_regular_file(seed_file, SEED_FILE_LIMIT, bytes, error)) {
        case platform::SmallFileRead::read:
            break;
        case platform::SmallFileRead::missing:
            throw ReleaseStop("no signing key at " + path_string(seed_file) +
                              "\nrun tilvo-tools-keygen once first (it prints the public key to "
                              "build the launcher with).");
        case platform::SmallFileRead::not_regular:  // changed since it was looked at
            throw ReleaseStop(not_regular(seed_file, "no regular file"));
        // Too much content is reported as a wrong length, the same answer a short seed gets
        // further down.
        case platform::SmallFileRead::too_large:
            throw ReleaseStop("signing seed is not 32 bytes -- regenerate it.");
        case platform::SmallFileRead::failed:
            throw file_system_error("cannot read", seed_file, error);
    }
    const std::string text(trim(bytes));
    // Tested before decoding so that foreign characters get their own message. The line break
    // keygen writes is already trimmed, leaving 64 digits for 32 bytes. An empty file passes here,
    // having no wrong character, and is stopped by the length check.
    if (text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw ReleaseStop("signing seed is not hexadecimal -- regenerate it.");
    std::optional<std::string> seed = from_hex(text);
    if (!seed || seed->size() != ED25519_SEED_SIZE)
        throw ReleaseStop("signing seed is not 32 bytes -- regenerate it.");
    return *seed;
}

}  // namespace tilvo
