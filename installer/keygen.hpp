// The catalog signing key: making the Ed25519 seed once, owner-only from its first byte, and
// reading it back for signing. Signing itself is ed25519's; where the seed lies is the layout's.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

#include "release_layout.hpp"

namespace tilvo {

// Makes the seed file and prints where it is, the PUBLIC_KEY_HEX line and the matching CMake
// argument, and a sign-and-verify check. Returns 0 when a key was made; 1, after printing the
// refusal on `err`, when a seed file (or anything at its path) exists, which it never touches.
// Throws FileSystemError when `_keys/` or the file cannot be made.
int keygen(const ReleaseLayout& layout, std::ostream& out, std::ostream& err);

// The 32-byte seed of the seed file: its text without surrounding white space, read as hex.
// Throws ReleaseStop "no signing key at <path>" (with the advice to run the key generator)
// when it is missing, "signing seed is not 32 bytes -- regenerate it." for another length, and
// "signing seed is not hexadecimal -- regenerate it." for other text.
std::string load_seed(const ReleaseLayout& layout);

}  // namespace tilvo
