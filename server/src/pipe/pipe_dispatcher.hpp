#pragma once
// Answers each request a worker sends over its pipe with exactly one reply.

#include "pipe/app_worker_pipe_bridge.hpp"
#include "pipe/envelope_replies.hpp"

namespace zov::server {

// Queues the reply on the worker's sink; a refused write is logged and the reply lost.
asio::awaitable<void> dispatch_pipe_requests(pipe::PipeEnvelope request, pipe::PipeNode local, SharedPipeSink sink,
                                             SharedState state);

}  // namespace zov::server
