// Payload deployment: copying one staged payload folder into one host destination, driven
// only by its payload spec, and the link-aware removal primitives (`is_link`, `remove_tree`) that
// rollback and uninstall share. It does not record anything: callers keep the returned paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "products.hpp"

namespace tilvo {

// Name of the install spec at a staged online payload's root; never deployed.
inline constexpr std::string_view INSTALL_SPEC_NAME = "_install.json";

// Deploys `payload_dir` into `dest_dir` (created with its parents when missing) and returns
// every path written there, as UTF-8 text in write order: the bundle folder (when the payload
// has one), the loose files in code-point order of their names, then the files of each merge
// folder. A null spec means the payload came without one.
// Throws DeployError for a null spec ("no install spec for this payload"), a missing payload
// folder ("payload not built: ..."), a payload larger than the free space of `dest_dir` ("the
// payload needs <n> bytes, more than the <m> bytes free in <dest>", before anything is copied)
// or a previous bundle that cannot be removed ("cannot replace
// the previous install at ..."); InvalidRequest for a spec that could write outside
// `dest_dir`; FileSystemError naming the path for any other file-system failure. Nothing is
// undone on failure.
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
// there is overwritten all the same. Throws FileSystemError.
void copy_one_file(const std::filesystem::path& from, const std::filesystem::path& to);

// True for a symbolic link, and on Windows also for a junction (any reparse point). Never
// follows the path; an unreadable or missing path is not a link.
bool is_link(const std::filesystem::path& path) noexcept;

// Removes a link itself (never its target), a whole folder tree, or a file; an absent path is
// not an error. A folder tree is removed as far as possible and never reports an error, so a
// caller that must know tests afterwards whether the path is gone. Throws FileSystemError
// naming the path when a link or a file cannot be deleted.
void remove_tree(const std::filesystem::path& path);

}  // namespace tilvo
