#include "pipe/app_worker_pipe_bridge.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "apps/readiness.hpp"
#include "core/log_targets.hpp"
#include "pipe/app_intent_pipe.hpp"
#include "pipe/envelope_replies.hpp"
#include "pipe/frame_reader.hpp"
#include "pipe/pipe_dispatcher.hpp"
#include "pipe/runtime_debug_pipe.hpp"
#include "velmor/output.hpp"
#include "velmor/terminate.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/async/oneshot.hpp"
#include "zov/core/log.hpp"

namespace zov::server {
namespace {

constexpr std::uint32_t kReadWaitNanos = 250'000'000;
constexpr auto kWriterWait = std::chrono::milliseconds(100);

struct ActivePipeBridges {
  std::mutex mutex;
  std::condition_variable ended;
  std::set<std::string> shell_ids;
};

// Never destroyed: a bridge thread of the shared blocking pool may end after static destruction began.
ActivePipeBridges& active_pipe_bridges() {
  static auto* bridges = new ActivePipeBridges;
  return *bridges;
}

// Fails what waits on this worker: its intent deliveries and its debug call.
void close_registrations(const PipeSink& sink) {
  if (auto target = sink.intent_target->get()) close_intent_target(*target);
  if (auto debug = sink.debug_registration->get()) close_runtime_debug_bridge(*debug);
}

// The bridge is the one reader and writer of the worker's pipe: its reader and writer threads own it together.
using SharedPipeOwner = std::shared_ptr<const velmor::ShellPipeOwner>;

struct WriterState {
  std::shared_ptr<FrameQueue> frames;
  velmor::NativeManager manager;
  SharedPipeOwner owner;
  std::string shell_id;
  std::string app_id;
  std::shared_ptr<PipeSink> sink;  // for the flag and slots only; the queue is the writer's own
};

Result<void> drain_frames(WriterState& state) {
  for (;;) {
    auto frame = state.frames->pop_blocking_for(kWriterWait);
    if (!frame) {
      if (state.sink->closed->load()) return {};
      continue;
    }
    if (auto written = state.owner->write(state.manager, *frame); !written) return fail(written.error());
    log::debug(kServerLog, "wrote app-worker pipe frame", {{"shell_id", state.shell_id}, {"app_id", state.app_id}});
  }
}

Result<void> run_pipe_writer(WriterState state) {
  auto outcome = drain_frames(state);
  // Releasing the receiving side: later senders see the writer disconnected.
  state.frames->close();
  state.frames.reset();
  state.owner.reset();
  state.manager = {};
  state.sink->closed->store(true);
  close_registrations(*state.sink);
  return outcome;
}

// The writer's own outcome, or a failure that escaped it.
struct WriterOutcome {
  Result<void> result;
  bool panicked = false;
};

void writer_main(WriterState state, async::OneshotSender<WriterOutcome> done) {
  // Thread names are at most 15 bytes; the shell id does not fit beside the prefix.
  ::pthread_setname_np(::pthread_self(), "zov-pipe-writer");
  WriterOutcome outcome;
  try {
    outcome.result = run_pipe_writer(std::move(state));
  } catch (...) {
    outcome.panicked = true;
  }
  done.send(std::move(outcome));
}

Error pipe_writer_panicked() { return Error("app-worker pipe writer panicked"); }

asio::awaitable<void> finish_readiness(SharedState state, std::string app_id, std::string shell_id,
                                       pipe::PipeEnvelope envelope, async::OneshotSender<Result<void>> done) {
  auto applied = co_await apply_pipe_readiness(std::move(state), std::move(app_id), std::move(shell_id),
                                               std::move(envelope));
  done.send(std::move(applied));
}

struct Bridge {
  PipeBridgeStart start;
  std::shared_ptr<PipeSink> sink;
  SharedPipeOwner owner;

  // The bridge ends with a refused readiness, and nobody else would read this worker's pipe or count
  // it as the app's: it is ended rather than left serving.
  void end_refused_worker(const Error& refusal) {
    log::warn(kServerLog, "ending an app worker whose readiness was refused",
              {{"error", refusal.message()}, {"shell_id", start.shell_id}, {"app_id", start.app_id}});
    if (auto ended = velmor::terminate_shell(start.manager, start.shell_id); !ended) {
      log::warn(kServerLog, "failed to end an app worker whose readiness was refused",
                {{"error", ended.error().message()}, {"shell_id", start.shell_id}, {"app_id", start.app_id}});
    }
  }

