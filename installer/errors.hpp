// The short error kinds that reach a caller, each with a stable kind name.
// Owns naming and describing failures; it does not decide where they are caught.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tilvo {

// Base of every error this code base throws on purpose. `kind()` is the name shown
// in front of the message ("DeployError: ...").
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    virtual std::string_view kind() const noexcept = 0;
};

#define TILVO_ERROR_KIND(Name)                                            \
    class Name : public Error {                                           \
      public:                                                             \
        using Error::Error;                                               \
        std::string_view kind() const noexcept override { return #Name; } \
    }

TILVO_ERROR_KIND(InvalidRequest);   // a caller asked for something the table or spec forbids
TILVO_ERROR_KIND(DeployError);      // deployment refused or could not finish
TILVO_ERROR_KIND(BuildError);       // the payload build could not assemble a payload
TILVO_ERROR_KIND(FileSystemError);  // a file or folder operation failed; the message names the path
TILVO_ERROR_KIND(TextDecodeError);  // a text file is not valid UTF-8
TILVO_ERROR_KIND(ManifestBusy);     // another installer kept the install manifest locked too long
TILVO_ERROR_KIND(CatalogError);
TILVO_ERROR_KIND(PayloadError);
TILVO_ERROR_KIND(RuntimeInstallError);
TILVO_ERROR_KIND(ReleaseStop);       // a maker tool stops; the message is the whole report
TILVO_ERROR_KIND(CarriedDataError);  // the data appended to the launcher is damaged

#undef TILVO_ERROR_KIND

// The kind name of any exception: ours, std::filesystem's ("FileSystemError"), or
// "Error" for anything else.
std::string error_kind(const std::exception& error);

// "<kind>: <message>", the form in which the maker's tools show a failure with its kind.
std::string describe_error(const std::exception& error);

// The text a person running the installer is shown for a failure. The online path's named
// errors (CatalogError, PayloadError, RuntimeInstallError) keep "<kind>: <message>"; this code
// base's other kinds are internal names, and their messages say what failed and where on their
// own, so they show the message alone; a library's failure shows "Error: <message>" (a file-system
// one its message alone, which names itself).
std::string user_message(const std::exception& error);

}  // namespace tilvo
