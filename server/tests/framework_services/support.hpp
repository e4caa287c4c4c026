#pragma once
// A worker's pipe sink without a worker: tests read the frames the writer thread would write.
// Blocking work in tests waits on gates the test opens.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "framework_services/search/search_results.hpp"
#include "pipe/app_worker_pipe_bridge.hpp"
#include "pipe/envelope.hpp"

namespace zov::server::framework::test {

class TestSink {
 public:
  explicit TestSink(std::size_t capacity = kPipeQueueFrames, std::string shell_id = "shell-1") {
    auto sink = std::make_shared<PipeSink>();
    sink->frames = std::make_shared<FrameQueue>(capacity);
    sink->shell_id = std::move(shell_id);
    sink->app_id = "test_app";
    sink->intent_target = std::make_shared<WeakSlot<AppIntentTarget>>();
    sink->debug_registration = std::make_shared<WeakSlot<RuntimeDebugBridge>>();
    sink->closed = std::make_shared<std::atomic<bool>>(false);
    sink_ = std::move(sink);
  }

  std::shared_ptr<const PipeSink> shared() const { return sink_; }
  const PipeSink& operator*() const { return *sink_; }

  // What the writer would have written so far, decoded.
  std::vector<pipe::PipeEnvelope> take() {
    std::vector<pipe::PipeEnvelope> out;
    while (auto frame = sink_->frames->try_pop()) out.push_back(decode(*frame));
    return out;
  }
  // Waits for the next frame (at most 30 s).
  std::optional<pipe::PipeEnvelope> next() {
    auto frame = sink_->frames->pop_blocking_for(std::chrono::seconds(30));
    if (!frame) return std::nullopt;
    return decode(*frame);
  }
  std::size_t queued() const { return sink_->frames->size(); }
  // The worker is gone: the writer closed its queue.
  void disconnect() {
    sink_->frames->close();
    sink_->closed->store(true);
  }

 private:
  static pipe::PipeEnvelope decode(const std::string& frame) {
    auto decoded = pipe::decode_pipe_envelope(frame);
    if (auto* envelope = std::get_if<pipe::DecodedEnvelope>(&decoded)) return std::move(envelope->envelope);
    ADD_FAILURE() << "an undecodable frame";
    return {};
  }

  std::shared_ptr<PipeSink> sink_;
};

// A content result page the test knows again by its query; `unwritable` makes its writer fail.
inline search::SearchContentResult content_page(std::string query, bool unwritable = false) {
  search::SearchContentResult page;
  page.root = "/r";
  page.query = std::move(query);
  page.exceeds_frame = unwritable;
  return page;
}

// Shut until opened; blocking work waits on it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace zov::server::framework::test
