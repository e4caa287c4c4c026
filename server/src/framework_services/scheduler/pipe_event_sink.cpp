#include "framework_services/scheduler/pipe_event_sink.hpp"

#include <algorithm>
#include <chrono>

#include "pipe/app_worker_pipe_bridge.hpp"

namespace zov::server::framework {
namespace {

constexpr auto kFirstRetry = std::chrono::milliseconds(1);
constexpr auto kLongestRetry = std::chrono::milliseconds(32);

}  // namespace

bool pipe_writer_gone(const PipeSink& sink) { return sink.closed->load() || sink.frames->is_closed(); }

PipeKey pipe_key(const PipeEventSink& sink) { return sink ? sink->shell_id : PipeKey(); }

Result<void> emit_pipe_event(const PipeSink& sink, const pipe::PipeEnvelope& envelope) {
  return queue_pipe_frame(sink, envelope);
}

asio::awaitable<Result<void>> emit_pipe_event_waiting(const PipeSink& sink, const pipe::PipeEnvelope& envelope,
                                                      CancelFlag stop) {
  auto frame = pipe::encode_pipe_envelope(envelope);
  if (!frame) co_return fail(frame.error().to_string());
  // The writer thread frees room without telling anyone, so a full queue is retried with a
  // growing pause; replies of the same worker keep their chance at each freed slot.
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (auto pause = kFirstRetry;; pause = std::min(pause * 2, kLongestRetry)) {
    auto queued = queue_encoded_pipe_frame(sink, *frame);
    if (queued || pipe_writer_gone(sink) || is_raised(stop)) co_return queued;
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace zov::server::framework
