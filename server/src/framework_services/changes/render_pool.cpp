/*
 * Renders changes on worker threads and sends the results in the order of submission. submit
 * numbers each change and puts it on the bounded job queue; workers put the outcomes on the result
 * queue; collect and drain move them into reorder_, from which flush sends the unbroken run
 * starting at next_to_emit_. start creates both queues and must come before these calls. The
 * counters and reorder_ have no lock, so one thread at a time may drive the pool.
 */
#include "framework_services/changes/render_pool.hpp"

#include <pthread.h>

#include <system_error>

namespace zov::server::changes {
namespace {

constexpr const char* kWorkerStopped = "changes render worker stopped";
constexpr const char* kWorkerPanicked = "changes render worker panicked";

}  // namespace

bool RenderJobQueue::send(RenderJob job) {
  std::unique_lock lock(mutex_);
  // Also wakes when the last worker has gone, since nobody would then make room and the sender
  // would wait for ever.
  changed_.wait(lock, [&] { return closed_ || workers_ == 0 || jobs_.size() < capacity_; });
  if (closed_ || workers_ == 0) return false;
  jobs_.push_back(std::move(job));
  // Senders and receivers wait on the same condition variable; waking just one could pick a thread
  // that cannot proceed.
  changed_.notify_all();
  return true;
}

std::optional<RenderJob> RenderJobQueue::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
  // Closing does not discard jobs: those still queued are handed out first.
  if (jobs_.empty()) return std::nullopt;
  RenderJob job = std::move(jobs_.front());
  jobs_.pop_front();
  changed_.notify_all();
  return job;
}

void RenderJobQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void RenderJobQueue::worker_gone() {
  std::lock_guard lock(mutex_);
  --workers_;
  changed_.notify_all();
}

// This queue has no capacity, so a worker never waits here for the submitting thread, which may
// itself be waiting for room among the jobs.
bool RenderResultQueue::send(RenderResult result) {
  std::lock_guard lock(mutex_);
  if (!listening_) return false;
  results_.push_back(std::move(result));
  changed_.notify_all();
  return true;
}

std::optional<RenderResult> RenderResultQueue::try_receive(bool& closed) {
  std::lock_guard lock(mutex_);
  // Read under the same lock as the results. It can be true while a result is still returned, so
  // callers use it only when none came back.
  closed = senders_ == 0;
  if (results_.empty()) return std::nullopt;
  RenderResult result = std::move(results_.front());
  results_.pop_front();
  return result;
}

std::optional<RenderResult> RenderResultQueue::receive() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return senders_ == 0 || !results_.empty(); });
  if (results_.empty()) return std::nullopt;
  RenderResult result = std::move(results_.front());
  results_.pop_front();
  return result;
}

void RenderResultQueue::sender_started() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void RenderResultQueue::sender_gone() {
  std::lock_guard lock(mutex_);
  --senders_;
  changed_.notify_all();
}

void RenderResultQueue::stop_listening() {
  std::lock_guard lock(mutex_);
  listening_ = false;
  results_.clear();
}

void changes_render_worker(RenderJobQueue& jobs, const std::shared_ptr<const std::atomic<bool>>& cancelled,
                           const std::atomic<bool>& stop, const RenderFunction& render, RenderResultQueue& results) {
  while (auto job = jobs.receive()) {
    // A job skipped after a stop still yields a result, so its sequence number leaves no gap that
    // would hold back later ones.
    SearchResult<Json> entry = std::unexpected(SearchError::cancelled());
    if (!(cancelled && cancelled->load()) && !stop.load()) {
      // A render that throws fails that change only; the worker goes on.
      try {
        entry = render(job->change);
      } catch (...) {
        entry = std::unexpected(SearchError::failed(kWorkerPanicked));
      }
    }
    if (!results.send({job->sequence, std::move(entry)})) break;
  }
}

ChangesRenderPool::ChangesRenderPool(RenderFunction render, std::shared_ptr<const std::atomic<bool>> cancelled)
    : render_(std::make_shared<const RenderFunction>(std::move(render))), cancelled_(std::move(cancelled)) {}