  Result<void> route(pipe::PipeEnvelope envelope) {
    if (envelope.method == "app.readiness") {
      auto [done, applied] = async::oneshot<Result<void>>();
      asio::co_spawn(start.runtime,
                     finish_readiness(start.state, start.app_id, start.shell_id, std::move(envelope), std::move(done)),
                     asio::detached);
      auto outcome = applied.wait_blocking();
      Result<void> taken = outcome ? std::move(*outcome) : fail("app readiness was abandoned");
      if (!taken) end_refused_worker(taken.error());
      return taken;
    }
    switch (envelope.kind) {
      case pipe::PipeMessageKind::request: {
        pipe::PipeNode local{envelope.target_name.value_or(std::string(pipe::kServerNodeName)),
                             envelope.target_nid.value_or(pipe::kServerNodeNid)};
        asio::co_spawn(start.runtime, dispatch_pipe_requests(std::move(envelope), std::move(local), sink, start.state),
                       asio::detached);
        return {};
      }
      case pipe::PipeMessageKind::response:
      case pipe::PipeMessageKind::error:
        if (auto target = sink->intent_target->get(); target && accept_intent_reply(*target, envelope)) return {};
        if (auto debug = sink->debug_registration->get()) route_runtime_debug_response(*debug, std::move(envelope));
        return {};
      default: {
        const std::string kind(pipe::kind_name(envelope.kind));
        if (envelope.id) {
          log::debug(kServerLog, "ignoring app-worker non-request pipe frame",
                     {{"kind", kind}, {"id", *envelope.id}, {"shell_id", start.shell_id}, {"app_id", start.app_id}});
        } else {
          log::debug(kServerLog, "ignoring app-worker non-request pipe frame",
                     {{"kind", kind}, {"shell_id", start.shell_id}, {"app_id", start.app_id}});
        }
        return {};
      }
    }
  }

