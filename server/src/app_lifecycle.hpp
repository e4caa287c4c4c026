#pragma once
// What the pipe side needs of the app lifecycle. The app registry is not part of this build, so
// no app is known: readiness and app opening answer the refusals for an unknown app.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app_registry.hpp"
#include "pipe/envelope.hpp"
#include "request_types/app_records.hpp"
#include "server_state.hpp"
#include "zov/async/asio.hpp"
#include "zov/core/error.hpp"

namespace zov::server {

// Applies a worker's "app.readiness" announcement to its app.
asio::awaitable<Result<void>> apply_pipe_readiness(SharedState state, std::string app_id, std::string shell_id,
                                                   pipe::PipeEnvelope envelope);

// An HTTP status answered by the open operation.
struct OpenRefusal {
  std::uint16_t status;
};

asio::awaitable<std::expected<Json, OpenRefusal>> open_app_for_intent(records::OpenRequest request, SharedState state);

}  // namespace zov::server
