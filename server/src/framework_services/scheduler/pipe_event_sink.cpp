#include "framework_services/scheduler/pipe_event_sink.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "pipe/app_worker_pipe_bridge.hpp"

namespace zov::server::framework {
namespace {

constexpr auto kFirstRetry = std::chrono::milliseconds(1);
constexpr auto kLongestRetry = std::chrono::milliseconds(32);

// True once queued; fails when the writer is gone or `stop` is raised; false when the deadline passed.
asio::awaitable<Result<bool>> queue_waiting(const PipeSink& sink, const pipe::PipeEnvelope& envelope, CancelFlag stop,
                                            std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto frame = pipe::encode_pipe_envelope(envelope);
  if (!frame) co_return fail(frame.error().to_string());
  // The writer thread frees room without telling anyone, so a full queue is retried with a
  // growing pause; replies of the same worker keep their chance at each freed slot.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (auto pause = kFirstRetry;; pause = std::min(pause * 2, kLongestRetry)) {
    auto queued = queue_encoded_pipe_frame(sink, *frame);
    if (queued) co_return true;
    if (pipe_writer_gone(sink) || is_raised(stop)) co_return fail(queued.error());
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return false;
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

bool pipe_writer_gone(const PipeSink& sink) { return sink.closed->load() || sink.frames->is_closed(); }

PipeKey pipe_key(const PipeEventSink& sink) { return sink ? sink->shell_id : PipeKey(); }

Result<void> emit_pipe_event(const PipeSink& sink, const pipe::PipeEnvelope& envelope) {
  return queue_pipe_frame(sink, envelope);
}

asio::awaitable<Result<void>> emit_pipe_event_waiting(const PipeSink& sink, const pipe::PipeEnvelope& envelope,
                                                      CancelFlag stop) {
  // Arguments are named values: g++ 12 destroys temporaries of a co_await expression twice.
  const std::optional<std::chrono::steady_clock::time_point> forever;
  auto queued = co_await queue_waiting(sink, envelope, std::move(stop), forever);
  if (!queued) co_return fail(queued.error());
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> emit_pipe_event_within(const PipeSink& sink, const pipe::PipeEnvelope& envelope,
                                                     CancelFlag stop, std::chrono::steady_clock::duration limit) {
  const std::optional deadline = std::chrono::steady_clock::now() + limit;
  auto queued = co_await queue_waiting(sink, envelope, std::move(stop), deadline);
  co_return queued;
}

}  // namespace zov::server::framework
