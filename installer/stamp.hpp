// The release stamp: the release id a published launcher carries, its computation from the
// content a release ships, the label users read, and the text of the generated release
// module. Writing that module and freezing the launcher belong to publishing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tilvo {

// The release of a launcher that was not published.
inline constexpr std::string_view DEV = "dev";

// The release id compiled into this launcher: the constant of the generated release module
// `_release.hpp` in the installer's code folder when that module exists, DEV otherwise.
extern const std::string_view RELEASE;

// File name of the generated release module, left out of the launcher digest.
inline constexpr std::string_view RELEASE_MODULE = "_release.hpp";

// The release this launcher shows: the one freezing marked it with (launcher_mark), else RELEASE.
std::string_view launcher_release() noexcept;

// The release label: "<version> - release <id>" for a published launcher, "<version> - dev"
// otherwise. `release` defaults to this launcher's own (launcher_release).
namespace stamp {
std::string label(std::string_view version, std::string_view release = launcher_release());
}  // namespace stamp

// The release id (seven lowercase hexadecimal characters) of a catalog map and a launcher
// digest. Only `installer_min`, each product's `key` and its hosts' `sha256`, and each
// runtime platform entry's `sha256` count; the order of products and hosts does not. A field
// that is absent or of another type than the catalog defines reads as absent (an empty text,
// no products, no hosts); a non-map value inside a runtime block is skipped. Never throws
// for the catalog's content.
std::string compute(const nlohmann::ordered_json& catalog, std::string_view launcher = "");
std::string compute(const nlohmann::json& catalog, std::string_view launcher = "");

// The source file extensions that make up the launcher's own source.
inline constexpr std::string_view LAUNCHER_SOURCE_EXTENSIONS[] = {".cpp", ".hpp", ".h", ".in"};

// The SHA-256 hex digest (64 lowercase characters) of the launcher's own source: the regular
// files directly in `package_dir` (default: the installer's code folder) whose extension is
// one of LAUNCHER_SOURCE_EXTENSIONS, except the release module, in ascending byte order of
// their UTF-8 names, each fed as name, zero byte, content, zero byte. Subfolders are not
// walked. Throws FileSystemError when the folder or a file cannot be read.
std::string launcher_digest(const std::filesystem::path& package_dir = {});

// The whole text of the generated release module for a release id: one comment line and the
// constant. Throws InvalidRequest unless the id is seven lowercase hexadecimal characters, so
// nothing else can reach the compiled source.
std::string release_module_text(std::string_view release_id);

// The release id that a release module's text defines. Throws InvalidRequest when it defines
// none, or a text that is not a release id.
std::string release_of_module(std::string_view module_text);

}  // namespace tilvo
