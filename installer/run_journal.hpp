// The install run's write-ahead notes in the install manifest, so that every file a run writes
// stays findable however the run ends: before a pair copies its first file, its destinations and
// the paths it will write are noted (member `unfinished_run`); once its extra steps ran, its pair
// result takes their place; the run's one record of its pairs removes the notes. What a run that
// died (killed, or stopped by a full disk) left noted is settled by the next install or uninstall.
// Deploying and recording are install_run's and manifest's; this module takes no lock itself:
// every caller holds the manifest lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "manifest.hpp"

namespace tilvo {

// The manifest could not take one of a run's notes: the run must stop before it copies more.
class JournalWriteError : public FileSystemError {
  public:
    using FileSystemError::FileSystemError;
};

// One run's notes. Each change rewrites the manifest (atomically) before the caller goes on.
class RunJournal {
  public:
    // Lines for the user (an unreadable manifest kept aside) go to `notes` when given.
    explicit RunJournal(ManifestNotes* notes = nullptr) : notes_(notes) {}

    // Notes that the pair is about to be deployed: `intent` holds its destinations and every
    // path it will write. Throws JournalWriteError when the manifest cannot be written; the
    // caller must then copy nothing.
    void started(std::string_view key, std::string_view host, const nlohmann::ordered_json& version,
                 const manifest::HostRecord& intent);
    // Notes the pair's result once its extra steps ran. Throws JournalWriteError.
    void done(std::string_view key, std::string_view host, const manifest::HostRecord& result);
    // Forgets a pair that failed: it is not recorded, like any failed pair. Written with the
    // next change.
    void forget(std::string_view key, std::string_view host);
    // Removes every note of this run (a run that undid its pairs, or recorded none); writes
    // only when something was noted. Throws JournalWriteError.
    void clear();

  private:
    void write();
    manifest::UnfinishedPair& pair(std::string_view key, std::string_view host);

    std::vector<manifest::UnfinishedPair> pairs_;
    ManifestNotes* notes_;
    bool written_ = false;
};

// Records in `doc` what the pairs it holds as unfinished wrote and removes the notes: every
// noted path still on disk joins the host record of its product and host (a pair that finished
// its steps brings its step reports along), so the next uninstall removes it and the next
// install replaces it; nothing recorded before is dropped. A pair of which nothing is on disk is
// forgotten. Returns the line that says what was recorded; absent when there was nothing.
std::optional<std::string> settle_unfinished(manifest::Document& doc);

// settle_unfinished on the manifest file, written back when it held notes; its line (and the
// note of an unreadable manifest kept aside) goes to `notes`. Throws FileSystemError when the
// manifest cannot be written.
void settle_unfinished_run(ManifestNotes* notes = nullptr);

}  // namespace tilvo
