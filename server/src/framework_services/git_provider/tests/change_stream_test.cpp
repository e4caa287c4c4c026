/*
 * Tests how changes found by a worktree walk reach a view, and how a render worker answers its
 * jobs. The walk hands each change to a sink, which passes it to stream_change_to_view together
 * with a ChangeSinkState holding the limits, the counters and the error slot. The view renders the
 * first streamed change on the calling thread; later ones go through a job queue to worker
 * threads, and their outcomes are put back in order by sequence number. Pool results may still be
 * under way when the walk returns, so finish() has to run before the events are compared.
 */
#include "framework_services/git_provider/change_stream.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "framework_services/git_provider/git_worktree.hpp"
#include "git_test_support.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

// A changes view whose render pool runs real render threads over real queues.
class PoolView : public ChangeView {
 public:
  explicit PoolView(const std::atomic<bool>& cancel) : cancel_(cancel) {}
  // Destroying a joinable std::thread ends the process, so the pool is also shut down when a test
  // leaves early. After an explicit finish() the worker list is empty and there is nothing left to
  // join.
  ~PoolView() override { finish(); }

  std::function<ChangeRenderResult(const GitWorktreeChange&)> renderer = [](const GitWorktreeChange& change) {
    return ChangeRenderResult(Json{{"path", change.path}, {"code", change.code}});
  };
  std::vector<Json> events;
  // Filled by inline renders alone: the workers call `renderer` directly, so the vector needs no
  // lock and its size counts the inline renders.
  std::vector<std::thread::id> render_threads;
  bool refuse_events = false;
  std::size_t pools_started = 0;

  ChangeRenderResult render_changed_file(const GitWorktreeChange& change) override {
    render_threads.push_back(std::this_thread::get_id());
    return renderer(change);
  }
  bool send_change_event(Json rendered) override {
    if (refuse_events) return false;
    events.push_back(Json{{"change", std::move(rendered)}});
    return true;
  }
  std::expected<void, ChangeStreamError> start_render_pool(std::size_t threads) override {
    ++pools_started;
    // Zero threads still start one worker; otherwise nobody would take the jobs and the submitter
    // would block once the queue was full.
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      workers_.emplace_back([this] {
        // Workers share `renderer` without a lock, so a test must not replace it while a pool is
        // running.
        changes_render_worker(jobs_, cancel_, stop_,
                              [this](const ChangeRenderJob& job) { return renderer(job.change); }, results_);
      });
    }
    return {};
  }
  std::expected<void, ChangeStreamError> submit_change_render(const GitWorktreeChange& change) override {
    // The sequence number given here is the one deliver() sorts by. The push waits while four jobs
    // are queued, which holds the walk back to the speed of rendering.
    if (!jobs_.push_blocking({next_++, change})) return std::unexpected(ChangeStreamError::failure("changes render pool stopped"));
    return {};
  }
  std::expected<void, ChangeStreamError> collect_rendered_changes() override { return deliver(false); }

  // Closes the pool and delivers what is left, as the view does after the walk.
  std::expected<void, ChangeStreamError> finish() {
    // The order matters: closing the jobs lets the workers run out of work, delivery then waits
    // for what they still owe, and the stop flag and the closed result queue release workers left
    // over after an early error. The joins come last.
    jobs_.close();
    auto delivered = workers_.empty() ? std::expected<void, ChangeStreamError>() : deliver(true);
    stop_ = true;
    results_.close();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    return delivered;
  }

 private:
  // Delivers outcomes in submission order. If outcome 1 arrives before 0, it waits in pending_,
  // and the arrival of 0 then releases both. Without `all` it takes what is ready and returns;
  // with `all` it blocks until each submitted change is accounted for.
  std::expected<void, ChangeStreamError> deliver(bool all) {
    while (delivered_ < next_) {
      auto outcome = all ? results_.pop_blocking() : results_.try_pop();
      if (!outcome) break;
      pending_.emplace(outcome->sequence, std::move(outcome->result));
      while (pending_.contains(delivered_)) {
        auto result = std::move(pending_.at(delivered_));
        // The entry is removed and counted before its result is examined, so a failed change is
        // not met again by a later call.
        pending_.erase(delivered_++);
        if (!result) return std::unexpected(result.error());
        events.push_back(Json{{"change", std::move(*result)}});
      }
    }
    return {};
  }

  const std::atomic<bool>& cancel_;
  std::atomic<bool> stop_{false};
  async::BoundedQueue<ChangeRenderJob> jobs_{4};
  async::BoundedQueue<ChangeRenderOutcome> results_{64};
  std::vector<std::thread> workers_;
  std::map<std::uint64_t, ChangeRenderResult> pending_;
  std::uint64_t next_ = 0;
  std::uint64_t delivered_ = 0;
};

// Three files are committed up front, so that editing them yields changes to tracked files rather
// than untracked ones.
class ChangeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_repo(repo);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(repo / name, std::string(name) + "\n");
    commit_all(repo, "base");
  }

  // A sink that returns false makes the walk fail; the reason is then in `state`, which the caller
  // keeps.
  GitResult<GitWorktreeChanges> walk(ChangeSinkState& state) {
    ChangeSink sink = [&](const GitWorktreeChange& change) { return stream_change_to_view(state, change); };
    return collect_worktree_changes(request_at(repo), cancel, sink);
  }

  TempDir dir;
  fs::path repo = dir / "repo";
  std::atomic<bool> cancel{false};
  PoolView view{cancel};
};

