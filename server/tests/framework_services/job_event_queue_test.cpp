// The bounded event queue of a search job: who waits, who drops, what is counted and logged.

#include "framework_services/scheduler/job_event_queue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "captured_stdout.hpp"
#include "support.hpp"
#include "zov/async/runtime.hpp"

namespace zov::server::framework {
namespace {

namespace fs = std::filesystem;

// Puts n into all three counts, so a popped event can be recognised by its number.
SearchJobEvent progress(std::uint64_t n) { return SearchJobProgressEvent{"running", "p", {n, n, n}}; }
SearchJobEvent result(int n) { return SearchJobResultEvent{Json{{"n", n}}}; }

// std::get throws if the event is of another kind, so this also checks that a progress event was
// popped.
std::uint64_t progress_number(const SearchJobEvent& event) {
  return std::get<SearchJobProgressEvent>(event).counts.files_scanned;
}

// One queue with the cancel flag and counters that the send functions take. The receiver sits in
// an optional so that a test can destroy it, which closes the queue for the senders.
struct Job {
  explicit Job(std::size_t capacity = kJobEventQueueEvents) : queue(job_event_queue(capacity)) {}
  std::pair<JobEventSender, JobEventReceiver> queue;
  JobEventSender& sender() { return queue.first; }
  // Moved out of the pair, so this member has to stay declared after queue: members are
  // initialised in the order of their declaration. Use receiver, not queue.second, from here on.
  std::optional<JobEventReceiver> receiver{std::move(queue.second)};
  CancelFlag cancelled = new_cancel_flag();
  JobEventCounters counters;

