#include "pipe/envelope_replies.hpp"

namespace zov::server::pipe {
namespace {

PipeEnvelope reply_to(const PipeEnvelope& request, const PipeNode& local, PipeMessageKind kind) {
  PipeEnvelope reply;
  reply.kind = kind;
  reply.id = request.id;
  reply.origin_nid = local.nid;
  reply.origin_name = local.name;
  reply.target_nid = request.origin_nid;
  reply.target_name = request.origin_name;
  reply.project_generation = request.project_generation;
  reply.workspace_root = request.workspace_root;
  reply.correlation_id = request.correlation_id;
  reply.op_id = request.op_id;
  return reply;
}

}  // namespace

PipeError pipe_error_new(std::string code, std::string message, bool retryable, std::optional<Json> details) {
  return PipeError{std::move(code), std::move(message), retryable, std::move(details)};
}

PipeEnvelope pipe_result_reply(const PipeEnvelope& request, const PipeNode& local, Json result) {
  auto reply = reply_to(request, local, PipeMessageKind::response);
  reply.result = std::move(result);
  return reply;
}

PipeEnvelope pipe_packed_result_reply(const PipeEnvelope& request, const PipeNode& local, msgpack::Packed result) {
  auto reply = reply_to(request, local, PipeMessageKind::response);
  reply.packed_result = std::move(result);
  return reply;
}

PipeEnvelope pipe_error_reply(const PipeEnvelope& request, const PipeNode& local, PipeError error) {
  auto reply = reply_to(request, local, PipeMessageKind::error);
  reply.error = std::move(error);
  return reply;
}

}  // namespace zov::server::pipe
