// Search jobs around searches held by the test: the events of each kind in order, cancellation,
// failures, and the counts a done event takes from a result.

#include "framework_services/scheduler/search_jobs.hpp"

#include <gtest/gtest.h>

#include "request_types/pipe_error.hpp"
#include "support.hpp"
#include "zov/async/runtime.hpp"

namespace zov::server::framework {
namespace {

using search::SearchControl;
using search::SearchJobKind;
using search::SearchProgressCounts;
using test::content_page;

// Goes to the back of the executor's queue and resumes from there, which lets other tasks run. The
// polling loops below depend on it: without it they would hold their thread while they wait.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// One registered job with a scheduler and a sink of its own, so ids start at 1 and nothing from
// another test shows up in the sink.
struct Job {
  explicit Job(SearchJobKind kind) : job(register_search_job(scheduler, kind, "/r", 2, "c", request(), sink.shared())) {}

  // Static because the constructor needs it before the job exists, and because the test with many
  // jobs uses it without a Job. It names no target, so the notifications come from the default
  // search service.
  static pipe::PipeEnvelope request() {
    pipe::PipeEnvelope request;
    request.kind = pipe::PipeMessageKind::request;
    request.id = "s";
    request.origin_nid = 5;
    request.origin_name = "N";
    return request;
  }

  // Runs the job to its end and collects what its drain sends, up to the done or error.
  std::vector<pipe::PipeEnvelope> run(SearchJobSearch search) {
    // block_on returns once the coroutine has collected the done or the error, so the returned
    // list is complete.
    async::Runtime rt(2);
    auto ran = rt.block_on(run_and_drain(std::move(search)));
    EXPECT_TRUE(ran);
    return sent;
  }

  asio::awaitable<void> run_and_drain(SearchJobSearch search) {
    // The end of run_search_job is not the end of its notifications. The job's drain is a separate
    // task that may still be sending, hence the loop that follows.
    co_await run_search_job(job.context, scheduler, job.entry, std::move(search));
    for (;;) {
      for (auto& envelope : sink.take()) sent.push_back(std::move(envelope));
      // The last envelope decides. Each job must therefore end in a done or an error; one that
      // sent neither would keep this loop going.
      if (!sent.empty() && (sent.back().method == "search.job.done" || sent.back().method == "search.job.error")) break;
      co_await yield();
    }
  }