  // Numbers the events from 0, so the oldest one in a filled queue is 0.
  void fill(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(send_optional_job_event(sender(), progress(i), cancelled, counters));
  }
  // Pops one event on a runtime of its own.
  std::optional<SearchJobEvent> pop() {
    async::Runtime rt(1);
    // block_on wraps the optional that next() gives in another one. A run without a result and a
    // queue at its end both come out as an empty optional here.
    auto popped = rt.block_on(receiver->next());
    return popped ? std::move(*popped) : std::nullopt;
  }
};

class QueueLogTest : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time in separate processes
  // from writing to the same file.
  fs::path log_path() const { return fs::temp_directory_path() / ("job-event-queue-" + std::to_string(::getpid()) + "-" +
                                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name()); }
  void TearDown() override { fs::remove(log_path()); }
};

TEST_F(QueueLogTest, AFullQueueDropsAndCountsProgressButKeepsAJobGoing) {
  Job job;
  job.fill(kJobEventQueueEvents);
  // The event is dropped, yet the send returns true: false would tell the producer to stop, and a
  // lost progress event is no reason for that.
  EXPECT_TRUE(send_optional_job_event(job.sender(), progress(999), job.cancelled, job.counters));
  EXPECT_EQ(job.counters.optional_events_dropped, 1u);
  EXPECT_EQ(job.counters.required_event_failures, 0u);
  EXPECT_FALSE(job.cancelled->load());
  // The oldest event is still in front, so the new one was dropped and did not push out a queued
  // one.
  EXPECT_EQ(progress_number(*job.pop()), 0u);
}

TEST_F(QueueLogTest, AFullQueueHoldsARequiredSendUntilTheDrainTakesOne) {
  Job job;
  job.fill(kJobEventQueueEvents);
  // The send blocks while the queue is full, so it runs on a thread of its own. The test spins
  // until the backpressure count shows that the sender has met the full queue, and only then looks
  // at it.
  auto sent = std::async(std::launch::async, [&] { return send_job_event(job.sender(), result(1), job.cancelled, job.counters); });
  while (job.counters.required_backpressure_count.load() == 0) std::this_thread::yield();
  // A wait of zero only asks for the state: the send has not returned yet.
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(progress_number(*job.pop()), 0u);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(job.counters.required_backpressure_count, 1u);
  EXPECT_GT(job.counters.required_backpressure_nanos, 0u);
  // Whole milliseconds, rounded down: 2,500,000 nanoseconds count as 2, and a wait under one
  // millisecond as 0.
  EXPECT_EQ(job.counters.required_backpressure_ms(), job.counters.required_backpressure_nanos / 1'000'000);
  EXPECT_EQ(job.counters.required_event_failures, 0u);
}

// The first send finds the queue closed, cancels the job, counts the failure and logs it. The
// second finds the job already cancelled and returns false without counting or logging again. An
// optional first send behaves the same, and its failure goes to the required counter too.
TEST_F(QueueLogTest, AClosedQueueCancelsTheJobOnceWithOneFailureAndOneWarning) {
  struct Case {
    const char* name;
    bool optional_first;
  };
  for (const Case c : {Case{"required", false}, Case{"optional", true}}) {
    SCOPED_TRACE(c.name);
    Job job;
    job.receiver.reset();
    std::vector<std::string> warnings;
    {
      // Captures only within this block, and the lines are read out before it ends.
      server::test::CapturedStdout captured(log_path());
      bool first = c.optional_first ? send_optional_job_event(job.sender(), progress(1), job.cancelled, job.counters)
                                    : send_job_event(job.sender(), result(1), job.cancelled, job.counters);
      EXPECT_FALSE(first);
      EXPECT_FALSE(send_job_event(job.sender(), result(2), job.cancelled, job.counters));
      warnings = captured.lines_with("search event queue");
    }
    EXPECT_TRUE(job.cancelled->load());
    EXPECT_EQ(job.counters.required_event_failures, 1u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("search event queue failed; cancelling search job"), std::string::npos);
    EXPECT_NE(warnings[0].find("job event queue is closed"), std::string::npos);
  }
}

TEST_F(QueueLogTest, AQueueClosingDuringTheWaitCountsTheWaitAndTheFailure) {
  Job job;
  job.fill(kJobEventQueueEvents);
  std::vector<std::string> warnings;
  {
    server::test::CapturedStdout captured(log_path());
    auto sent =
        std::async(std::launch::async, [&] { return send_job_event(job.sender(), result(1), job.cancelled, job.counters); });
    while (job.counters.required_backpressure_count.load() == 0) std::this_thread::yield();
    // Destroying the receiver wakes the parked sender with a failure. Without that, sent.get()
    // would block for good.
    job.receiver.reset();
    EXPECT_FALSE(sent.get());
    warnings = captured.lines_with("search event queue");
  }
  EXPECT_EQ(job.counters.required_backpressure_count, 1u);
  EXPECT_EQ(job.counters.required_event_failures, 1u);
  EXPECT_TRUE(job.cancelled->load());
  ASSERT_EQ(warnings.size(), 1u);
  // A queue that closes during the wait is logged as "closed", while one found closed at the start
  // is logged as "failed".
  EXPECT_NE(warnings[0].find("search event queue closed; cancelling search job"), std::string::npos);
}

TEST_F(QueueLogTest, ACancelledJobsRequiredSendsDropSilentlyWhileOtherSendsStillQueue) {
  Job job;
  raise(job.cancelled);
  EXPECT_FALSE(send_job_event(job.sender(), result(1), job.cancelled, job.counters));
  // False tells the producer to stop, but the event is queued all the same: it is popped as number
  // 7 below.
  EXPECT_FALSE(send_optional_job_event(job.sender(), progress(7), job.cancelled, job.counters));
  async::Runtime rt(1);
  auto final_sent = rt.block_on(send_search_event_async(job.sender(), SearchJobDoneEvent{}, job.cancelled));
  ASSERT_TRUE(final_sent);
  // The outer optional says that the coroutine ran to its end, the inner bool that the job was
  // cancelled. The done event is still queued behind the progress event.
  EXPECT_FALSE(*final_sent);
  EXPECT_EQ(job.counters.required_backpressure_count, 0u);
  EXPECT_EQ(job.counters.required_event_failures, 0u);
  EXPECT_EQ(job.counters.optional_events_dropped, 0u);
  EXPECT_EQ(progress_number(*job.pop()), 7u);
  EXPECT_TRUE(std::holds_alternative<SearchJobDoneEvent>(*job.pop()));
}

// Senders held apart, dropped by the test when it chooses.
struct Senders {
  std::optional<JobEventSender> own;
  std::optional<RequiredEventCallback> callback;
};

asio::awaitable<void> drop_later(Senders& senders) {
  // Posting gives up the turn once before the senders go, so the drain can run in the meantime.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  senders.own.reset();
  senders.callback.reset();
}

// Collects the variant index of each event until next() gives nothing, which ends the loop. Both
// arguments are references, so they have to outlive the coroutine. The test blocks on it and so
// keeps them alive.
asio::awaitable<std::vector<std::size_t>> drain(JobEventReceiver& receiver, Senders& senders) {
  asio::co_spawn(co_await asio::this_coro::executor, drop_later(senders), asio::detached);
  std::vector<std::size_t> kinds;
  for (;;) {
    auto event = co_await receiver.next();
    if (!event) break;
    kinds.push_back(event->index());
  }
  co_return kinds;
}

TEST(JobEventQueue, TheDrainGetsWhatWasQueuedThenTheEndOnceTheLastSenderIsGone) {
  auto [sender, receiver] = job_event_queue();
  auto flag = new_cancel_flag();
  auto counters = std::make_shared<JobEventCounters>();
  // A copy is a sender in its own right, so the queue ends only when the one in the callback and
  // the one held in own are both gone.
  JobEventSender second = sender;
  Senders senders{std::move(sender), RequiredEventCallback{std::move(second), flag, counters}};
  EXPECT_TRUE((*senders.callback)(result(1)));
  {
    auto copy = *senders.callback;  // one more sender, gone again at once
    EXPECT_TRUE(copy(result(2)));
  }
  EXPECT_TRUE(send_optional_job_event(*senders.own, progress(3), flag, *counters));
  async::Runtime rt(2);
  auto kinds = rt.block_on(drain(receiver, senders));
  ASSERT_TRUE(kinds);
  // Index 2 is a result and 0 a progress event: two results through the callback and its copy,
  // then the progress event, in the order they were sent.
  EXPECT_EQ(*kinds, (std::vector<std::size_t>{2, 2, 0}));
}

asio::awaitable<bool> final_send_then_pop(Job& job, std::vector<std::size_t>& kinds) {
  // Room comes once this pops: the send below is already parked by then.
  auto pop_later = [](Job& j, std::vector<std::size_t>& k) -> asio::awaitable<void> {
    auto event = co_await j.receiver->next();
    k.push_back(event->index());
  };
  asio::co_spawn(co_await asio::this_coro::executor, pop_later(job, kinds), asio::detached);
  auto sent = co_await send_search_event_async(job.sender(), SearchJobDoneEvent{}, job.cancelled);
  co_return sent;
}

// With room for two, the queue holds 0 and 1 when the done event is sent. Popping 0 frees the
// slot, the done event goes in behind 1, and the two are popped in that order at the end.
TEST(JobEventQueue, TheJobTasksFinalSendWaitsForRoomWithoutCounting) {
  Job job(2);
  job.fill(2);
  std::vector<std::size_t> kinds;
  async::Runtime rt(1);
  auto sent = rt.block_on(final_send_then_pop(job, kinds));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0}));
  // The final send did wait for room, but this path takes no counters, so the wait does not show
  // up as backpressure.
  EXPECT_EQ(job.counters.required_backpressure_count, 0u);
  EXPECT_EQ(progress_number(*job.pop()), 1u);
  EXPECT_TRUE(std::holds_alternative<SearchJobDoneEvent>(*job.pop()));
}

}  // namespace
}  // namespace zov::server::framework
