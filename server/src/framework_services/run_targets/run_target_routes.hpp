#pragma once
// GET /api/run-targets/routes (every route, once), GET /api/run-targets/events (the same as
// server-sent events: a snapshot, then each published projection, a fresh snapshot after lagging)
// and the tunnel.

#include <chrono>
#include <memory>

#include "framework_services/run_targets/run_target_registry.hpp"
#include "zov/http/message.hpp"
#include "zov/http/router.hpp"

namespace zov::server::run_targets {

inline constexpr std::chrono::milliseconds kRunTargetKeepAlive{25'000};

// One event: the `event` line, the `data` line with the compact projection, an empty line.
std::string run_target_sse_event(std::string_view name, const RunTargetRouteProjection& projection);

// The stream's body, subscribed when made.
std::shared_ptr<http::BodyStream> run_target_event_stream(std::shared_ptr<RunTargetRegistry> registry,
                                                          std::chrono::milliseconds keep_alive);

http::Router run_target_http_routes(std::shared_ptr<RunTargetRegistry> registry,
                                    std::chrono::milliseconds keep_alive = kRunTargetKeepAlive);

}  // namespace zov::server::run_targets
