#pragma once
// The params of `search.changes.start` and `search.changes.paths`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "request_types/decode.hpp"
#include "request_types/pipe_error.hpp"

namespace zov::server::records {

struct ChangesRequest {
  std::optional<std::string> dto;  // when given, "SearchChangesRequest"
  std::optional<std::uint16_t> version;
  std::optional<std::string> root;
  std::optional<std::uint64_t> project_generation;
  std::optional<std::string> correlation_id;
  std::optional<std::string> base;  // none: "HEAD"
  bool head_view = false;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> snapshot_token;
  bool projection = false;
  std::optional<std::uint64_t> search_threads;
  static const Declaration<ChangesRequest>& declaration();

  std::uint64_t page_size() const { return projection ? 700 : 40; }
};

struct ChangesPathsRequest {
  std::optional<std::string> root;
  std::string base;
  std::vector<std::string> paths;
  static const Declaration<ChangesPathsRequest>& declaration();
};

// Decode (absent params: an empty object; refusals carry the decoding text alone) and
// fill `root` (and for ChangesRequest `projectGeneration`) from the envelope.
std::expected<ChangesRequest, PipeError> read_changes_request(std::optional<Json> params, const EnvelopeContext& envelope);
std::expected<ChangesPathsRequest, PipeError> read_changes_paths_request(std::optional<Json> params,
                                                                         const EnvelopeContext& envelope);

}  // namespace zov::server::records
