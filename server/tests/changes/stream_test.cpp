// The changes listing's per-change callback over a real worktree walk: what it streams inline,
// what it hands to the render pool, and how it stops the walk; and one render worker's loop.

#include <gtest/gtest.h>

#include <thread>

#include "framework_services/changes/changes_listing.hpp"
#include "git_cli_changes.hpp"
#include "temp_tree.hpp"

namespace zov::server::changes {
namespace {

// Runs the real worktree walk with stream_change_to_view as its callback. The flags choose how the
// sink and the render step behave, and the members record what reached them. The functions placed
// in a state capture the fixture, and each state is a local of the test body, so its pool is gone
// before these members are.
class Streaming : public ::testing::Test {
 protected:
  Streaming() : git_(home_.root()) {
    zov::testing::git(home_.root(), repo_.root(), {"init", "-q"});
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) repo_.file(name, std::string(name) + "\n");
    zov::testing::git(home_.root(), repo_.root(), {"add", "-A"});
    zov::testing::git(home_.root(), repo_.root(), {"commit", "-q", "-m", "base"});
  }

  // A state whose render step records the thread it ran on and whose sink keeps the events.
  void prepare(ChangeSinkState& state) {
    // The state and the walk share one flag, so a cancel set during the walk is seen by both.
    state.cancelled = cancelled_;
    state.sink = [this](Json event) {
      if (refuse_events_) return false;
      events_.push_back(std::move(event));
      return true;
    };
    state.render = [this](const ChangedFile& change) -> SearchResult<Json> {
      {
        // The render step runs on the walking thread and on pool workers, so the list needs the
        // lock.
        std::lock_guard lock(mutex_);
        render_threads_.push_back(std::this_thread::get_id());
      }
      if (failing_render_) return std::unexpected(SearchError::failed("bad render"));
      return Json{{"rel", change.path}};
    };
  }

  std::expected<ChangeCollection, GitFailure> walk(ChangeSinkState& state, bool cancel_first = false) {
    records::GitProviderRequest request;
    request.root = repo_.root();
    return changes_git_services().collect_worktree_changes(request, *cancelled_, [&](const ChangedFile& change) {
      // Sets the flag from inside the callback, at a moment when the walk has already decided to
      // report this change.
      if (cancel_first) cancelled_->store(true);
      return stream_change_to_view(state, change);
    });
  }

  std::vector<std::string> rels() const {
    std::vector<std::string> out;
    for (const auto& event : events_) out.push_back(event["change"]["rel"]);
    return out;
  }

  zov::testing::TempTree home_, repo_;
  testing::InstalledChangesCli git_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<Json> events_;
  std::mutex mutex_;
  std::vector<std::thread::id> render_threads_;
  bool refuse_events_ = false;
  bool failing_render_ = false;
};

// Untracked files are counted in the collected result, but they cause no event and no pool.
TEST_F(Streaming, UntrackedFilesOnlyStreamNothing) {
  repo_.file("new1.txt", "n\n");
  repo_.file("new2.txt", "n\n");
  ChangeSinkState state;
  prepare(state);
  auto changes = walk(state);
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->changes.size(), 2u);
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(state.pool);
}

