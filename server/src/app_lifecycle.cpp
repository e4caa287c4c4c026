#include "app_lifecycle.hpp"

namespace zov::server {

asio::awaitable<Result<void>> apply_pipe_readiness(SharedState, std::string, std::string, pipe::PipeEnvelope) {
  co_return fail("unknown readiness app");
}

asio::awaitable<std::expected<Json, OpenRefusal>> open_app_for_intent(records::OpenRequest, SharedState) {
  co_return std::unexpected(OpenRefusal{404});
}

}  // namespace zov::server
