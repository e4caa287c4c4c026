#pragma once
// The `fs.` listing and mutation methods over the pipe: decode, fill `root` and
// `projectGeneration` from the envelope, wait for the method's lane (listings read, mutations
// write), run the operation on the blocking pool with the permit held, answer the record or the
// mapped error.

#include <optional>

#include "framework_services/scheduler/framework_scheduler.hpp"
#include "pipe/envelope.hpp"
#include "pipe/envelope_replies.hpp"
#include "zov/async/asio.hpp"

namespace zov::server::files {

// None for any method but the eight it owns (names matched exactly).
asio::awaitable<std::optional<pipe::PipeEnvelope>> handle_fs_operation(const pipe::PipeEnvelope& request,
                                                                       const pipe::PipeNode& local,
                                                                       const framework::FrameworkScheduler& scheduler);

}  // namespace zov::server::files
