#pragma once
// The four `runTarget.` pipe methods on the route registry: register one port or a route set,
// release, list.

#include <optional>

#include "framework_services/run_targets/run_target_registry.hpp"
#include "pipe/envelope_replies.hpp"

namespace zov::server::run_targets {

// None for any other method.
std::optional<pipe::PipeEnvelope> handle_run_target_request(const pipe::PipeEnvelope& request,
                                                            const pipe::PipeNode& local, RunTargetRegistry& registry);

}  // namespace zov::server::run_targets
