#pragma once
// The `git.` methods of the worker pipe: the inline operations of the git service, run on the
// blocking pool under their lane (and, for mutations and network work, the repository's key
// lock); the clone, pull and push jobs and their cancel; the paged history sessions.

#include <optional>

#include "framework_services/scheduler/framework_scheduler.hpp"
#include "framework_services/scheduler/pipe_event_sink.hpp"
#include "pipe/envelope.hpp"
#include "pipe/envelope_replies.hpp"
#include "zov/async/asio.hpp"

namespace zov::server::framework {

// None when the method is not one of the git methods (names match exactly); otherwise the one
// reply. `sink` is the requesting worker's pipe, which jobs and history sessions notify.
asio::awaitable<std::optional<pipe::PipeEnvelope>> handle_git_method(const pipe::PipeEnvelope& request,
                                                                     const pipe::PipeNode& local,
                                                                     const FrameworkScheduler& scheduler,
                                                                     PipeEventSink sink);

}  // namespace zov::server::framework