  std::vector<pipe::PipeEnvelope> sent;
  test::TestSink sink;
  FrameworkScheduler scheduler = start_framework_scheduler();
  // Declared last on purpose. Members are built in the order of declaration, and registering the
  // job uses both the scheduler and the sink.
  RegisteredSearchJob job;
};

// Reads each method without checking it, so the envelopes must all be notifications with a method
// set.
std::vector<std::string> methods(const std::vector<pipe::PipeEnvelope>& sent) {
  std::vector<std::string> out;
  for (const auto& envelope : sent) out.push_back(*envelope.method);
  return out;
}

TEST(SearchJobs, AFileSearchFindingTwoFilesSendsProgressResultAndDone) {
  Job job(SearchJobKind::files);
  auto sent = job.run([](const SearchControl& control, const RequiredEventCallback&) -> SearchJobOutcome {
    EXPECT_EQ(control.job_id, "search-files-1");
    // A file job's search gets neither a search id nor a page callback. Its whole result is what
    // it returns, and that is sent as the one result event.
    EXPECT_FALSE(control.search_id);
    EXPECT_FALSE(control.result_page);
    EXPECT_TRUE(control.progress({1, 1, 1}));
    EXPECT_TRUE(control.progress({2, 2, 2}));
    // The count of 2 also supplies the done's counts. With no other count in the result it stands
    // for files scanned, files matched and matches found.
    return Json{{"dto", "SearchFilesResult"}, {"count", 2}, {"items", Json::array()}, {"truncated", false}};
  });
  ASSERT_EQ(methods(sent), (std::vector<std::string>{"search.job.progress", "search.job.progress", "search.job.progress",
                                                     "search.job.result", "search.job.done"}));
  // The job sends this first progress by itself before its search runs, which is why two calls of
  // progress give three notifications.
  EXPECT_EQ((*sent[0].params)["message"], "File search queued");
  EXPECT_EQ((*sent[1].params)["message"], "File search running");
  EXPECT_EQ((*sent[3].params)["result"]["dto"], "SearchFilesResult");
  const Json& done = *sent[4].params;
  EXPECT_EQ(done["filesScanned"], 2);
  EXPECT_EQ(done["filesMatched"], 2);
  EXPECT_EQ(done["matchesFound"], 2);
  EXPECT_EQ(done["cancelled"], false);
  EXPECT_FALSE(done.contains("cancellationReason"));
  // An ended job leaves nothing behind: its ids are gone from the table and its permit is back, so
  // all four of the search lane are free.
  EXPECT_EQ(job.scheduler.search_jobs().id_count(), 0u);
  EXPECT_EQ(job.scheduler.lane(Lane::search).available(), 4u);
}

// Runs for a file job and a content job, since the two kinds are given different controls but must
// treat an early cancel alike.
TEST(SearchJobs, AJobCancelledBeforeItsSearchRunsNoSearch) {
  for (const auto kind : {SearchJobKind::files, SearchJobKind::content}) {
    Job job(kind);
    // The flag is raised through the table entry after registration and before the run, as for a
    // job cancelled while it still waits.
    raise(job.job.entry->cancelled);
    bool ran = false;
    auto sent = job.run([&](const SearchControl&, const RequiredEventCallback&) -> SearchJobOutcome {
      ran = true;
      return Json::object();
    });
    EXPECT_FALSE(ran);
    // The queued progress is still sent, and the end is a done, not an error. Its counts are zero
    // because no search reported any.
    ASSERT_EQ(methods(sent), (std::vector<std::string>{"search.job.progress", "search.job.done"}));
    const Json& done = *sent[1].params;
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["cancelled"], true);
    EXPECT_EQ(done["cancellationReason"], "cancelled");
    EXPECT_EQ(done["filesScanned"], 0);
    EXPECT_EQ(done["matchesFound"], 0);
  }
}

TEST(SearchJobs, AContentSearchSendsItsPagesAndADoneWithTheResultsCounts) {
  Job job(SearchJobKind::content);
  auto sent = job.run([](const SearchControl& control, const RequiredEventCallback&) -> SearchJobOutcome {
    EXPECT_EQ(control.search_id, "search-result-1");
    EXPECT_TRUE(control.result_page(content_page("1")));
    // These counts are overtaken. The done below reports 40, 2 and 9 from the returned result, not
    // 5, 1 and 3.
    EXPECT_TRUE(control.progress({5, 1, 3}));
    EXPECT_TRUE(control.result_page(content_page("2")));
    // The returned value is not sent as a further result: the two pages are the only result
    // notifications. It serves for the done's counts and its truncation. totalFileCount 2 wins
    // over fileCount 0, which counts an empty file list.
    return Json{{"files", Json::array()}, {"fileCount", 0}, {"totalFileCount", 2}, {"totalMatchCount", 9},
                {"filesScanned", 40}, {"truncated", true}, {"truncatedReason", "matchLimit"}, {"matchLimit", 9}};
  });
  ASSERT_EQ(methods(sent), (std::vector<std::string>{"search.job.progress", "search.job.result", "search.job.progress",
                                                     "search.job.result", "search.job.done"}));
  EXPECT_EQ((*sent[1].params)["result"]["query"], "1");
  EXPECT_EQ((*sent[2].params)["message"], "Content search running");
  const Json& done = *sent[4].params;
  EXPECT_EQ(done["filesScanned"], 40);
  EXPECT_EQ(done["filesMatched"], 2);
  EXPECT_EQ(done["matchesFound"], 9);
  EXPECT_EQ(done["truncated"], true);
  EXPECT_EQ(done["truncatedReason"], "matchLimit");
  EXPECT_EQ(done["matchLimit"], 9);
}

// Pages leave as they are found, so a later failure cannot take them back. The error is the job's
// last event and takes number 4, after the queued progress and the two pages.
TEST(SearchJobs, AFailureAfterTwoPagesLeavesThePagesAndOneErrorAndNoDone) {
  Job job(SearchJobKind::content);
  auto sent = job.run([](const SearchControl& control, const RequiredEventCallback&) -> SearchJobOutcome {
    control.result_page(content_page("1"));
    control.result_page(content_page("2"));
    return std::unexpected(records::refusal("search.io", "disk gone"));
  });
  ASSERT_EQ(methods(sent), (std::vector<std::string>{"search.job.progress", "search.job.result", "search.job.result",
                                                     "search.job.error"}));
  EXPECT_EQ((*sent[3].params)["code"], "search.io");
  EXPECT_EQ((*sent[3].params)["message"], "disk gone");
  EXPECT_EQ(sent[3].sequence, 4u);
}

TEST(SearchJobs, ACancelDuringTheSearchStopsItsSendsAndEndsCancelled) {
  Job job(SearchJobKind::content);
  auto sent = job.run([&](const SearchControl& control, const RequiredEventCallback&) -> SearchJobOutcome {
    EXPECT_TRUE(control.result_page(content_page("1")));
    raise(job.job.entry->cancelled);
    // Once the flag is raised both callbacks return false, which tells the search to stop. The
    // page is not sent, while the progress may still go out.
    EXPECT_FALSE(control.result_page(content_page("2")));
    EXPECT_FALSE(control.progress({1, 1, 1}));
    // The search returns a failure, yet the job was cancelled, so it ends with a cancelled done
    // and not with a search.job.error.
    return std::unexpected(records::refusal("search.cancelled", "search job cancelled"));
  });
  // The progress sent after the cancel is still offered; the page is not.
  ASSERT_EQ(methods(sent), (std::vector<std::string>{"search.job.progress", "search.job.result", "search.job.progress",
                                                     "search.job.done"}));
  EXPECT_EQ((*sent[3].params)["cancelled"], true);
  EXPECT_EQ((*sent[3].params)["cancellationReason"], "cancelled");
}

TEST(SearchJobs, AChangesJobSendsTheListingsEventsWithoutAQueuedProgress) {
  Job job(SearchJobKind::changes);
  auto sent = job.run([](const SearchControl& control, const RequiredEventCallback& events) -> SearchJobOutcome {
    // A changes job has no progress callback and sends its events through the second argument.
    // Code shared between the kinds must test the callback before calling it.
    EXPECT_FALSE(control.progress);
    EXPECT_TRUE(control.cancelled);
    EXPECT_TRUE(events(SearchJobResultEvent{Json{{"metadata", 1}}}));
    EXPECT_TRUE(events(SearchJobResultEvent{Json{{"change", 1}}}));
    return Json{{"filesScanned", 0}, {"filesMatched", 0}};
  });
  ASSERT_EQ(methods(sent), (std::vector<std::string>{"search.job.result", "search.job.result", "search.job.done"}));
  EXPECT_EQ((*sent[2].params)["kind"], "changes");
  EXPECT_EQ((*sent[2].params)["filesScanned"], 0);
}

// Waiting jobs and their drains are tasks, not threads: only the four admitted searches hold a
// blocking thread, and the other lanes stay open.
asio::awaitable<void> many_queued_jobs(FrameworkScheduler scheduler, test::TestSink& sink, test::Gate& gate,
                                       std::size_t& threads_while_queued) {
  constexpr int kJobs = 2000;
  // The searches use this counter, the gate and the lambda's other captures by reference while
  // their jobs run detached. The coroutine must therefore not return before the last job has left
  // the table, which its final loop waits for.
  std::atomic<int> running{0};
  auto search = [&](const SearchControl&, const RequiredEventCallback&) -> SearchJobOutcome {
    ++running;
    // Holds the admitted searches on their blocking threads, so the lane stays full while the
    // threads are counted.
    gate.wait();
    return Json{{"count", 0}};
  };
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < kJobs; ++i) {
    auto job = register_search_job(scheduler, SearchJobKind::files, "/r", std::nullopt, std::nullopt, Job::request(),
                                   sink.shared());
    asio::co_spawn(executor, run_search_job(job.context, scheduler, job.entry, search), asio::detached);
  }
  while (running.load() < 4 || scheduler.lane(Lane::search).waiting() < kJobs - 4) co_await yield();
  // Measured with four searches running and 1996 jobs waiting. A thread per waiting job would show
  // here.
  threads_while_queued = async::default_blocking_pool().thread_count();
  // The search lane is full at this point, so an admission that comes back shows that git reads do
  // not queue behind searches.
  auto read = co_await admit(scheduler, Lane::git_read);
  EXPECT_TRUE(read);
  // Must come after the count and the git admission. Opening the gate sooner would let the queue
  // empty while it is being measured.
  gate.open();
  while (scheduler.search_jobs().job_count() > 0) co_await yield();
}