  Result<void> read_loop() {
    pipe::PipeFrameReader reader;
    for (;;) {
      if (sink->closed->load()) return {};
      auto bytes = owner->read(start.manager, 0, kReadWaitNanos);
      if (!bytes) return fail(bytes.error());
      if (*bytes) {
        auto envelopes = reader.decode_pipe_frames(**bytes);
        if (!envelopes) return fail(envelopes.error().to_string());
        for (auto& envelope : *envelopes) {
          if (auto routed = route(std::move(envelope)); !routed) return routed;
        }
        continue;
      }
      auto shell = velmor::get_pipe_shell_state(start.manager, start.shell_id);
      if (!shell) return fail(shell.error());
      if (!*shell || (*shell)->status == velmor::VelmorNativeShellStatus::exited) {
        if (auto end = reader.finish(); !end) return fail(end.error().to_string());
        return {};
      }
    }
  }
};

void report_end(const PipeBridgeStart& start, const Result<void>& outcome) {
  if (!outcome) {
    log::warn(kServerLog, "app-worker pipe bridge stopped with error",
              {{"error", outcome.error().message()}, {"shell_id", start.shell_id}, {"app_id", start.app_id}});
  }
  auto& active = active_pipe_bridges();
  std::lock_guard lock(active.mutex);
  active.shell_ids.erase(start.shell_id);
  if (active.shell_ids.empty()) active.ended.notify_all();
}

WriterOutcome join_writer(std::thread& writer, async::OneshotReceiver<WriterOutcome>& done) {
  writer.join();
  auto outcome = done.wait_blocking();
  if (!outcome) return WriterOutcome{{}, true};
  return std::move(*outcome);
}

}  // namespace

Result<void> queue_pipe_frame(const PipeSink& sink, const pipe::PipeEnvelope& envelope) {
  auto frame = pipe::encode_pipe_envelope(envelope);
  if (!frame) return fail(frame.error().to_string());
  return queue_encoded_pipe_frame(sink, *frame);
}

Result<void> queue_encoded_pipe_frame(const PipeSink& sink, std::string& frame) {
  if (sink.closed->load()) return fail("app-worker pipe writer is closed");
  if (!sink.frames->try_push(frame)) {
    if (sink.frames->is_closed()) return fail("app-worker pipe writer is disconnected");
    return fail("app-worker pipe writer queue is full");
  }
  log::debug(kServerLog, "queued app-worker pipe frame", {{"shell_id", sink.shell_id}, {"app_id", sink.app_id}});
  return {};
}

void pipe_bridge_stopped(const PipeSink& sink) {
  sink.closed->store(true);
  close_registrations(sink);
}

Result<void> run_pipe_bridge(PipeBridgeStart start) {
  auto sink = std::make_shared<PipeSink>();
  sink->frames = std::make_shared<FrameQueue>(kPipeQueueFrames);
  sink->shell_id = start.shell_id;
  sink->app_id = start.app_id;
  sink->intent_target = std::make_shared<WeakSlot<AppIntentTarget>>();
  sink->debug_registration = std::make_shared<WeakSlot<RuntimeDebugBridge>>();
  sink->closed = std::make_shared<std::atomic<bool>>(false);

  auto owned = velmor::own_shell_pipe(start.manager, start.shell_id);
  if (!owned) {
    Result<void> outcome = fail(owned.error());
    report_end(start, outcome);
    return outcome;
  }
  auto owner = std::make_shared<const velmor::ShellPipeOwner>(std::move(*owned));

  auto [writer_done, writer_outcome] = async::oneshot<WriterOutcome>();
  std::thread writer;
  try {
    writer = std::thread(writer_main,
                         WriterState{sink->frames, start.manager, owner, start.shell_id, start.app_id, sink},
                         std::move(writer_done));
  } catch (const std::system_error& error) {
    Result<void> outcome = fail(std::string("failed to start the app-worker pipe writer: ") + error.what());
    report_end(start, outcome);
    return outcome;
  }

  auto target = register_intent_target(start.state->instance_id, start.app_id, start.shell_id, sink);
  sink->intent_target->set(target);
  if (sink->closed->load()) close_intent_target(*target);

  auto debug = register_runtime_debug_bridge(start.app_id, start.shell_id, sink);
  if (!debug) {
    pipe_bridge_stopped(*sink);
    (void)join_writer(writer, writer_outcome);
    update_live_pipe_target(target);
    start.manager = {};
    Result<void> outcome = fail(debug.error());
    report_end(start, outcome);
    return outcome;
  }
  if (*debug) {
    sink->debug_registration->set((*debug)->bridge());
    if (sink->closed->load()) close_runtime_debug_bridge(*(*debug)->bridge());
  }

  Bridge bridge{std::move(start), sink, std::move(owner)};
  auto loop = bridge.read_loop();
  bridge.owner.reset();
  bridge.start.manager = {};
  pipe_bridge_stopped(*sink);
  bridge.start.state->scheduler.history_sessions().end_pipe_sessions(bridge.start.shell_id);
  update_live_pipe_target(target);
  debug->reset();
  auto written = join_writer(writer, writer_outcome);
  Result<void> outcome = written.result;
  if (written.panicked) {
    outcome = fail(pipe_writer_panicked());
  } else if (!loop) {
    outcome = loop;
  }
  report_end(bridge.start, outcome);
  return outcome;
}

bool start_pipe_bridge(const std::optional<velmor::NativeManager>& manager, const std::string& shell_id,
                       const std::string& app_id, SharedState state, asio::any_io_executor runtime) {
  if (!manager) return false;
  auto& active = active_pipe_bridges();
  {
    std::lock_guard lock(active.mutex);
    if (!active.shell_ids.insert(shell_id).second) return false;
  }
  PipeBridgeStart start{std::move(runtime), *manager, shell_id, app_id, std::move(state)};
  async::default_blocking_pool().post([start = std::move(start)]() mutable { (void)run_pipe_bridge(std::move(start)); });
  return true;
}

bool wait_for_pipe_bridges(std::chrono::steady_clock::time_point deadline) {
  auto& active = active_pipe_bridges();
  std::unique_lock lock(active.mutex);
  return active.ended.wait_until(lock, deadline, [&] { return active.shell_ids.empty(); });
}

}  // namespace zov::server
