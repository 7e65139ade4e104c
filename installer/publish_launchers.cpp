// Publishing's launchers: the Windows launchers that freezing left in out/, checked for the
// release they carry and signed, the Windows and macOS packages, and every launcher object held
// to its first bytes under its versioned name.
#include "publish.hpp"
#include "publish_internal.hpp"

#include <ostream>
#include <system_error>

#include "digest.hpp"
#include "errors.hpp"
#include "launcher_mark.hpp"
#include "pe_image.hpp"
#include "textio.hpp"
#include "zipfile.hpp"

namespace tilvo {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t ZIP_ATTRIBUTES_EXECUTABLE_0755 = 0755u << 16;
constexpr std::string_view SIGNED_DESCRIPTION = "Tilvo Tools Installer";

// The Windows package: the frozen launcher alone, reproducible like the payload archives.
fs::path windows_package(const fs::path& exe, const ReleaseLayout& layout) {
    const fs::path package = layout.out() / to_path(STABLE_WIN_ZIP);
    write_zip(package, {ZipMember{std::string(STABLE_EXE), exe}});
    return package;
}

// The macOS package: the entry script, then the launcher and its assets under `installer/`.
// Only a launcher built for macOS goes in, and only where publishing runs on macOS (where it
// was just rebuilt with this release); otherwise one line says why there is no package.
std::optional<fs::path> mac_package(const PublishSetup& setup, std::ostream& out) {
    const ReleaseLayout& layout = setup.freeze.layout;
    const fs::path script = layout.mac_entry_script();
    if (!is_present(script)) return std::nullopt;
    if (setup.freeze.os != Os::macos) {
        out << "macOS package left out: only a launcher built on macOS may go into it -- "
               "publish on a Mac to make it\n";
        return std::nullopt;
    }
    if (!detail::_is_macos_executable(setup.mac_launcher)) {
        out << "macOS package left out: " << path_string(setup.mac_launcher)
            << " is not a macOS executable\n";
        return std::nullopt;
    }
    std::vector<ZipMember> members = {
        ZipMember{path_string(script.filename()), script, ZIP_ATTRIBUTES_EXECUTABLE_0755},
        ZipMember{"installer/tilvo-tools-installer", setup.mac_launcher,
                  ZIP_ATTRIBUTES_EXECUTABLE_0755}};
    if (is_present(layout.assets()))
        for (ZipMember& member :
             folder_members(layout.assets(), "installer/assets/", PACKAGE_SKIPPED_FOLDERS))
            members.push_back(std::move(member));
    const fs::path package = layout.out() / to_path(STABLE_MAC_ZIP);
    fs::create_directories(layout.out());
    write_zip(package, members);
    return package;
}

// One launcher file under its stable and its versioned name, and what it is as a launcher (see
// launcher_content_digest).
struct LauncherObject {
    std::string_view stable;
    std::string versioned;
    fs::path file;
    std::string content;
};

void put_zero(std::string& bytes, std::uint64_t at, std::size_t width) {
    if (at + width <= bytes.size()) bytes.replace(at, width, width, '\0');
}

// A versioned name is cached for a year as immutable, so it must never get a second object.
// The first publication of a name records its object's digest in the release folder; when the
// same sources built again give other bytes (the release id stays the same), publishing stops
// before anything is uploaded, naming every such record.
void hold_versioned_names(const std::vector<LauncherObject>& objects, const std::string& release,
                          const ReleaseLayout& layout) {
    std::vector<std::pair<fs::path, std::string>> new_records;
    std::string conflicts;
    for (const LauncherObject& object : objects) {
        const fs::path record = layout.launchers() / to_path(object.versioned + ".sha256");
        if (!is_present(record))
            new_records.emplace_back(record, object.content + "  " + object.versioned + "\n");
        else if (read_file(record).substr(0, object.content.size()) != object.content)
            conflicts += "\n  " + object.versioned + " (recorded in " + path_string(record) + ")";
    }
    if (!conflicts.empty())
        throw ReleaseStop(
            "release " + release +
            " was published before with other launcher bytes (the same sources built again "
            "gave other bytes):" +
            conflicts +
            "\nA versioned name is cached as immutable and never gets a second object: publish a "
            "change of the launcher's sources for a new release id, or, if release " +
            release + " was never uploaded, remove those records and publish again.");
    for (const auto& [record, text] : new_records) {
        fs::create_directories(layout.launchers());
        write_file_atomic(record, text);
    }
}

LauncherObject launcher_object(std::string_view stable, const std::string& release,
                               const fs::path& file, std::string content) {
    return {stable, detail::_versioned(stable, release), file, std::move(content)};
}

}  // namespace