TEST_F(Streaming, TheFirstChangeRendersInlineAndLaterOnesInThePool) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) repo_.file(name, "changed\n");
  ChangeSinkState state;
  prepare(state);
  state.render_threads = 2;
  auto changes = walk(state);
  ASSERT_TRUE(changes);
  EXPECT_FALSE(state.error);
  EXPECT_EQ(state.streamed, 3u);
  ASSERT_TRUE(state.pool);
  EXPECT_EQ(state.pool->workers(), 2u);
  // Waits for the results still in the pool. Only after this may render_threads_ be read without
  // the lock and the events be taken as complete.
  ASSERT_TRUE(state.pool->finish(state.sink));
  ASSERT_EQ(render_threads_.size(), 3u);
  // The first change renders before any pool exists, so its record comes first and carries the
  // thread of the test.
  EXPECT_EQ(render_threads_[0], std::this_thread::get_id());
  EXPECT_NE(render_threads_[1], std::this_thread::get_id());
  EXPECT_EQ(rels(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

TEST_F(Streaming, OffsetsAndThePageSize) {
  repo_.file("a.txt", "changed\n");
  repo_.file("b.txt", "changed\n");
  ChangeSinkState continued;
  prepare(continued);
  // A listing that starts further on streams nothing, yet the walk still collects both changes.
  continued.offset = 40;
  EXPECT_EQ(walk(continued)->changes.size(), 2u);
  EXPECT_TRUE(events_.empty());
  ChangeSinkState limited;
  prepare(limited);
  // One change fills the page, so the second is collected without an event, and no pool is started
  // for it.
  limited.page_size = 1;
  EXPECT_EQ(walk(limited)->changes.size(), 2u);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_FALSE(limited.pool);
}

TEST_F(Streaming, FailuresStopTheWalkAndLandInTheErrorSlot) {
  repo_.file("a.txt", "changed\n");
  repo_.file("b.txt", "changed\n");
  // The walk reports the same text whatever made the callback refuse; the real reason is kept in
  // the error slot of the state.
  const std::string stopped = "Git(\"comparison cancelled\")";
  failing_render_ = true;
  ChangeSinkState failing;
  prepare(failing);
  EXPECT_EQ(walk(failing).error().debug_text, stopped);
  EXPECT_EQ(failing.error, SearchError::failed("bad render"));

  failing_render_ = false;
  refuse_events_ = true;
  ChangeSinkState refused;
  prepare(refused);
  EXPECT_EQ(walk(refused).error().debug_text, stopped);
  // A sink that refuses an event is recorded as a cancellation, not as a render failure.
  EXPECT_EQ(refused.error, SearchError::cancelled());

  // A cancel that lands after the walk's own check: the callback refuses and the walk fails.
  refuse_events_ = false;
  ChangeSinkState late;
  prepare(late);
  EXPECT_EQ(walk(late, true).error().debug_text, stopped);
  // The slot stays empty here because the callback refused on account of the shared flag and met
  // no failure of its own.
  EXPECT_EQ(late.error, std::nullopt);
}

TEST(ChangesRenderWorker, AThrowingRenderFailsOnlyItsOwnChangeAndAStoppedPoolRendersNothing) {
  RenderJobQueue jobs(4);
  RenderResultQueue results;
  std::atomic<bool> stop{false};
  RenderFunction render = [](const ChangedFile& change) -> SearchResult<Json> {
    if (change.path == "boom") throw std::runtime_error("boom");
    return Json(change.path);
  };
  // Both queues learn of the worker before its thread exists, so the test thread never sends or
  // receives while none is registered.
  jobs.worker_started();
  results.sender_started();
  std::thread worker([&] {
    changes_render_worker(jobs, nullptr, stop, render, results);
    // Runs once the loop has returned, and tells the queue that no more results will come; the
    // last receive below relies on it.
    results.sender_gone();
  });
  // One worker takes the jobs in turn, so the results can be matched by order without looking at
  // their index.
  ASSERT_TRUE(jobs.send({0, {"boom", "M", {}}}));
  ASSERT_TRUE(jobs.send({1, {"fine", "M", {}}}));
  EXPECT_EQ(results.receive()->entry.error(), SearchError::failed("changes render worker panicked"));
  EXPECT_EQ(results.receive()->entry.value(), Json("fine"));
  // Both earlier results have been received by now, so the flag cannot affect them, and it is set
  // before the next job is sent, so that job is sure to meet it.
  stop = true;
  ASSERT_TRUE(jobs.send({2, {"late", "M", {}}}));
  EXPECT_EQ(results.receive()->entry.error(), SearchError::cancelled());
  // Ends the loop of the worker; without it the join would wait for a thread that is itself
  // waiting for jobs.
  jobs.close();
  worker.join();
  EXPECT_FALSE(results.receive());
}

}  // namespace
}  // namespace zov::server::changes
