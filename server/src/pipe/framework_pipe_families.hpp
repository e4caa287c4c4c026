#pragma once
// The framework-service method families a worker may call over its pipe, asked in this order by
// the dispatcher. Each either declines a request (the next family is asked) or answers it with
// one reply, and may wait meanwhile for the scheduler's lanes and locks or for blocking work.
// A family declines every method that is not one of its own; a request that every family
// declines ends in "protocol.methodNotFound".

#include <optional>

#include "framework_services/run_targets/run_target_registry.hpp"
#include "framework_services/scheduler/framework_scheduler.hpp"
#include "framework_services/scheduler/pipe_event_sink.hpp"
#include "pipe/envelope_replies.hpp"
#include "zov/async/asio.hpp"

namespace zov::server {

using FamilyReply = std::optional<pipe::PipeEnvelope>;

// `sink` is the requesting worker's pipe: jobs, scans and history sessions notify through it.
asio::awaitable<FamilyReply> handle_directory_usage_request(const pipe::PipeEnvelope& request,
                                                            const pipe::PipeNode& local,
                                                            const framework::FrameworkScheduler& scheduler,
                                                            framework::PipeEventSink sink);
asio::awaitable<FamilyReply> handle_fs_pipe_request(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                    const framework::FrameworkScheduler& scheduler);
asio::awaitable<FamilyReply> handle_git_pipe_request(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                     const framework::FrameworkScheduler& scheduler,
                                                     framework::PipeEventSink sink);
asio::awaitable<FamilyReply> handle_search_pipe_request(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                                        const framework::FrameworkScheduler& scheduler,
                                                        framework::PipeEventSink sink);

// "runTarget.routes.list", "runTarget.route.release", "runTarget.route.register", "runTarget.routes.register".
FamilyReply run_target_pipe_ops(const pipe::PipeEnvelope& request, const pipe::PipeNode& local,
                                run_targets::RunTargetRegistry& registry);

}  // namespace zov::server