std::string detail::_launcher_content_digest(const fs::path& file) {
    const std::optional<PeLayout> layout = read_pe_layout_of(file);
    if (!layout || layout->certificate_offset == 0) return file_digest_hex(file);
    std::string bytes = read_file(file);
    bytes.resize(std::min<std::size_t>(bytes.size(), layout->certificate_offset));
    put_zero(bytes, layout->checksum_field, 4);
    put_zero(bytes, layout->security_entry, 8);
    return sha256_hex(bytes);
}

std::vector<fs::path> detail::_windows_launchers(const ReleaseLayout& layout) {
    std::vector<fs::path> launchers;
    for (std::string_view name : {STABLE_EXE, STABLE_OFFLINE_EXE})
        if (is_present(layout.out() / to_path(name)))
            launchers.push_back(layout.out() / to_path(name));
    return launchers;
}

void detail::_check_launcher_releases(const ReleaseLayout& layout, const std::string& release,
                                      std::ostream& out) {
    for (const fs::path& exe : _windows_launchers(layout)) {
        const std::optional<LauncherMark> mark = read_launcher_mark(read_file(exe));
        if (mark && mark->frozen && mark->release == release) continue;
        out << "WARNING: " << path_string(exe) << " carries release "
            << (mark && mark->frozen ? mark->release : std::string("(none)")) << ", not " << release
            << " -- freeze it again (on Windows, or publish there)\n";
    }
}

void detail::_sign_launchers(const ReleaseLayout& layout, const LauncherSigning& signing,
                             Strictness strict, std::ostream& out) {
    const std::vector<fs::path> launchers = _windows_launchers(layout);
    if (launchers.empty()) return;
    if (!signing.setup) {
        if (strict == Strictness::strict) out << "WARNING: " << UNSIGNED_NOTICE << '\n';
        return;
    }
    for (const fs::path& exe : launchers) {
        out << "signing " << path_string(exe) << " ...\n";
        sign_executable(*signing.setup, *signing.tool, exe, SIGNED_DESCRIPTION);
        verify_signature(*signing.setup, *signing.tool, exe);
        out << "  signed and time-stamped; the signature verifies\n";
    }
}

std::vector<Upload> detail::_launcher_uploads(const std::string& release, const PublishSetup& setup,
                                              std::ostream& out) {
    const ReleaseLayout& layout = setup.freeze.layout;
    std::vector<LauncherObject> launchers;
    for (const fs::path& exe : _windows_launchers(layout)) {
        const std::string content = _launcher_content_digest(exe);
        if (exe.filename() != to_path(STABLE_EXE)) {
            launchers.push_back(launcher_object(STABLE_OFFLINE_EXE, release, exe, content));
            continue;
        }
        launchers.push_back(launcher_object(STABLE_EXE, release, exe, content));
        const fs::path package = windows_package(exe, layout);
        // A launcher signed again carries another time stamp in the same package: the package is
        // the launcher it holds.
        launchers.push_back(
            launcher_object(STABLE_WIN_ZIP, release, package,
                            content == file_digest_hex(exe) ? file_digest_hex(package) : content));
    }
    if (std::optional<fs::path> mac = mac_package(setup, out))
        launchers.push_back(launcher_object(STABLE_MAC_ZIP, release, *mac, file_digest_hex(*mac)));
    hold_versioned_names(launchers, release, layout);
    std::vector<Upload> uploads;
    for (const LauncherObject& launcher : launchers) {
        uploads.push_back({std::string(launcher.stable), launcher.file});
        uploads.push_back({launcher.versioned, launcher.file});
    }
    return uploads;
}

}  // namespace tilvo
