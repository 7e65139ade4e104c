// The Python 3.9 runtime that Harmony loads: its catalog entry, the outcome record of an
// install attempt and the attempt itself (download, signed-digest check, the official
// installer run unattended, the re-probe). Detecting Python is detection's job.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "build_settings.hpp"
#include "download_progress.hpp"
#include "platform.hpp"
#include "process.hpp"

namespace tilvo {

class Catalog;  // the verified online catalog

// Shown when a catalog entry carries no version.
inline constexpr std::string_view PYTHON39_VERSION = "3.9.13";
// The official Python 3.9.13 release page, named wherever users are told to install by hand.
inline constexpr std::string_view PYTHON39_URL = settings::PYTHON39_URL;

// The Windows installer's unattended, per-user arguments: on PATH, without tests, docs,
// launcher, file associations or shortcuts.
inline constexpr std::array<std::string_view, 8> WIN_ARGS = {
    "/passive",      "InstallAllUsers=0",  "PrependPath=1",    "Include_test=0",
    "Include_doc=0", "Include_launcher=0", "AssociateFiles=0", "Shortcuts=0"};

// Installer exit codes with a meaning of their own.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_REBOOT = 3010;          // done; Windows asks for a restart
inline constexpr int EXIT_USER_CANCELLED = 1602;  // the user cancelled the installer

// macOS's own package installer, by absolute path so that a program earlier on the search
// path is never run with root rights in its place.
inline constexpr std::string_view MAC_INSTALLER = "/usr/sbin/installer";

// The catalog's `python39` entry for one platform.
struct RuntimeEntry {
    std::string url;  // absolute
    std::string sha256;
    std::optional<std::uint64_t> size;
    std::string version;  // may be empty
};

// The outcome of one install attempt; `msg` is the one line shown to the user.
struct RuntimeResult {
    bool ok = false;  // Python 3.9 was found after the installer ran
    std::string msg;
    std::string path;     // the interpreter found, on success
    bool reboot = false;  // the installer asked for a restart
    bool operator==(const RuntimeResult&) const = default;
};

// Called with one line before the download and before the installer runs.
using RuntimeProgress = std::function<void(const std::string& text)>;
// Looks for a Python 3.9 interpreter; its path, or absent.
using PythonProbe = std::function<std::optional<std::string>()>;
// Runs the installer and waits for it; run_process's contract.
using InstallerRunner = std::function<ProcessResult(const ProcessRequest&)>;

// The Python 3.9 entry of a catalog for a platform ("win" or "mac"; absent: the running
// system's), or absent when there is no catalog or the catalog has no such entry. Never
// throws.
namespace runtimes {
std::optional<RuntimeEntry> entry(const Catalog* catalog,
                                  std::optional<std::string_view> platform = std::nullopt);
}  // namespace runtimes

// Downloads the entry's installer into `work` (empty: a new `tilvo_py39_` temporary folder),
// runs it only once its SHA-256 equals the entry's, and returns the outcome; never throws.
// `should_cancel` is asked once, between the digest check and the run. `os` picks the
// installer (the downloaded program on Windows, the system's package installer with root
// rights on macOS); `probe` (empty: detect_python39) decides success afterwards; `run` (empty:
// run_process) starts the installer. The downloaded file is deleted in every outcome. `watch`
// hears how far the download has come, as "Python <version>".
RuntimeResult install_python39(const std::optional<RuntimeEntry>& entry,
                               const std::filesystem::path& work = {},
                               const RuntimeProgress& progress = {},
                               const std::function<bool()>& should_cancel = {},
                               Os os = current_os(), const PythonProbe& probe = {},
                               const InstallerRunner& run = {}, const DownloadWatcher& watch = {});

}  // namespace tilvo
