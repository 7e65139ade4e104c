// Payload deployment: copying one staged payload folder into one host destination, driven
// only by its payload spec, and the link-aware removal primitives (`is_link`, `remove_tree`) that
// rollback and uninstall share. It does not record anything: callers keep the returned paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.hpp"
#include "products.hpp"

namespace tilvo {

// Name of the install spec at a staged online payload's root; never deployed.
inline constexpr std::string_view INSTALL_SPEC_NAME = "_install.json";

// One deployment worked out before anything is written: what it copies from where, and every
// path it will write.
struct DeployPlan {
    PayloadSpec spec;
    std::filesystem::path payload_dir;
    std::filesystem::path dest_dir;
    // As UTF-8 text in write order: the bundle folder (when the payload has one), the loose files
    // in code-point order of their names, then the files of each merge folder.
    std::vector<std::string> paths;
};

// Works out the deployment of `payload_dir` into `dest_dir` without writing anything, so that a
// caller can note what it is about to write first. A null spec means the payload came without
// one. Throws DeployError for a null spec ("no install spec for this payload"), a missing
// payload folder ("payload not built: ..."), a path that would be written through a link or
// junction below `dest_dir` ("cannot install through <link>: ..."; an uninstall never follows
// one, so such a file could never be removed) or a payload larger than the free space of
// `dest_dir` ("the payload needs <n> bytes, more than the <m> bytes free in <dest>");
// InvalidRequest for a spec that could write outside `dest_dir`; FileSystemError when the
// payload cannot be read.
DeployPlan plan_deploy(const PayloadSpec* spec, const std::filesystem::path& payload_dir,
                       const std::filesystem::path& dest_dir);

// One file a deployment wrote: its path below the destination ('/' between the parts), and the
// size and SHA-256 (lowercase hexadecimal) of the bytes written, taken as they were copied.
struct DeployedFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const DeployedFile&) const = default;
};

// Carries a plan out: creates `dest_dir` with its parents when missing, replaces the bundle
// folder, copies the loose files and merges the merge folders. Returns every path written, in
// the plan's order; with `files`, every file copied (those inside the bundle folder included)
// is appended to it with its size and digest (read back from the written file on a second
// thread while the next files are copied, so the digests cost no more than the copy's time
// where a second processor is free). Throws DeployError for a previous bundle that
// cannot be removed ("cannot replace the previous install at ..."), FileSystemError naming the
// path for any other file-system failure. Nothing is undone on failure.
std::vector<std::string> carry_out(const DeployPlan& plan,
                                   std::vector<DeployedFile>* files = nullptr);

// One file a plan writes: where its bytes come from and its path below the destination, as
// DeployedFile names it.
struct PlannedFile {
    std::filesystem::path source;
    std::string path;
};

// Every file carrying `plan` out copies, in copy order (the bundle's files included). Throws
// FileSystemError when the payload cannot be listed.
std::vector<PlannedFile> planned_files(const DeployPlan& plan);

// One file that carrying a plan out would write, and the staged file its bytes come from.
struct PlannedCopy {
    std::filesystem::path from;
    std::filesystem::path to;
};

// The files of planned_files(plan) with their whole path in the destination. Reads the payload
// only. Throws FileSystemError when it cannot be listed.
std::vector<PlannedCopy> planned_copies(const DeployPlan& plan);

// plan_deploy, then carry_out: deploys `payload_dir` into `dest_dir` and returns every path
// written there. Throws what those two throw.
std::vector<std::string> deploy_spec(const PayloadSpec* spec,
                                     const std::filesystem::path& payload_dir,
                                     const std::filesystem::path& dest_dir);

// `deploy_spec` with the product table's spec for (key, host). Throws DeployError
// ("<key> does not target <host>") when the table gives the product no payload for that host,
// InvalidRequest for a key the table does not define.
std::vector<std::string> deploy_payload(std::string_view key, std::string_view host,
                                        const std::filesystem::path& payload_dir,
                                        const std::filesystem::path& dest_dir);

// Copies a file's bytes, permission bits and modification time, following a link at `from`.
// A link standing at `to` is replaced rather than written through, and a write-protected file
// there is overwritten all the same. A staged file with a registered byte range (below) gets
// that range's bytes instead of its own. Every file deployment writes passes through here.
// Throws FileSystemError.
void copy_one_file(const std::filesystem::path& from, const std::filesystem::path& to);

// ---- Staged files whose bytes lie elsewhere ----------------------------------------------
// A payload source may stage a payload without writing its bytes: a file of the staged folder is
// then a placeholder of the right size, permission bits and time, and the source registers here
// which byte range of which file holds its content. copy_one_file copies that range in place of
// the placeholder's (empty) content, so the bytes are copied once, straight to the destination.
// Only deployment reads a staged payload's files; anything else would see the placeholder. An
// entry is keyed by the staged file's path as deploy_spec reaches it: the folder that `stage`
// returned joined with the names below it. The source that registered entries drops them (with
// drop_staged_ranges) before it removes its staging folder. All three are thread-safe.

// Registers `bytes` as the content of the staged file `staged`, replacing an earlier entry.
void register_staged_range(const std::filesystem::path& staged, const platform::FileRange& bytes);

// Drops the entries of every staged file below `folder`.
void drop_staged_ranges(const std::filesystem::path& folder);

// The range registered for `staged`; absent when the file holds its own bytes.
std::optional<platform::FileRange> staged_range(const std::filesystem::path& staged);

// True for a symbolic link, and on Windows also for a junction (any reparse point). Never
// follows the path; an unreadable or missing path is not a link.
bool is_link(const std::filesystem::path& path) noexcept;

// The first folder strictly between `root` and `path` (by their text, outermost first) that
// is a link or junction; absent when there is none or `path` does not lie below `root`.
std::optional<std::filesystem::path> link_on_the_way(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);

// Removes a link itself (never its target), a whole folder tree, or a file; an absent path is
// not an error. A folder tree is removed as far as possible and never reports an error, so a
// caller that must know tests afterwards whether the path is gone. Throws FileSystemError
// naming the path when a link or a file cannot be deleted.
void remove_tree(const std::filesystem::path& path);

}  // namespace tilvo
