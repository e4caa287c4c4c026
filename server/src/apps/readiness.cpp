#include "apps/readiness.hpp"

#include "apps/descriptors.hpp"
#include "apps/events.hpp"
#include "pipe/envelope_replies.hpp"
#include "zov/core/text.hpp"
#include "zov/http/json_response.hpp"

namespace zov::server {

std::string normalize_readiness_status(std::string_view status) {
  std::string word = ascii_lower(trim(status));
  if (word == "ok" || word == "up" || word == "serving") return "ready";
  if (word == "loading") return "starting";
  return word;
}

std::expected<const AppManifest*, http::Response> require_readiness_app(const AppRegistry& registry,
                                                                      std::string_view name) {
  const AppManifest* app = find_app(registry, name);
  if (!app) return std::unexpected(http::json_error_response(404, "App '" + std::string(name) + "' not found"));
  if (!app->readiness_support) {
    return std::unexpected(http::json_error_response(404, "App '" + std::string(name) + "' does not support readiness"));
  }
  return app;
}

std::optional<std::string> validate_pipe_readiness(bool uses_pipe_readiness,
                                                   const std::optional<std::string>& current_shell_id,
                                                   const std::string& reporting_shell_id,
                                                   const pipe::PipeEnvelope& envelope) {
  if (envelope.method != "app.readiness" || envelope.kind != pipe::PipeMessageKind::notification ||
      envelope.target_name != pipe::kServerNodeName || envelope.protocol_version != 1) {
    return "invalid pipe readiness envelope";
  }
  if (!uses_pipe_readiness) return "app does not declare pipe readiness";
  if (!current_shell_id || *current_shell_id != reporting_shell_id) return "readiness came from a non-current worker";
  if (!envelope.params || !envelope.params->is_object()) return "pipe readiness params must be an object";
  const Json& params = *envelope.params;
  if (params.size() != 2 || params.value("status", Json()) != "ready" || params.value("phase", Json()) != "serving") {
    return "invalid pipe readiness payload";
  }
  return std::nullopt;
}

asio::awaitable<Result<void>> apply_pipe_readiness(SharedState state, std::string app_id, std::string shell_id,
                                                   pipe::PipeEnvelope envelope) {
  bool uses_pipe = false;
  {
    const AppRegistry registry = snapshot_app_registry(*state);
    const AppManifest* app = find_app(registry, app_id);
    if (!app) co_return fail("unknown readiness app");
    uses_pipe = app_uses_pipe_readiness(*app);
    app_id = app->id;  // the tables are keyed by the canonical id
  }
  Json record = {{"app_id", app_id}, {"phase", "serving"}, {"shell_id", shell_id}, {"source", "worker_pipe"},
                 {"status", "ready"}};
  // Readiness table first, then the running-app table.
  auto refused = state->app_readiness->write([&](ReadinessTable& readiness) -> std::optional<std::string> {
    auto current = state->running_apps->read([&](const RunningAppTable& running) -> std::optional<std::string> {
      auto it = running.find(app_id);
      if (it == running.end()) return std::nullopt;
      return it->second.shell_id;
    });
    if (auto error = validate_pipe_readiness(uses_pipe, current, shell_id, envelope)) return error;
    readiness.insert_or_assign(app_id, record);
    return std::nullopt;
  });
  if (refused) co_return fail(*refused);
  publish_apps_event(*state, "app_readiness_changed", Json{{"app_id", app_id}, {"readiness", std::move(record)}});
  co_await publish_catalog_snapshot(state);
  co_return Result<void>{};
}

}  // namespace zov::server
