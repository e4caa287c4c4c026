#include "framework_services/pipe/replies.hpp"

namespace zov::server::framework {

pipe::PipeError encode_failed(std::string text) { return records::refusal("protocol.encodeFailed", std::move(text)); }

records::EnvelopeContext envelope_context(const pipe::PipeEnvelope& request) {
  return {request.workspace_root, request.project_generation, request.correlation_id};
}

}  // namespace zov::server::framework
