#pragma once
// Whether a running app is ready to serve: the readiness status vocabulary, the lookup of the
// readiness routes, and pipe readiness (a worker's "app.readiness" notification on its pipe).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "apps/registry.hpp"
#include "pipe/envelope.hpp"
#include "server_state.hpp"
#include "zov/async/asio.hpp"
#include "zov/core/error.hpp"
#include "zov/http/message.hpp"

namespace zov::server {

// Trimmed and ASCII-lowered; "ok", "up" and "serving" give "ready", "loading" gives "starting".
std::string normalize_readiness_status(std::string_view status);

// The app (by id or alias) when it supports readiness; else the 404 answer quoting `name`.
std::expected<const AppManifest*, http::Response> require_readiness_app(const AppRegistry& registry,
                                                                      std::string_view name);

// The first failed check as its error text: the envelope, the app's pipe readiness, the reporting
// worker being the current one, and the exact {"status":"ready","phase":"serving"} params.
std::optional<std::string> validate_pipe_readiness(bool uses_pipe_readiness,
                                                   const std::optional<std::string>& current_shell_id,
                                                   const std::string& reporting_shell_id,
                                                   const pipe::PipeEnvelope& envelope);

// Stores the worker's "ready" record and announces it (app_readiness_changed, then the catalog
// snapshot). The pipe bridge waits for it from its blocking thread; an error ends that bridge.
asio::awaitable<Result<void>> apply_pipe_readiness(SharedState state, std::string app_id, std::string shell_id,
                                                   pipe::PipeEnvelope envelope);

}  // namespace zov::server
