// Reading and writing whole files: UTF-8 checks, native line ends, atomic replacement, and
// the few file-system queries and error texts the modules share. Knows nothing of what the
// files mean.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

#include "errors.hpp"

namespace tilvo {

// UTF-8 path text <-> std::filesystem::path, the only crossing between the two.
std::filesystem::path to_path(std::string_view utf8);
std::string path_string(const std::filesystem::path& path);
// The path with '/' between its parts (the generic form), as UTF-8 text.
std::string generic_path_string(const std::filesystem::path& path);

// `base` with each part appended as one more path component, as UTF-8 text.
std::string join_path(const std::filesystem::path& base,
                      std::initializer_list<std::string_view> parts);

// True when a folder stands at the path, following links; false when nothing or anything
// else does, or when it cannot be told. Never throws.
bool is_folder(const std::filesystem::path& path) noexcept;

// True when anything stands at the path, following links; false when nothing does, or when it
// cannot be told. Never throws.
bool is_present(const std::filesystem::path& path) noexcept;

// "<what> <path>: <the error's text>", the form of every file-system failure the installer
// reports.
FileSystemError file_system_error(std::string_view what, const std::filesystem::path& path,
                                  const std::error_code& error);
// The same for an errno value.
FileSystemError file_system_error(std::string_view what, const std::filesystem::path& path,
                                  int errno_value);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The whole file as bytes. Throws FileSystemError naming the path when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The whole file as UTF-8 text. Throws FileSystemError when unreadable, TextDecodeError
// when the bytes are not UTF-8.
std::string read_utf8_file(const std::filesystem::path& path);

// Line feeds turned into the platform's line ends (CR LF on Windows).
std::string to_native_line_ends(std::string_view text);

// Writes the bytes as they are over the file in place (a crash may leave it half written;
// state files use write_file_atomic). Throws FileSystemError.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes text with its line feeds turned into the platform's line ends.
void write_text_file(const std::filesystem::path& path, std::string_view text);

// Replaces the file atomically: a temporary file in the same folder
// (`<name>.tmp-<process id>-<n>`) given the target's permission bits (on Windows its
// attributes), flushed to disk, then renamed over the target. The target is either the old
// or the new content at every moment; the temporary file is removed on failure, and stale
// temporaries of the target are removed first. Throws FileSystemError.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// A new name for the temporary file of an atomic write of `path` in the same folder:
// `<name>.tmp-<process id>-<n>`, the form remove_stale_temporaries recognises.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Removes the temporaries of `path` that an atomic write left when its process died: those
// of a process that no longer runs or older than a day, and those named as earlier builds
// named them. Other files, and temporaries of a live writer, stay. Never throws.
void remove_stale_temporaries(const std::filesystem::path& path);

// The same for every file of `folder` that is a temporary of some target name that
// `is_target` accepts (every name when it is empty): a folder whose targets change their
// names (one per version, say) keeps no temporary of a name never written again. Never throws.
void remove_stale_temporaries_in(const std::filesystem::path& folder,
                                 const std::function<bool(std::string_view)>& is_target = {});

}  // namespace tilvo
