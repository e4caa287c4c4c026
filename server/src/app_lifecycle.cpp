#include "app_lifecycle.hpp"

#include <mutex>

namespace zov::server {

std::optional<RunningApp> running_app_for(const ServerState& state, const std::string& app_id) {
  std::shared_lock lock(state.running_apps->mutex);
  auto it = state.running_apps->apps.find(app_id);
  if (it == state.running_apps->apps.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<Result<void>> apply_pipe_readiness(SharedState, std::string, std::string, pipe::PipeEnvelope) {
  co_return fail("unknown readiness app");
}

asio::awaitable<std::expected<Json, OpenRefusal>> open_app_for_intent(OpenRequest, SharedState) {
  co_return std::unexpected(OpenRefusal{404});
}

}  // namespace zov::server
