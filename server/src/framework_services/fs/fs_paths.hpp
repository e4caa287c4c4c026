#pragma once
// Roots and paths of the file service as clients send them, made absolute and confined to their
// root. Confinement is lexical: "." and ".." are cleaned without touching the disk and the result
// must lie inside the equally cleaned root, component by component. Links are not resolved here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework_services/fs/fs_error.hpp"
#include "zov/core/error.hpp"

namespace zov::server::files {

template <class T>
using FsResult = std::expected<T, FsError>;

// HOME as it is now (its bytes), else ".".
std::filesystem::path home_directory();

// Trimmed; blank or absent is "~"; expanded against the home directory (relative text lands below
// it) and cleaned. Fails only for text holding NUL, which a system call would cut short.
FsResult<std::filesystem::path> resolve_fs_root(const std::optional<std::string>& root);

// A path inside `root`: the trimmed text, or `fallback` when absent or blank; "path is required"
// when that is empty. Absolute and "~" texts stand on their own, others are joined to the root.
FsResult<std::filesystem::path> resolve_fs_path(const std::filesystem::path& root, const std::optional<std::string>& text,
                                                std::string_view fallback);

// The same for the entry a mutation changes (deletes, renames, moves away): the root itself is
// refused as a path outside it is.
FsResult<std::filesystem::path> resolve_fs_mutation_target(const std::filesystem::path& root,
                                                           const std::optional<std::string>& text);

// The root and the target a listing or scan works on; `target` is absent when the target lies
// outside the root (the caller decides the error). A blank path is the root itself.
struct FsTarget {
  std::filesystem::path root;
  std::optional<std::filesystem::path> target;
};
FsResult<FsTarget> resolve_fs_target(const std::optional<std::string>& root, const std::optional<std::string>& path);

// Metadata readable (links followed), else NotFound "path does not exist".
FsResult<void> require_existing_path(const std::filesystem::path& path);
// Nothing readable there (a dangling link counts as absent), else "path already exists: <path>".
FsResult<void> require_absent_path(const std::filesystem::path& path);
// The trimmed name of a new entry: one path component, not "." or "..".
FsResult<std::string> validate_entry_name(const std::optional<std::string>& name);

// Whether the metadata of `path`, links followed, says directory (a failure says no).
bool is_directory(const std::filesystem::path& path);

// `path` relative to `root` ("" for the root itself, components joined with "/"); both cleaned;
// none when `path` lies outside.
std::optional<std::string> relative_text(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace zov::server::files
