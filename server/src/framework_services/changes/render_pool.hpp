#pragma once
// The pool that renders a page's changed files on several threads and still sends them in list
// order: jobs numbered as submitted go out through a bounded queue (twice as many as workers),
// results come back in any order and wait in a reorder buffer for their turn.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framework_services/changes/changed_file_render.hpp"

namespace zov::server::changes {

// Puts one event of the job on its queue, waiting while it is full; false when the queue is
// closed or the job cancelled.
using ChangeEventSink = std::function<bool(Json event)>;
// The render step the pool runs for each change.
using RenderFunction = std::function<SearchResult<Json>(const ChangedFile&)>;

struct RenderJob {
  std::uint64_t sequence;
  ChangedFile change;
};

struct RenderResult {
  std::uint64_t sequence;
  SearchResult<Json> entry;
};

// A queue of render jobs with room for `capacity`, shared by the pool's workers.
class RenderJobQueue {
 public:
  explicit RenderJobQueue(std::size_t capacity) : capacity_(capacity) {}
  // Waits for room; false when the queue is closed or no worker is left to take jobs.
  bool send(RenderJob job);
  // Waits for a job; none once the queue is closed and empty.
  std::optional<RenderJob> receive();
  void close();
  void worker_gone();
  void worker_started() { ++workers_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RenderJob> jobs_;
  std::size_t capacity_;
  bool closed_ = false;
  std::size_t workers_ = 0;
};

// The results the workers send back; closed once every worker has ended.
class RenderResultQueue {
 public:
  bool send(RenderResult result);  // false once the pool stopped listening
  // A result without waiting: none when there is none yet (`closed` tells whether more may come).
  std::optional<RenderResult> try_receive(bool& closed);
  std::optional<RenderResult> receive();  // waits; none once closed and empty
  void sender_started();
  void sender_gone();
  void stop_listening();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RenderResult> results_;
  std::size_t senders_ = 0;
  bool listening_ = true;
};

// The body of one worker thread ("changes render"): render each job unless the job or the pool
// was stopped, a render that throws becoming that change's failure, until the jobs end.
void changes_render_worker(RenderJobQueue& jobs, const std::shared_ptr<const std::atomic<bool>>& cancelled,
                           const std::atomic<bool>& stop, const RenderFunction& render, RenderResultQueue& results);

class ChangesRenderPool {
 public:
  ChangesRenderPool(RenderFunction render, std::shared_ptr<const std::atomic<bool>> cancelled);
  // Starts `threads` workers (1 when 0); failed "failed to spawn thread" when the system refuses one.
  SearchResult<void> start(std::uint64_t threads);
  // Stops the workers and joins them, however they end.
  ~ChangesRenderPool();
  ChangesRenderPool(const ChangesRenderPool&) = delete;
  ChangesRenderPool& operator=(const ChangesRenderPool&) = delete;

  // May wait while the job queue is full.
  SearchResult<void> submit(const ChangedFile& change);
  // Sends, in order, whatever is ready without waiting.
  SearchResult<void> collect(const ChangeEventSink& sink);
  // Waits until every submitted change has been sent.
  SearchResult<void> drain(const ChangeEventSink& sink);
  // Drains, closes the job queue and joins the workers.
  SearchResult<void> finish(const ChangeEventSink& sink);

  std::size_t workers() const { return workers_.size(); }

 private:
  SearchResult<void> flush(const ChangeEventSink& sink);
  void stop_workers();

  std::shared_ptr<const RenderFunction> render_;
  std::shared_ptr<const std::atomic<bool>> cancelled_;
  std::shared_ptr<RenderJobQueue> jobs_;
  std::shared_ptr<RenderResultQueue> results_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> workers_;
  std::map<std::uint64_t, SearchResult<Json>> reorder_;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t next_to_emit_ = 0;
  std::uint64_t pending_ = 0;
  bool closed_ = false;
};

// Starts a pool in `slot` when it holds none.
SearchResult<void> ensure_changes_render_pool(std::optional<ChangesRenderPool>& slot, std::uint64_t threads, const RenderFunction& render,
                                const std::shared_ptr<const std::atomic<bool>>& cancelled);

}  // namespace zov::server::changes
