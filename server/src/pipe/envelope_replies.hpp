#pragma once
// The replies that answer a request: addressed from the local end back to the requester.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pipe/envelope.hpp"
#include "zov/core/json.hpp"

namespace zov::server::pipe {

// The local end that answers a request.
struct PipeNode {
  std::string name;
  std::uint32_t nid = 0;
};

inline constexpr std::string_view kServerNodeName = "framework.tarnik";
inline constexpr std::uint32_t kServerNodeNid = 1;

PipeError pipe_error_new(std::string code, std::string message, bool retryable, std::optional<Json> details = {});

PipeEnvelope pipe_result_reply(const PipeEnvelope& request, const PipeNode& local, Json result);
PipeEnvelope pipe_packed_result_reply(const PipeEnvelope& request, const PipeNode& local, msgpack::Packed result);
PipeEnvelope pipe_error_reply(const PipeEnvelope& request, const PipeNode& local, PipeError error);

}  // namespace zov::server::pipe
