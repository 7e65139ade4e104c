#include "keygen.hpp"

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
    if (ec == std::errc::file_exists) ec = platform::restrict_folder_to_owner(keys);
    if (ec)
        throw FileSystemError("cannot make " + path_string(keys) + " owner-only: " + ec.message());
}

int refuse(const fs::path& seed, std::ostream& err) {
    err << "refusing to overwrite existing key: " << path_string(seed) << '\n'
        << "delete it by hand only if you intend to invalidate every signed catalog and "
           "re-sign from scratch.\n";
    return 1;
}

bool occupied(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

}  // namespace

int keygen(const ReleaseLayout& layout, std::ostream& out, std::ostream& err) {
    const fs::path seed_file = layout.seed();
    if (occupied(seed_file)) return refuse(seed_file, err);
    std::error_code ec;
    fs::create_directories(layout.code_dir(), ec);
    make_keys_folder(layout.keys());
    const std::string seed = random_bytes(ED25519_SEED_SIZE);
    const std::string public_hex = to_hex(public_key(seed));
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
    const bool roundtrip = verify(message, sign(message, seed), public_key(seed));
    out << "verify roundtrip: " << (roundtrip ? "True" : "False") << '\n';
    return 0;
}

std::string load_seed(const ReleaseLayout& layout) {
    const fs::path seed_file = layout.seed();
    std::error_code ec;
    if (!fs::exists(seed_file, ec))
        throw ReleaseStop("no signing key at " + path_string(seed_file) +
                          "\nrun tilvo-tools-keygen once first (it prints the public key to build "
                          "the launcher with).");
    const std::string text(trim(read_file(seed_file)));
    if (text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw ReleaseStop("signing seed is not hexadecimal -- regenerate it.");
    std::optional<std::string> seed = from_hex(text);
    if (!seed || seed->size() != ED25519_SEED_SIZE)
        throw ReleaseStop("signing seed is not 32 bytes -- regenerate it.");
    return *seed;
}

}  // namespace tilvo