SearchResult<void> ChangesRenderPool::start(std::uint64_t threads) {
  const std::size_t count = threads == 0 ? 1 : static_cast<std::size_t>(threads);
  // Four workers allow eight waiting jobs; the ninth makes submit wait until one is taken.
  jobs_ = std::make_shared<RenderJobQueue>(2 * count);
  results_ = std::make_shared<RenderResultQueue>();
  for (std::size_t i = 0; i < count; ++i) {
    // Counted before the thread exists; otherwise an early submit or collect could see no workers
    // and take the pool for dead.
    jobs_->worker_started();
    results_->sender_started();
    try {
      // The thread captures shared pointers and not the pool itself. All workers call the same
      // render function, which must therefore bear concurrent calls.
      workers_.emplace_back([jobs = jobs_, results = results_, render = render_, cancelled = cancelled_, stop = stop_] {
        ::pthread_setname_np(::pthread_self(), "changes render");
        changes_render_worker(*jobs, cancelled, *stop, *render, *results);
        jobs->worker_gone();
        results->sender_gone();
      });
    } catch (const std::system_error&) {
      // Takes back the two counts for the thread that never ran. Workers already started keep
      // waiting until the destructor stops them.
      jobs_->worker_gone();
      results_->sender_gone();
      return std::unexpected(SearchError::failed("failed to spawn thread"));
    }
  }
  return {};
}

ChangesRenderPool::~ChangesRenderPool() {
  // Must precede the joins: closing the job queue wakes workers that wait for a job.
  stop_workers();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void ChangesRenderPool::stop_workers() {
  stop_->store(true);
  if (jobs_) jobs_->close();
  if (results_) results_->stop_listening();
}

SearchResult<void> ChangesRenderPool::submit(const ChangedFile& change) {
  if (closed_) return std::unexpected(SearchError::failed("changes render pool stopped"));
  if (!jobs_->send({next_sequence_, change})) return std::unexpected(SearchError::failed(kWorkerStopped));
  // Numbers advance only after the job is accepted, so a refused change leaves no hole in the
  // order.
  ++next_sequence_;
  ++pending_;
  return {};
}

SearchResult<void> ChangesRenderPool::flush(const ChangeEventSink& sink) {
  // With next_to_emit_ at 0 and results 1 and 2 waiting, nothing goes out; when 0 arrives, all
  // three are sent in turn.
  for (auto it = reorder_.find(next_to_emit_); it != reorder_.end(); it = reorder_.find(next_to_emit_)) {
    SearchResult<Json> entry = std::move(it->second);
    reorder_.erase(it);
    ++next_to_emit_;
    if (pending_ > 0) --pending_;
    // The first failed entry ends the run; results after it stay in the buffer.
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!sink(Json{{"change", std::move(*entry)}})) {
      stop_->store(true);
      return std::unexpected(SearchError::cancelled());
    }
  }
  return {};
}

SearchResult<void> ChangesRenderPool::collect(const ChangeEventSink& sink) {
  for (;;) {
    bool closed = false;
    auto result = results_->try_receive(closed);
    if (!result) {
      // pending_ counts submitted changes not yet sent, including those in the buffer. With 5
      // pending and 3 buffered after all workers ended, 2 can no longer arrive.
      if (closed && pending_ != reorder_.size()) {
        stop_->store(true);
        return std::unexpected(SearchError::failed(kWorkerStopped));
      }
      return flush(sink);
    }
    reorder_.insert_or_assign(result->sequence, std::move(result->entry));
  }
}

SearchResult<void> ChangesRenderPool::drain(const ChangeEventSink& sink) {
  // Only flush lowers pending_, so the loop ends when the results have gone out, not merely when
  // they have been received.
  while (pending_ > 0) {
    auto result = results_->receive();
    if (!result) {
      stop_->store(true);
      return std::unexpected(SearchError::failed(kWorkerStopped));
    }
    reorder_.insert_or_assign(result->sequence, std::move(result->entry));
    if (auto flushed = flush(sink); !flushed) return flushed;
  }
  return {};
}

SearchResult<void> ChangesRenderPool::finish(const ChangeEventSink& sink) {
  // On failure the queue stays open and the workers unjoined; the destructor stops them.
  if (auto drained = drain(sink); !drained) return drained;
  closed_ = true;
  jobs_->close();
  for (auto& worker : workers_) worker.join();
  return {};
}

SearchResult<void> ensure_changes_render_pool(std::optional<ChangesRenderPool>& slot, std::uint64_t threads,
                                              const RenderFunction& render,
                                              const std::shared_ptr<const std::atomic<bool>>& cancelled) {
  if (slot) return {};
  slot.emplace(render, cancelled);
  return slot->start(threads);
}

}  // namespace zov::server::changes
