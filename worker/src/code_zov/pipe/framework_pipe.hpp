#pragma once
// The framework pipe to zov-server: frames from the server on the worker's standard input, frames
// to it on standard output, one self-delimiting MessagePack value each. One reader thread hands
// every frame to the app's control (one it cannot decode to the app's refuse_frame), but the search
// job notifications that the relay sends to a page; one writer thread writes what the app queues.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "code_zov/pipe/search_event_relay.hpp"
#include "code_zov/python/interpreter.hpp"
#include "code_zov/values/service_value.hpp"
#include "zov/async/bounded_queue.hpp"
#include "zov/async/event.hpp"
#include "zov/core/error.hpp"

namespace zov::worker {

inline constexpr std::size_t kPipeChannelFrames = 64;
inline constexpr std::uint64_t kPipeInFlightBudget = 67'108'864;
inline constexpr std::size_t kPipeReadBuffer = 8192;

inline constexpr const char* kPipeClosed = "framework pipe closed";

// One encoded frame; its length counts in the pipe's in-flight bytes until it is written or dropped.
class PipeFrame {
 public:
  PipeFrame(std::string bytes, std::shared_ptr<std::atomic<std::uint64_t>> in_flight)
      : bytes_(std::move(bytes)), in_flight_(std::move(in_flight)) {}
  PipeFrame(PipeFrame&&) noexcept = default;
  PipeFrame& operator=(PipeFrame&&) noexcept = default;
  ~PipeFrame() {
    if (in_flight_) in_flight_->fetch_sub(bytes_.size());
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight_;
};

using FrameQueue = async::BoundedQueue<PipeFrame>;

// A handle on the frame channel's sending side; the channel closes when the last handle goes, and
// the writer then ends after writing what is queued.
class FrameSender {
 public:
  explicit FrameSender(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {}
  ~FrameSender() { queue_->close(); }
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  FrameQueue& queue() const { return *queue_; }

 private:
  std::shared_ptr<FrameQueue> queue_;
};

class FrameworkPipe {
 public:
  // Takes the process's standard input and output over as private close-on-exec descriptors, and
  // puts /dev/null on descriptor 0 and standard error on descriptor 1, so that no write of a C
  // extension and no child with inherited descriptors can reach the pipe.
  static std::shared_ptr<FrameworkPipe> take_standard_streams();
  // Over given descriptors (tests).
  FrameworkPipe(int input_fd, int output_fd);

  // send_pipe_frame: encodes and queues without waiting; callable from any thread.
  Result<void> send(const ServiceValue& value);

  // Sets `closed` (and `failed` when asked) and wakes the serving loop.
  void close(bool failed);
  bool is_closed() const { return closed_.load(); }
  bool has_failed() const { return failed_.load(); }
  // Fires once `closed` is set.
  async::Event& closed_signal() { return closed_signal_; }

  // Empties the sender slot (the stop sequence); the writer ends once the queued frames are out.
  void drop_sender();

  std::uint64_t in_flight_bytes() const { return in_flight_->load(); }

  // Waits at most `limit` for the writer thread to end (after the sender is dropped, once the queued
  // frames are written); whether it did.
  bool wait_writer_done(std::chrono::steady_clock::duration limit);

  // Thread bodies.
  void run_writer();
  void run_reader(NativeWorkerModule module, std::shared_ptr<SearchEventRelay> relay);

 private:
  void read_frames(NativeWorkerModule module, SearchEventRelay& relay);
  void fail_writer();

  int input_fd_;
  int output_fd_;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<FrameQueue> queue_ = std::make_shared<FrameQueue>(kPipeChannelFrames);
  std::mutex sender_mu_;
  std::shared_ptr<FrameSender> sender_ = std::make_shared<FrameSender>(queue_);
  std::atomic<bool> closed_{false};
  std::atomic<bool> failed_{false};
  async::Event closed_signal_;
  std::mutex writer_mu_;
  std::condition_variable writer_ended_;
  bool writer_done_ = false;
};

// The one envelope the worker builds itself: app.readiness, status "ready", phase "serving".
ServiceValue build_app_readiness_notification();

}  // namespace zov::worker
