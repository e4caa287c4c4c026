#include "framework_services/pipe/replies.hpp"

namespace zov::server::framework {

pipe::PipeError encode_failed(std::string text) { return records::refusal("protocol.encodeFailed", std::move(text)); }

pipe::PipeError search_error_to_pipe_error(const search::SearchError& error) {
  using Kind = search::SearchError::Kind;
  switch (error.kind) {
    case Kind::missing_root:
      return records::refusal("search.missingRoot", "search request requires root or workspaceRoot");
    case Kind::invalid_root:
      return records::refusal("search.invalidRoot", error.message);
    case Kind::invalid_pattern:
      return records::refusal("search.invalidPattern", error.message);
    case Kind::invalid_regex:
      return records::refusal("search.invalidRegex", error.message);
    case Kind::invalid_request:
      return records::refusal("search.invalidRequest", error.message);
    case Kind::cancelled:
      return records::refusal("search.cancelled", "search job cancelled");
    case Kind::io:
      return pipe::pipe_error_new("search.io", error.message, true);
    case Kind::failed:
      return pipe::pipe_error_new("search.failed", error.message, true);
  }
  return pipe::pipe_error_new("search.failed", error.message, true);
}

records::EnvelopeContext envelope_context(const pipe::PipeEnvelope& request) {
  return {request.workspace_root, request.project_generation, request.correlation_id};
}

}  // namespace zov::server::framework
