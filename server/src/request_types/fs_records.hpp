#pragma once
// The params of the `fs.` listing, mutation and directory-usage methods, and the query of
// /api/browse.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request_types/decode.hpp"
#include "request_types/pipe_error.hpp"

namespace zov::server::records {

struct FsListDirectoryRequest {
  std::optional<std::string> root;
  std::optional<std::string> path;
  std::optional<std::uint64_t> project_generation;
  bool hidden = false;
  bool resolve_symlinks = false;
  static const Declaration<FsListDirectoryRequest>& declaration();
};

struct FsListDirectoriesRequest {
  std::optional<std::string> root;
  std::vector<std::string> paths;
  std::optional<std::uint64_t> project_generation;
  bool hidden = false;
  bool resolve_symlinks = false;
  static const Declaration<FsListDirectoriesRequest>& declaration();
};

// One record for the six changing methods; alternative spellings stay separate fields
// and each method picks among them (the accessors below).
struct FsMutationRequest {
  std::optional<std::string> root;
  std::optional<std::string> path;
  std::optional<std::string> parent_rel;
  std::optional<std::string> name;
  std::optional<std::string> new_name;
  std::optional<std::string> source;
  std::optional<std::string> source_path;
  std::optional<std::string> destination;
  std::optional<std::string> destination_path;
  std::optional<std::string> dest_path;
  std::optional<std::string> dest_rel;
  std::optional<std::uint64_t> project_generation;
  bool recursive = false;
  bool allow_source_outside_root = false;
  static const Declaration<FsMutationRequest>& declaration();

  // Chosen by presence, not content: a blank `destination` still selects the root.
  const std::optional<std::string>& source_text() const;
  const std::optional<std::string>& destination_text() const;  // none: the root
  const std::optional<std::string>& parent_text() const;       // none: the root
  const std::optional<std::string>& new_name_text() const;     // for fs.rename
};

// `fs.directoryUsage.start` and `fs.directoryUsage.cancel`.
struct DirectoryUsageParams {
  std::string scan_id;
  std::optional<std::string> root;
  std::optional<std::string> path;
  static const Declaration<DirectoryUsageParams>& declaration();
};

// GET /api/browse
struct BrowseQuery {
  std::string path = "~";
  std::string root = "home";
  bool sudo = false;
  bool hidden = false;
  bool resolve_symlinks = false;
  static const Declaration<BrowseQuery>& declaration();
};

// Decodes the params of an `fs.` listing or mutation method (absent params: an empty
// object) and fills an absent `root` and `projectGeneration` from the envelope.
template <class R>
std::expected<R, PipeError> read_fs_request(std::string_view method, std::optional<Json> params,
                                            const EnvelopeContext& envelope) {
  auto request = from_value<R>(params ? std::move(*params) : Json::object());
  if (!request) return std::unexpected(invalid_params("invalid " + std::string(method) + " params: " + request.error().message));
  fill_absent(request->root, envelope.workspace_root);
  fill_absent(request->project_generation, envelope.project_generation);
  return std::move(*request);
}

// The directory-usage methods (absent params: null): decoding and the `scanId` length.
std::expected<DirectoryUsageParams, PipeError> read_directory_usage(std::optional<Json> params);
// `fs.directoryUsage.start` once the owner's scan ids and the admission limit are
// checked: an absent `root` becomes the envelope's, and `root` and `path` are bounded.
std::expected<void, PipeError> check_usage_start(DirectoryUsageParams& request, const EnvelopeContext& envelope);

}  // namespace zov::server::records
