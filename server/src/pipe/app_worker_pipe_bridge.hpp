#pragma once
// The server's end of one app worker's pipe: a reader that routes the worker's envelopes and a
// writer thread that drains a bounded queue of encoded frames into the worker's standard input.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pipe/envelope.hpp"
#include "server_state.hpp"
#include "velmor/manager.hpp"
#include "zov/async/asio.hpp"
#include "zov/async/bounded_queue.hpp"
#include "zov/core/error.hpp"

namespace zov::server {

struct AppIntentTarget;
struct RuntimeDebugBridge;

// Set once, read from any thread; holds a weak reference so the holder keeps nothing alive.
template <class T>
class WeakSlot {
 public:
  void set(const std::shared_ptr<T>& value) {
    std::lock_guard lock(mutex_);
    if (!set_) value_ = value;
    set_ = true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<T> value_;
  bool set_ = false;
};

inline constexpr std::size_t kPipeQueueFrames = 256;
// How long a job's result waits for room in that queue before the job gives up on a worker that
// does not read: it ends, and what it holds (a search permit) serves other workers again.
inline constexpr std::chrono::seconds kPipeResultWait{10};

using FrameQueue = async::BoundedQueue<std::string>;

struct PipeSink {
  std::shared_ptr<FrameQueue> frames;
  std::string shell_id;
  std::string app_id;
  std::shared_ptr<WeakSlot<AppIntentTarget>> intent_target;
  std::shared_ptr<WeakSlot<RuntimeDebugBridge>> debug_registration;
  std::shared_ptr<std::atomic<bool>> closed;
};

using SharedPipeSink = std::shared_ptr<const PipeSink>;

// Encodes and queues without waiting: "app-worker pipe writer is closed", "... queue is full",
// "... is disconnected", or the encoder's error.
Result<void> queue_pipe_frame(const PipeSink& sink, const pipe::PipeEnvelope& envelope);
// The same for a frame already encoded, which stays in place when it is refused.
Result<void> queue_encoded_pipe_frame(const PipeSink& sink, std::string& frame);

// Refuses further frames and fails whatever waits on this worker's replies.
void pipe_bridge_stopped(const PipeSink& sink);

struct PipeBridgeStart {
  asio::any_io_executor runtime;
  velmor::NativeManager manager;
  std::string shell_id;
  std::string app_id;
  SharedState state;
};

// Runs on a blocking thread until the worker's output ends or the bridge fails; logs its outcome
// and returns it.
Result<void> run_pipe_bridge(PipeBridgeStart start);

// Starts a bridge on the blocking pool unless one already runs for this shell; true when started.
bool start_pipe_bridge(const std::optional<velmor::NativeManager>& manager, const std::string& shell_id,
                       const std::string& app_id, SharedState state, asio::any_io_executor runtime);

// Blocks until every bridge has ended (their workers' output ends once the process tree is down);
// false when the deadline came first.
bool wait_for_pipe_bridges(std::chrono::steady_clock::time_point deadline);

}  // namespace zov::server
