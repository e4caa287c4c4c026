#pragma once
// The six changing operations of the file service: copy, move, create a file or a directory,
// delete and rename, each confined to the request's root (only a copy's or move's source may lie
// outside it, on request).
//
// Every path is reached from the root one name at a time (zov/core/beneath.hpp): a link on the way
// leads on while it stays inside the root, and one that leads out is refused as a path outside the
// root is; a link at the end of what is deleted, renamed or moved is that entry itself. Trees are
// walked by directory descriptors, never by path: a folder swapped for a link while an operation
// runs is treated as the link, so nothing outside the tree is read, written or removed. Every file
// and folder an operation creates is created exclusively and never through a link.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework_services/fs/fs_paths.hpp"
#include "request_types/fs_records.hpp"
#include "zov/core/fd.hpp"

namespace zov::server::files {

struct FsMutationResult {
  std::string root;
  std::optional<std::uint64_t> project_generation;
  std::string operation;
  std::vector<std::string> changed_paths;
  std::vector<std::string> absolute_paths;

  Result<Json> to_reply() const;
};

Result<Json> write_fs_mutation_result(const FsMutationResult& result);

FsResult<FsMutationResult> fs_copy(const records::FsMutationRequest& request);
FsResult<FsMutationResult> fs_move(const records::FsMutationRequest& request);
FsResult<FsMutationResult> fs_create_file(const records::FsMutationRequest& request);
FsResult<FsMutationResult> fs_create_directory(const records::FsMutationRequest& request);
FsResult<FsMutationResult> fs_delete(const records::FsMutationRequest& request);
FsResult<FsMutationResult> fs_rename(const records::FsMutationRequest& request);

// The steps the operations share, exposed for their tests.
FsResult<std::filesystem::path> resolve_move_source(const std::filesystem::path& root,
                                                    const records::FsMutationRequest& request);
// The destination folder, opened from the root.
struct DestinationDir {
  std::filesystem::path path;
  Fd folder;
};
FsResult<DestinationDir> resolve_destination_dir(const std::filesystem::path& root,
                                                 const records::FsMutationRequest& request);
// A directory copied or moved into itself would copy its own copy: refused.
FsResult<void> check_target_outside_source(const std::filesystem::path& source, const std::filesystem::path& target);
FsMutationResult build_fs_mutation_result(const std::filesystem::path& root, std::optional<std::uint64_t> generation,
                                          std::string operation, const std::vector<std::filesystem::path>& paths);

}  // namespace zov::server::files
