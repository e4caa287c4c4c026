// Lanes, key locks and job tables of the framework scheduler on the real runtime; blocking work
// is held on gates that the test opens.

#include "framework_services/scheduler/framework_scheduler.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "framework_services/scheduler/git_jobs.hpp"
#include "framework_services/scheduler/search_jobs.hpp"
#include "support.hpp"
#include "zov/async/runtime.hpp"

namespace zov::server::framework {
namespace {

using search::SearchJobKind;

using test::Gate;

// Lets a coroutine poll a condition without blocking a runtime thread. The loops built on it have
// no time limit, so a condition that never comes true makes a test hang rather than fail.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Coroutines started in the background, joined at the end.
class Tasks {
 public:
  explicit Tasks(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  // The count goes up before co_spawn, so join cannot see zero while a task is still waiting to
  // start. A task that throws is reported as a test failure and still counted down, which keeps
  // join from waiting forever.
  void spawn(asio::awaitable<void> task) {
    ++state_->running;
    asio::co_spawn(executor_, std::move(task), [state = state_](std::exception_ptr error) {
      if (error) ADD_FAILURE() << "a task threw";
      --state->running;
    });
  }
  // Await this before anything the tasks refer to is destroyed, such as the Operations object
  // whose members they run.
  asio::awaitable<void> join() {
    while (state_->running > 0) co_await yield();
  }

 private:
  // Shared with the completion handlers because the last countdown can let join return, and the
  // Tasks object go away, while that handler is still finishing. It is atomic since handlers may
  // run on different runtime threads.
  struct State {
    std::atomic<int> running{0};
  };
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Blocking operations that note when they start and wait on their own gate.
class Operations {
 public:
  explicit Operations(std::size_t count) : gates_(count) {}

  // Admitted on `lane` (and `key`), then held on the blocking pool until its gate opens.
  asio::awaitable<void> run(FrameworkScheduler scheduler, Lane lane, std::optional<std::string> key, std::size_t index) {
    // Suspends until the lane, and the key if there is one, let the operation through. Until then
    // nothing is noted, so started() lists admitted operations only.
    auto admission = co_await admit(scheduler, lane, std::move(key));
    EXPECT_TRUE(admission);
    // The start is noted before the wait, so an index in started() means the operation has begun
    // and, unless its gate was opened, is still held. The closure keeps a raw this, so the object
    // must outlive the work.
    auto work = [this, index] {
      note(index);
      gates_[index].wait();
    };
    // The admission moves in together with the work, so the permit and key stay taken while the
    // gate is shut. The lane tests depend on that to fill a lane.
    auto ran = co_await run_admitted(std::move(*admission), std::move(work));
    EXPECT_TRUE(ran);
  }

  // Returns a copy taken under the lock, in order of starting; back() is therefore the latest
  // operation to start.
  std::vector<std::size_t> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  asio::awaitable<void> until_started(std::size_t count) const {
    while (started().size() < count) co_await yield();
  }
  void open(std::size_t index) { gates_[index].open(); }
  // Also reaches gates that a test has already opened one by one, so opening a gate twice has to
  // be harmless.
  void open_all() {
    for (auto& gate : gates_) gate.open();
  }

 private:
  // Runs on blocking pool threads, several at once on the wider lanes, hence the lock.
  void note(std::size_t index) {
    std::lock_guard lock(mu_);
    started_.push_back(index);
  }

  mutable std::mutex mu_;
  std::vector<std::size_t> started_;
  // Sized once in the constructor and never changed, so workers and the test can index it without
  // taking mu_, which guards started_ alone.
  std::deque<Gate> gates_;
};

struct LaneCase {
  Lane lane;
  std::size_t width;
  const char* name;
};

// The widths are the permit counts the tests expect of a fresh scheduler. Changing a lane's width
// there means changing it here as well, since the tests compute their waits from these numbers.
const std::vector<LaneCase> kLanes = {
    {Lane::fs_read, 4, "fs_read"},         {Lane::fs_write, 2, "fs_write"},   {Lane::git_read, 4, "git_read"},
    {Lane::git_write, 2, "git_write"},     {Lane::git_network, 1, "git_network"}, {Lane::search, 4, "search"},
};

// Returns once at least count requests are queued on the lane. Spawning the next request only
// after this fixes the queue order, which spawning alone would not do on four threads.
asio::awaitable<void> until_waiting(const async::Semaphore& lane, std::size_t count) {
  while (lane.waiting() < count) co_await yield();
}

// For a lane of width 2 there are four operations: 0 and 1 start, 2 and 3 queue. Opening gate 0
// must start 2, and opening gate 1 must then start 3.
TEST(SchedulerLanes, WidthRunAtOnceAndTheRestStartInRequestOrderAsOthersEnd) {
  for (const auto& c : kLanes) {
    SCOPED_TRACE(c.name);
    async::Runtime rt(4);
    auto scheduler = start_framework_scheduler();
    Operations ops(c.width + 2);
    // The coroutine reaches its captures through this closure, so the closure is a named local
    // that lives until block_on returns.
    auto main = [&]() -> asio::awaitable<void> {
      Tasks tasks(co_await asio::this_coro::executor);
      for (std::size_t i = 0; i < c.width + 2; ++i) {
        tasks.spawn(ops.run(scheduler, c.lane, std::nullopt, i));
        if (i < c.width) {
          co_await ops.until_started(i + 1);
        } else {
          // For width 2, i = 2 waits for one queued request and i = 3 for two.
          co_await until_waiting(scheduler.lane(c.lane), i - c.width + 1);
        }
      }
      EXPECT_EQ(ops.started().size(), c.width);
      ops.open(0);
      // One finished operation frees one permit, so exactly the first in the queue may follow; its
      // index equals the width because indexes count from 0.
      co_await ops.until_started(c.width + 1);
      EXPECT_EQ(ops.started().back(), c.width);
      ops.open(1);
      co_await ops.until_started(c.width + 2);
      EXPECT_EQ(ops.started().back(), c.width + 1);
      ops.open_all();
      co_await tasks.join();
    };
    ASSERT_TRUE(rt.block_on(main()));
    // Once all tasks are joined, every permit must be back in the lane.
    EXPECT_EQ(scheduler.lane(c.lane).available(), c.width);
  }
}

TEST(SchedulerLanes, OneKeyRunsOneAtATimeOtherKeysAlongside) {
  for (const auto& c : kLanes) {
    SCOPED_TRACE(c.name);
    async::Runtime rt(4);
    auto scheduler = start_framework_scheduler();
    Operations ops(3);
    auto main = [&]() -> asio::awaitable<void> {
      Tasks tasks(co_await asio::this_coro::executor);
      // A lane of width 1 has no permit left for another key, so operation 2 is left out there.
      const bool alongside = c.width > 1;
      tasks.spawn(ops.run(scheduler, c.lane, "repo", 0));
      co_await ops.until_started(1);
      if (alongside) {
        tasks.spawn(ops.run(scheduler, c.lane, "other", 2));
        co_await ops.until_started(2);
      }
      // At width 4 the free permits fall to 4 - 3 = 1 once this operation holds its own permit,
      // although it still waits for "repo". At widths 2 and 1 the permits are already used up, so
      // it shows as the one request queued on the lane.
      tasks.spawn(ops.run(scheduler, c.lane, "repo", 1));
      // The second user of "repo" waits: on the key with a permit of its own, or on the lane.
      if (c.width > 2) {
        while (scheduler.lane(c.lane).available() != c.width - 3) co_await yield();
      } else {
        co_await until_waiting(scheduler.lane(c.lane), 1);
      }
      const std::vector<std::size_t> running = alongside ? std::vector<std::size_t>{0, 2} : std::vector<std::size_t>{0};
      EXPECT_EQ(ops.started(), running);
      // Counts keys, not users: a second operation on "repo" adds no entry of its own.
      EXPECT_EQ(scheduler.key_locks().size(), alongside ? 2u : 1u);
      // Ending operation 0 releases "repo", so operation 1 must start even though operation 2 is
      // still held on its gate.
      ops.open(0);
      co_await ops.until_started(alongside ? 3 : 2);
      EXPECT_EQ(ops.started().back(), 1u);
      ops.open_all();
      co_await tasks.join();
    };
    ASSERT_TRUE(rt.block_on(main()));
    EXPECT_EQ(scheduler.key_locks().size(), 0u);
  }
}

TEST(SchedulerLanes, AHundredThousandKeysUsedAndReleasedLeaveTheTableEmpty) {
  for (const auto& c : kLanes) {
    SCOPED_TRACE(c.name);
    async::Runtime rt(4);
    auto scheduler = start_framework_scheduler();
    auto main = [&]() -> asio::awaitable<void> {
      Tasks tasks(co_await asio::this_coro::executor);
      for (int i = 0; i < 100'000; ++i) {
        // Captures nothing and takes its arguments by value, because the closure is gone at the
        // end of each loop round while its coroutine may still be running. The admission is
        // released when the coroutine ends, without any blocking work.
        auto use = [](FrameworkScheduler s, Lane lane, std::string key) -> asio::awaitable<void> {
          auto admission = co_await admit(s, lane, std::move(key));
          EXPECT_TRUE(admission);
        };
        tasks.spawn(use(scheduler, c.lane, "key-" + std::to_string(i)));
      }
      co_await tasks.join();
    };
    ASSERT_TRUE(rt.block_on(main()));
    // Each key was used once, so any entry left here would mean the table grows with every new
    // key.
    EXPECT_EQ(scheduler.key_locks().size(), 0u);
    EXPECT_EQ(scheduler.lane(c.lane).available(), c.width);
  }
}

TEST(SchedulerIds, NumbersRunAcrossKindsAndOpIdsKeepTheirBlanks) {
  auto scheduler = start_framework_scheduler();
  test::TestSink sink;
  pipe::PipeEnvelope request;
  // A space, a tab and an ideographic space: an op id made only of blanks counts as none, and the
  // job id is used in its place. The " a " set further down has a letter in it and is kept
  // untrimmed.
  request.op_id = " \t\u3000";
  auto files = register_search_job(scheduler, SearchJobKind::files, "/r", std::nullopt, std::nullopt, request, sink.shared());
  EXPECT_EQ(files.entry->job_id, "search-files-1");
  EXPECT_EQ(files.entry->search_id, "search-result-1");
  EXPECT_EQ(files.entry->op_id, "search-files-1");
  request.op_id = " a ";
  // Search and git jobs draw on one counter, so this job is number 2 and the next search is 3. A
  // search uses its number twice, in job_id and in search_id.
  auto pull = register_git_job(scheduler, GitJobKind::pull, request, 4, "/r", sink.shared());
  EXPECT_EQ(pull.entry->job_id, "git_pull-2");
  EXPECT_EQ(pull.entry->op_id, " a ");
  EXPECT_EQ(pull.context.op_id, " a ");
  request.op_id.reset();
  auto content = register_search_job(scheduler, SearchJobKind::content, "/r", 9, "c", request, sink.shared());
  EXPECT_EQ(content.entry->job_id, "search-content-3");
  EXPECT_EQ(content.entry->search_id, "search-result-3");
  EXPECT_EQ(content.entry->op_id, "search-content-3");
  EXPECT_EQ(content.started.message, "Content search started");
  auto clone = register_git_job(scheduler, GitJobKind::clone, request, std::nullopt, "/d", sink.shared());
  EXPECT_EQ(clone.entry->job_id, "git_clone-4");

  for (const auto* id : {"search-files-1", "search-result-1", "search-content-3", "search-result-3"})
    EXPECT_TRUE(scheduler.search_jobs().find("shell-1", id)) << id;
  // Lookup is by the exact text, so the trimmed "a" finds nothing.
  EXPECT_EQ(scheduler.git_jobs().find("shell-1", " a "), pull.entry);
  EXPECT_FALSE(scheduler.git_jobs().find("shell-1", "a"));
}

// Uses the table directly, with both orders of ending. The later insert takes over "x"; if it ends
// first, "x" must return to the earlier job, and if the earlier one ends first, its removal must
// not take "x" away from the later.
TEST(SchedulerIds, OfTwoLiveJobsSharingAnOpIdTheOneLeftStaysFoundByIt) {
  for (const bool later_ends_first : {true, false}) {
    SCOPED_TRACE(later_ends_first);
    JobTable<SearchJobEntry> table;
    auto earlier = std::make_shared<SearchJobEntry>(SearchJobEntry{"search-files-1", "search-result-1", "x"});
    auto later = std::make_shared<SearchJobEntry>(SearchJobEntry{"search-files-2", "search-result-2", "x"});
    table.insert("p", earlier);
    table.insert("p", later);
    EXPECT_EQ(table.find("p", "x"), later);
    auto ending = later_ends_first ? later : earlier;
    auto left = later_ends_first ? earlier : later;
    table.remove("p", ending);
    EXPECT_EQ(table.find("p", "x"), left);
    EXPECT_FALSE(table.find("p", ending->job_id));
    EXPECT_FALSE(table.find("p", ending->search_id));
    EXPECT_EQ(table.find("p", left->job_id), left);
    table.remove("p", left);
    // Ids are counted apart from jobs, which would reveal an id left behind after its job was
    // removed.
    EXPECT_EQ(table.id_count(), 0u);
    EXPECT_EQ(table.job_count(), 0u);
  }
}

TEST(SchedulerIds, AnotherPipeFindsNothingAndShutdownCancelsEveryJob) {
  auto scheduler = start_framework_scheduler();
  test::TestSink mine(8, "shell-1");
  test::TestSink theirs(8, "shell-2");
  pipe::PipeEnvelope request;
  request.op_id = "op";
  auto job = register_git_job(scheduler, GitJobKind::push, request, std::nullopt, "/r", mine.shared());
  // The other worker's job takes the same opId on its own pipe only.
  auto other = register_git_job(scheduler, GitJobKind::push, request, std::nullopt, "/r", theirs.shared());
  EXPECT_EQ(scheduler.git_jobs().find("shell-1", "op"), job.entry);
  EXPECT_EQ(scheduler.git_jobs().find("shell-2", "op"), other.entry);
  EXPECT_FALSE(scheduler.git_jobs().find("shell-2", job.entry->job_id));
  // A job whose ids were all taken over is still reached at shutdown.
  auto shadowed = std::make_shared<GitJobEntry>(GitJobEntry{"git_push-9", "op"});
  scheduler.git_jobs().insert("shell-1", shadowed);
  auto search = register_search_job(scheduler, SearchJobKind::files, "/r", std::nullopt, std::nullopt, request, mine.shared());
  // Must reach both pipes and both the git and search tables. No operation runs here, so the
  // raised flags are the whole effect checked.
  scheduler.cancel_all_jobs();
  for (const auto& flag : {job.entry->cancelled, other.entry->cancelled, shadowed->cancelled, search.entry->cancelled})
    EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace zov::server::framework