// Untracked files are part of the collected result but are not streamed, so no pool is started for
// them.
TEST_F(ChangeStreamTest, UntrackedFilesOnlyStreamNothing) {
  write_file(repo / "new1.txt", "n\n");
  write_file(repo / "new2.txt", "n\n");
  ChangeSinkState state{cancel, view};
  auto changes = walk(state);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->changes.size(), 2u);
  EXPECT_TRUE(view.events.empty());
  EXPECT_EQ(view.pools_started, 0u);
}

TEST_F(ChangeStreamTest, TheFirstChangeRendersInlineAndLaterOnesInThePool) {
  write_file(repo / "a.txt", "changed\n");
  write_file(repo / "b.txt", "changed\n");
  write_file(repo / "c.txt", "changed\n");
  ChangeSinkState state{cancel, view};
  state.render_threads = 2;
  auto changes = walk(state);
  ASSERT_TRUE(changes);
  // Without this the events for b.txt and c.txt might be missing. Their order is fixed even if the
  // second thread finishes first.
  ASSERT_TRUE(view.finish());
  EXPECT_FALSE(state.error);
  EXPECT_EQ(state.streamed, 3u);
  EXPECT_EQ(view.pools_started, 1u);
  ASSERT_EQ(view.render_threads.size(), 1u);
  // The single inline render ran on the test's own thread, so the walk calls its sink on the
  // thread that started it.
  EXPECT_EQ(view.render_threads[0], std::this_thread::get_id());
  ASSERT_EQ(view.events.size(), 3u);
  EXPECT_EQ(view.events[0]["change"]["path"], "a.txt");
  EXPECT_EQ(view.events[1]["change"]["path"], "b.txt");
  EXPECT_EQ(view.events[2]["change"]["path"], "c.txt");
}

TEST_F(ChangeStreamTest, OffsetsAndTheStreamingLimit) {
  write_file(repo / "a.txt", "changed\n");
  write_file(repo / "b.txt", "changed\n");
  ChangeSinkState continued{cancel, view};
  // A walk that continues from an offset collects both changes but streams neither.
  continued.start_offset = 40;
  EXPECT_EQ(walk(continued)->changes.size(), 2u);
  EXPECT_TRUE(view.events.empty());
  ChangeSinkState limited{cancel, view};
  // The inline render of the first change uses up the limit of one, so the second is neither sent
  // nor given to a pool. The view is shared with the walk above, which left it without events.
  limited.streaming_limit = 1;
  EXPECT_EQ(walk(limited)->changes.size(), 2u);
  EXPECT_EQ(view.events.size(), 1u);
  EXPECT_EQ(view.pools_started, 0u);
}

TEST_F(ChangeStreamTest, FailuresStopTheWalkAndLandInTheErrorSlot) {
  write_file(repo / "a.txt", "changed\n");
  write_file(repo / "b.txt", "changed\n");
  view.renderer = [](const GitWorktreeChange&) { return ChangeRenderResult(std::unexpected(ChangeStreamError::failure("bad render"))); };
  ChangeSinkState failing{cancel, view};
  // The walk knows only that its sink refused and reports a cancellation; the actual cause has to
  // be read from the state's error slot.
  EXPECT_EQ(walk(failing).error(), GitServiceError::git("comparison cancelled"));
  EXPECT_EQ(failing.error, ChangeStreamError::failure("bad render"));

  view.renderer = [](const GitWorktreeChange& change) { return ChangeRenderResult(Json(change.path)); };
  // Here rendering succeeds and sending is refused, which counts as a cancellation and not as a
  // render failure.
  view.refuse_events = true;
  ChangeSinkState refused{cancel, view};
  EXPECT_FALSE(walk(refused));
  EXPECT_EQ(refused.error, ChangeStreamError::cancellation());

  // A cancel landing after the walk's own check: the sink refuses and the walk fails.
  view.refuse_events = false;
  ChangeSinkState late{cancel, view};
  ChangeSink sink = [&](const GitWorktreeChange& change) {
    // The flag is never reset, so this case has to stay the last one in the test.
    cancel = true;
    return stream_change_to_view(late, change);
  };
  EXPECT_EQ(collect_worktree_changes(request_at(repo), cancel, sink).error(), GitServiceError::git("comparison cancelled"));
}

// One worker serves the queue, so the outcomes arrive in job order. The exception becomes a
// failure for job 0, and the same thread goes on to render job 1.
TEST(ChangesRenderWorker, AThrowingRenderFailsOnlyItsOwnChange) {
  async::BoundedQueue<ChangeRenderJob> jobs(4);
  async::BoundedQueue<ChangeRenderOutcome> results(8);
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop{false};
  std::function<ChangeRenderResult(const ChangeRenderJob&)> render = [](const ChangeRenderJob& job) -> ChangeRenderResult {
    if (job.change.path == "boom") throw std::runtime_error("boom");
    return Json(job.change.path);
  };
  std::thread worker([&] { changes_render_worker(jobs, cancel, stop, render, results); });
  jobs.push_blocking({0, {"boom", "M", std::nullopt}});
  jobs.push_blocking({1, {"fine", "M", std::nullopt}});
  auto first = results.pop_blocking();
  auto second = results.pop_blocking();
  EXPECT_EQ(first->result.error(), ChangeStreamError::failure("changes render worker panicked"));
  EXPECT_EQ(second->result.value(), Json("fine"));
  // The flag is set before job 2 is pushed. The worker still answers that job, with a
  // cancellation, so a consumer waiting for each sequence number is not left blocked.
  stop = true;
  jobs.push_blocking({2, {"late", "M", std::nullopt}});
  EXPECT_EQ(results.pop_blocking()->result.error(), ChangeStreamError::cancellation());
  // The worker ends when the queue is closed; the join below would otherwise wait forever.
  jobs.close();
  worker.join();
}

}  // namespace
}  // namespace zov::server::git