TEST(SearchJobs, TwoThousandQueuedJobsHoldNoThreadsOfTheirOwn) {
  async::Runtime rt(2);
  auto scheduler = start_framework_scheduler();
  // Nobody reads this sink, so it needs room for everything 2000 jobs send. In a small one results
  // would wait for space and the jobs would not end.
  test::TestSink sink(1'000'000);
  test::Gate gate;
  std::size_t threads = 0;
  ASSERT_TRUE(rt.block_on(many_queued_jobs(scheduler, sink, gate, threads)));
  EXPECT_LE(threads, 4u);
  EXPECT_EQ(scheduler.search_jobs().id_count(), 0u);
}

TEST(SearchJobs, CountsAreTakenFromNonNegativeIntegersOnly) {
  struct Case {
    Json result;
    std::optional<SearchProgressCounts> counts;
  };
  // A total wins over the plain field: with totalFileCount 5 and count 1, five files matched.
  // Missing values are filled from others, so fileCount 2 also gives the files scanned. Negative,
  // fractional and text values are passed over, as in the row where "9" is skipped and count 2
  // used. The last row gives no counts at all: filesScanned alone is not enough.
  const std::vector<Case> cases = {
      {{{"count", 3}}, SearchProgressCounts{3, 3, 3}},
      {{{"totalFileCount", 5}, {"count", 1}, {"matchCount", 7}, {"filesScanned", 10}}, SearchProgressCounts{10, 5, 7}},
      {{{"fileCount", 2}, {"totalMatchCount", 4}, {"matchCount", 1}}, SearchProgressCounts{2, 2, 4}},
      {{{"count", -1}}, std::nullopt},
      {{{"count", 1.5}}, std::nullopt},
      {{{"totalFileCount", "9"}, {"count", 2}}, SearchProgressCounts{2, 2, 2}},
      {{{"filesScanned", 0}, {"filesMatched", 0}}, std::nullopt},
  };
  // The dumped result names the failing row, since the loop itself gives no index.
  for (const auto& c : cases) EXPECT_EQ(search_counts_from_result(c.result), c.counts) << c.result.dump();
}

}  // namespace
}  // namespace zov::server::framework
