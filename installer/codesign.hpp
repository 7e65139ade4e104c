// Authenticode signing of the Windows executables that publishing packages: where the signing
// setup comes from (build settings and publish options), which signing tool runs, signing in
// place with a time stamp, and checking the result. Reading PE headers is pe_image's; which
// files get signed, and when, is publish's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace tilvo {

// The maker's signing setup. The password itself is never part of it: it is read from the
// environment variable named here at the moment a file is signed, and handed to the signing
// tool without passing through anything this code prints, logs or writes.
struct CodeSigning {
    std::filesystem::path certificate;  // PKCS#12 file with the key and its certificate chain
    std::string password_variable;      // the NAME of the variable that holds its password
    std::string timestamp_url;          // RFC 3161 time-stamp server, http or https
    // Certificates to trust when checking a signature besides the system's (a test authority,
    // for both the signer and the time stamp); empty: the system's alone.
    std::filesystem::path trusted_ca;
};

// The one line a publication shows when it signs nothing.
inline constexpr std::string_view UNSIGNED_NOTICE =
    "the Windows launchers are unsigned: Windows will warn every artist who downloads them "
    "(name a code-signing certificate with --sign-certificate or -DTILVO_SIGN_CERTIFICATE)";

// The setup the build settings name (TILVO_SIGN_CERTIFICATE, TILVO_SIGN_PASSWORD_VARIABLE,
// TILVO_TIMESTAMP_URL); its certificate is empty when the build names none.
CodeSigning signing_build_settings();

// `defaults` with what the options among `args` override: --sign-certificate FILE,
// --sign-password-variable NAME, --timestamp-url URL and --sign-ca-file FILE (each takes the
// next argument whatever it is; other arguments are ignored). Absent when no certificate is
// named (an empty --sign-certificate turns a build setting off). Throws ReleaseStop for an
// option without a value, and for any --sign-password option: the password is read only from
// the environment.
std::optional<CodeSigning> signing_from(const std::vector<std::string>& args,
                                        const CodeSigning& defaults);

enum class SigningToolKind { osslsigncode, signtool };

struct SigningTool {
    SigningToolKind kind = SigningToolKind::osslsigncode;
    std::filesystem::path program;
};

// Checks the setup before anything is built and finds the tool: the certificate is a readable
// file, the password variable is named and set (it may be set to an empty password), the
// time-stamp URL is http or https, and osslsigncode (or on Windows, without it, signtool) is on
// the search path. Throws ReleaseStop with one line naming what is missing.
SigningTool check_signing_setup(const CodeSigning& setup,
                                const SearchPath& search = current_search_path());

// Signs `exe` in place with a SHA-256 digest and a time stamp from the setup's server,
// `description` (when given) as the signature's program name: the tool writes a signed copy beside
// it, which then replaces it. On any failure the original stays as it was, the copy is removed, and
// ReleaseStop carries the tool's output (never the password).
void sign_executable(const CodeSigning& setup, const SigningTool& tool,
                     const std::filesystem::path& exe, std::string_view description = {});

// Checks that `exe` carries a valid Authenticode signature with a valid time stamp, trusting
// the setup's `trusted_ca` besides the system's roots. Throws ReleaseStop with the tool's output
// when not.
void verify_signature(const CodeSigning& setup, const SigningTool& tool,
                      const std::filesystem::path& exe);

// True when `file` is a PE file with a certificate table (it may still fail verification);
// throws FileSystemError when it cannot be read.
bool carries_signature(const std::filesystem::path& file);

}  // namespace tilvo
