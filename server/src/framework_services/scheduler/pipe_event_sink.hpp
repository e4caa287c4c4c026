#pragma once
// Where framework jobs send their notifications: the worker's pipe sink, shared with the replies
// to that worker (one bounded writer queue per pipe).

#include <chrono>
#include <memory>

#include "framework_services/scheduler/framework_scheduler.hpp"
#include "pipe/envelope.hpp"
#include "zov/async/asio.hpp"
#include "zov/core/error.hpp"

namespace zov::server {
struct PipeSink;
}

namespace zov::server::framework {

using PipeEventSink = std::shared_ptr<const PipeSink>;

// The key of a sink's pipe in the job tables; empty without a sink.
PipeKey pipe_key(const PipeEventSink& sink);

// The worker's writer has ended: nothing sent to this pipe will arrive any more.
bool pipe_writer_gone(const PipeSink& sink);

// Queues without waiting. For progress, which may be lost when the worker reads too slowly.
Result<void> emit_pipe_event(const PipeSink& sink, const pipe::PipeEnvelope& envelope);

// Waits while the worker's writer queue is full, so results and job ends are not lost: the
// backpressure stays on the one job that sends. Fails when the writer is gone, or with the
// queue-full error once `stop` is raised.
asio::awaitable<Result<void>> emit_pipe_event_waiting(const PipeSink& sink, const pipe::PipeEnvelope& envelope,
                                                      CancelFlag stop = nullptr);

// The same, waiting at most `limit`: false when the queue stayed full that long (nothing is queued).
asio::awaitable<Result<bool>> emit_pipe_event_within(const PipeSink& sink, const pipe::PipeEnvelope& envelope,
                                                     CancelFlag stop, std::chrono::steady_clock::duration limit);

}  // namespace zov::server::framework
