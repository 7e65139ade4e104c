// The catalog signing key: making the Ed25519 seed once, owner-only from its first byte, and
// reading it back for signing. Signing itself is ed25519's; where the seed lies is the layout's.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "release_layout.hpp"

namespace tilvo {

// Makes the seed file and prints where it is, the PUBLIC_KEY_HEX line and the matching CMake
// argument, and a sign-and-verify check. Returns 0 when a key was made; 1, after printing the
// refusal on `err`, when a seed file (or anything at its path) exists, which it never touches:
// what unusable_seed describes is printed in its words, anything else is refused as an existing
// key. Throws FileSystemError when `_keys/` or the file cannot be made.
int keygen(const ReleaseLayout& layout, std::ostream& out, std::ostream& err);

// The 32-byte seed of the seed file: its text without surrounding white space, read as hex.
// The file is read only when it is a regular file (links followed) of a few hundred bytes at
// most, never waiting on a pipe or a device. Throws ReleaseStop with unusable_seed's text for
// what it describes, "no signing key at <path>" (with the advice to run the key generator) when
// nothing is there, "signing seed is not 32 bytes -- regenerate it." for another length (a
// large file included), and "signing seed is not hexadecimal -- regenerate it." for other text;
// FileSystemError when it cannot be read.
std::string load_seed(const ReleaseLayout& layout);

// What stands at the seed path when it can be neither read as a seed nor replaced by a new one
// (a link to nothing, a folder, a pipe, a device), with what to remove, in the words both the
// key generator and publishing use; absent when nothing or a regular file (through links)
// stands there.
std::optional<std::string> unusable_seed(const std::filesystem::path& seed_file);

}  // namespace tilvo
