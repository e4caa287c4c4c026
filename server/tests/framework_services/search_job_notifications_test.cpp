// A search job's drain: the notifications it builds from the job's events, their numbering and
// addressing, and which of them wait for room in the worker's writer queue.

#include "framework_services/scheduler/search_job_notifications.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "captured_stdout.hpp"
#include "framework_services/scheduler/search_jobs.hpp"
#include "support.hpp"
#include "zov/async/runtime.hpp"

namespace zov::server::framework {
namespace {

namespace fs = std::filesystem;

// The request a job is registered for. Its origin, node 5 named "N", becomes the target of the
// job's notifications, and its target becomes their origin, so the two addresses swap. Passing
// nullopt for both leaves the origin to the job's default, the search service.
pipe::PipeEnvelope start_request(std::optional<std::uint32_t> target_nid, std::optional<std::string> target_name) {
  pipe::PipeEnvelope request;
  request.kind = pipe::PipeMessageKind::request;
  request.id = "start-1";
  request.method = "search.files.start";
  request.origin_nid = 5;
  request.origin_name = "N";
  request.target_nid = target_nid;
  request.target_name = std::move(target_name);
  request.workspace_root = "/w";
  request.op_id = "op-7";
  return request;
}

// Sends the events one after another, so the queue holds them in list order. Both parameters are
// taken by value: the coroutine is spawned detached, and references into the caller's frame could
// dangle. The sender goes away with this coroutine's frame, which closes the queue for the drain.
asio::awaitable<void> feed(JobEventSender sender, std::vector<SearchJobEvent> events) {
  for (auto& event : events) co_await send_search_event_async(sender, std::move(event), nullptr);
}

// Feeds and drains at the same time. Feeding the whole list first could block on a full queue with
// nobody reading it.
asio::awaitable<void> feed_and_drain(SearchJobContext context, JobEventReceiver receiver, JobEventSender sender,
                                     std::vector<SearchJobEvent> events) {
  // The feeder holds the only sender: the drain ends once it has sent what was fed.
  asio::co_spawn(co_await asio::this_coro::executor, feed(std::move(sender), std::move(events)), asio::detached);
  // Awaited rather than spawned, so the caller's block_on returns only after the last event has
  // been turned into a notification and offered to the sink.
  co_await drain_search_job_events(std::move(context), std::move(receiver));
}

// Sends `events` through a job's queue and runs its drain to the end.
void run_drain(const SearchJobContext& context, std::vector<SearchJobEvent> events) {
  // Each run gets a queue of its own. What outlives the run is what the context points at: the
  // sink, the counters and the cancel flag.
  auto [sender, receiver] = job_event_queue();
  async::Runtime rt(2);
  auto drained = rt.block_on(feed_and_drain(context, std::move(receiver), std::move(sender), std::move(events)));
  // A failed ASSERT leaves only this helper, not the test that called it. The test then goes on to
  // its own checks of what the sink received.
  ASSERT_TRUE(drained);
}

// Events are move-only: an initializer list cannot hold them.
template <class... E>
std::vector<SearchJobEvent> events(E... each) {
  // The arguments are taken by value, so a named event such as `done` is copied in and the test's
  // own object stays usable. The fold over the comma operator runs left to right, which keeps the
  // events in the order they are written.
  std::vector<SearchJobEvent> out;
  (out.emplace_back(std::move(each)), ...);
  return out;
}

// Keeps the sink next to the context that writes to it, so a test can read what the drain sent
// after the drain has ended.
struct Drained {
  test::TestSink sink;
  SearchJobContext context;
};

// Registers a file job and keeps only its context, which with a queue is all the drain takes. The
// scheduler handle and the job's table entry are dropped on return, and no search runs.
Drained file_job(pipe::PipeEnvelope request) {
  Drained out;
  // A fresh scheduler per job starts the numbering again. The tests rely on this when they expect
  // the ids "search-files-1" and "search-result-1".
  auto scheduler = start_framework_scheduler();
  // The root "/r", the generation 7 and the correlation id "corr" are the values the tests look
  // for in the envelopes and in their params.
  auto job = register_search_job(scheduler, search::SearchJobKind::files, "/r", 7, "corr", std::move(request), out.sink.shared());
  out.context = std::move(job.context);
  return out;
}

TEST(SearchJobNotifications, AFileJobsEventsLeaveInOrderNumberedFromOneAndAddressedBack) {
  auto job = file_job(start_request(2300, "service.search"));
  SearchJobDoneEvent done;
  // The done event brings its own counts here, so these are reported. The test with the unwritable
  // page covers a done without counts.
  done.counts = search::SearchProgressCounts{2, 2, 2};
  run_drain(job.context, events(SearchJobProgressEvent{"running", "File search queued", {}},
                                SearchJobProgressEvent{"running", "File search running", {1, 1, 1}},
                                SearchJobProgressEvent{"running", "File search running", {2, 2, 2}},
                                SearchJobResultEvent{Json{{"count", 2}}}, done));
  // The drain has ended by now, so the sink holds everything the job sent and the exact count can
  // be asserted.
  auto sent = job.sink.take();
  ASSERT_EQ(sent.size(), 5u);
  const std::vector<std::string> methods = {"search.job.progress", "search.job.progress", "search.job.progress",
                                            "search.job.result", "search.job.done"};
  const std::vector<std::string> dtos = {"SearchJobProgress", "SearchJobProgress", "SearchJobProgress",
                                         "SearchJobResult", "SearchJobDone"};
  // The loop checks what the notifications have in common. The envelope and its params carry the
  // same number: index 0 has sequence 1 and index 4, the done, has sequence 5.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto& envelope = sent[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(envelope.kind, pipe::PipeMessageKind::notification);
    // A notification answers no request, so it must not repeat the "start-1" of the request that
    // started the job.
    EXPECT_FALSE(envelope.id);
    EXPECT_EQ(envelope.method, methods[i]);
    EXPECT_EQ(envelope.sequence, i + 1);
    EXPECT_EQ(envelope.origin_nid, 2300u);
    EXPECT_EQ(envelope.origin_name, "service.search");
    EXPECT_EQ(envelope.target_nid, 5u);
    EXPECT_EQ(envelope.target_name, "N");
    EXPECT_EQ(envelope.op_id, "op-7");
    EXPECT_EQ(envelope.correlation_id, "corr");
    EXPECT_EQ(envelope.project_generation, 7u);
    EXPECT_EQ(envelope.workspace_root, "/w");
    const Json& params = *envelope.params;
    EXPECT_EQ(params["dto"], dtos[i]);
    EXPECT_EQ(params["version"], 1);
    EXPECT_EQ(params["sequence"], i + 1);
    EXPECT_EQ(params["jobId"], "search-files-1");
    EXPECT_EQ(params["searchId"], "search-result-1");
    EXPECT_EQ(params["opId"], "op-7");
    EXPECT_EQ(params["kind"], "files");
    EXPECT_EQ(params["root"], "/r");
    EXPECT_EQ(params["projectGeneration"], 7);
    EXPECT_EQ(params["correlationId"], "corr");
  }
  EXPECT_EQ((*sent[0].params)["message"], "File search queued");
  EXPECT_EQ((*sent[2].params)["filesScanned"], 2);
  EXPECT_EQ((*sent[3].params)["result"], (Json{{"count", 2}}));
  const Json& final = *sent[4].params;
  // Compares the whole object, so an additional key fails the test too. A job that was neither
  // cancelled nor truncated must leave out cancellationReason, truncatedReason and matchLimit
  // rather than send them as null.
  EXPECT_EQ(final, (Json{{"dto", "SearchJobDone"},
                         {"version", 1},
                         {"jobId", "search-files-1"},
                         {"searchId", "search-result-1"},
                         {"opId", "op-7"},
                         {"kind", "files"},
                         {"root", "/r"},
                         {"projectGeneration", 7},
                         {"correlationId", "corr"},
                         {"status", "done"},
                         {"filesScanned", 2},
                         {"filesMatched", 2},
                         {"matchesFound", 2},
                         {"cancelled", false},
                         {"truncated", false},
                         {"optionalEventsDropped", 0},
                         {"requiredEventBackpressureCount", 0},
                         {"requiredEventBackpressureMs", 0},
                         {"requiredEventFailures", 0},
                         {"sequence", 5}}));
}

// Three start requests: one without a target, one naming the search service and one naming another
// node. The first two must give the same origin, and the third shows that the origin follows the
// request and is not a constant.
TEST(SearchJobNotifications, TheOriginIsTheNodeTheStartAddressedOrTheSearchService) {
  struct Case {
    std::optional<std::uint32_t> nid;
    std::optional<std::string> name;
    std::uint32_t origin_nid;
    std::string origin_name;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, 2300, "service.search"},
                                         {2300, "service.search", 2300, "service.search"},
                                         {9, "service.other", 9, "service.other"}}) {
    auto job = file_job(start_request(c.nid, c.name));
    // One error event is enough, since the origin is set on whatever the drain sends. The drain
    // sends it as it stands and adds no done of its own.
    run_drain(job.context, events(SearchJobErrorEvent{"search.invalidRoot", "no such root"}));
    auto sent = job.sink.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].origin_nid, c.origin_nid);
    EXPECT_EQ(sent[0].origin_name, c.origin_name);
    EXPECT_EQ(sent[0].method, "search.job.error");
    EXPECT_EQ((*sent[0].params)["status"], "error");
    EXPECT_EQ((*sent[0].params)["code"], "search.invalidRoot");
    EXPECT_EQ((*sent[0].params)["message"], "no such root");
  }
}

// The second page is built to be refused. The error takes that page's place and its number, so the
// four events still give four notifications numbered 1 to 4, with the progress and the done after
// the error.
TEST(SearchJobNotifications, AnUnwritablePageBecomesAnErrorAndTheJobGoesOn) {
  auto job = file_job(start_request(std::nullopt, std::nullopt));
  SearchJobDoneEvent done;
  run_drain(job.context, events(SearchJobPageEvent{test::content_page("good")},
                                SearchJobPageEvent{test::content_page("too big", true)},
                                SearchJobProgressEvent{"running", "Content search running", {3, 1, 4}}, done));
  auto sent = job.sink.take();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method, "search.job.result");
  EXPECT_EQ((*sent[0].params)["result"]["dto"], "SearchContentResult");
  EXPECT_EQ(sent[1].method, "search.job.error");
  EXPECT_EQ((*sent[1].params)["code"], "protocol.encodeFailed");
  // Only the start of the message is fixed, so the text after it may change without breaking the
  // test.
  EXPECT_TRUE((*sent[1].params)["message"].get<std::string>().starts_with("search result exceeds the 32 MiB reply frame"));
  EXPECT_EQ(sent[3].method, "search.job.done");
  EXPECT_EQ(sent[3].sequence, 4u);
  // Without counts of its own the done event reports the last progress.
  EXPECT_EQ((*sent[3].params)["filesScanned"], 3);
  // The three counts of the progress {3, 1, 4} differ, so a swapped pair would show: 3 files
  // scanned, 1 file matched, 4 matches found.
  EXPECT_EQ((*sent[3].params)["filesMatched"], 1);
  EXPECT_EQ((*sent[3].params)["matchesFound"], 4);
}

TEST(SearchJobNotifications, TheDoneEventReportsTheCountersWithWholeMilliseconds) {
  auto job = file_job(start_request(std::nullopt, std::nullopt));
  // The context holds the counters through a pointer, so the copy handed to the drain sees these
  // values. They must be set before the drain sends the done, which reads them.
  job.context.counters->optional_events_dropped = 3;
  job.context.counters->required_backpressure_count = 2;
  // One nanosecond short of 3 ms. Dividing by 1,000,000 and dropping the rest gives 2, where
  // rounding would give 3.
  job.context.counters->required_backpressure_nanos = 2'999'999;
  job.context.counters->required_event_failures = 1;
  SearchJobDoneEvent done;
  // Cancelled and truncated are set together to show that they are independent: the done event
  // reports both, each with its own reason.
  done.cancelled = true;
  done.cancellation_reason = "eventDeliveryFailed";
  done.truncated = true;
  done.truncated_reason = "matchLimit";
  done.match_limit = 10;
  run_drain(job.context, events(done));
  auto sent = job.sink.take();
  ASSERT_EQ(sent.size(), 1u);
  const Json& params = *sent[0].params;
  EXPECT_EQ(params["optionalEventsDropped"], 3);
  EXPECT_EQ(params["requiredEventBackpressureCount"], 2);
  EXPECT_EQ(params["requiredEventBackpressureMs"], 2);
  EXPECT_EQ(params["requiredEventFailures"], 1);
  EXPECT_EQ(params["cancelled"], true);
  EXPECT_EQ(params["cancellationReason"], "eventDeliveryFailed");
  EXPECT_EQ(params["truncatedReason"], "matchLimit");
  EXPECT_EQ(params["matchLimit"], 10);
  // The status stays "done" for a cancelled job. A reader has to look at the cancelled field to
  // tell the two ends apart.
  EXPECT_EQ(params["status"], "done");
}

// A worker reading slowly behind a writer queue of four frames: progress may be lost, never a
// result or the end.
TEST(SearchJobNotifications, ResultsAndTheEndWaitForRoomWhileProgressMayBeLost) {
  // The sink made by file_job is replaced by one with room for four frames. The context has to be
  // pointed at the new one as well, or the drain would keep writing to the old sink.
  auto job = file_job(start_request(std::nullopt, std::nullopt));
  job.sink = test::TestSink(4);
  job.context.sink = job.sink.shared();
  std::vector<SearchJobEvent> events;
  // 200 pairs of progress and result, then the done: 401 events, far more than four frames can
  // hold at once.
  for (int i = 0; i < 200; ++i) {
    events.push_back(SearchJobProgressEvent{"running", "p", {}});
    events.push_back(SearchJobResultEvent{Json{{"i", i}}});
  }
  events.push_back(SearchJobDoneEvent{});
  std::vector<pipe::PipeEnvelope> seen;
  // The reader needs its own thread because run_drain blocks this one. Without a reader the first
  // result to meet a full queue would wait for room that never comes. It stops at the done or when
  // the sink has nothing more to give.
  std::thread reader([&] {
    for (;;) {
      auto envelope = job.sink.next();
      if (!envelope) return;
      seen.push_back(*envelope);
      if (envelope->method == "search.job.done") return;
    }
  });
  run_drain(job.context, std::move(events));
  // Only the reader touches `seen` until it is joined, so the checks below need no lock.
  reader.join();
  int results = 0;
  std::uint64_t last = 0;
  for (const auto& envelope : seen) {
    // Numbers must rise but may skip: a lost progress keeps its number. That is also why the done
    // is 401 however many were lost.
    EXPECT_GT(*envelope.sequence, last);
    last = *envelope.sequence;
    if (envelope.method == "search.job.result") {
      // The expected value grows with each result, so a lost, repeated or reordered one fails here
      // at the first place it differs.
      EXPECT_EQ((*envelope.params)["result"]["i"], results++);
    }
  }
  EXPECT_EQ(results, 200);
  EXPECT_EQ(seen.back().method, "search.job.done");
  EXPECT_EQ(seen.back().sequence, 401u);
}

// Covers the two ways a wait for room can end without room: the job's cancel for a result, and the
// loss of the worker for the done. Both are seen through the warnings the drain logs, since
// neither event reaches the sink.
TEST(SearchJobNotifications, ACancelEndsAResultsWaitAndTheWorkersEndTheLastOne) {
  auto job = file_job(start_request(std::nullopt, std::nullopt));
  // Room for a single frame, which the filler below takes. Every later send then finds the queue
  // full.
  job.sink = test::TestSink(1);
  job.context.sink = job.sink.shared();
  pipe::PipeEnvelope filler;
  filler.kind = pipe::PipeMessageKind::notification;
  filler.origin_name = "x";
  ASSERT_TRUE(emit_pipe_event(*job.sink, filler));  // the worker reads nothing more

  // The process id in the name keeps test processes running at the same time from sharing a log
  // file.
  const auto log_path = fs::temp_directory_path() / ("search-job-cancel-" + std::to_string(::getpid()));
  const std::string warning = "failed to emit search job notification";
  std::vector<std::string> warnings;
  {
    server::test::CapturedStdout captured(log_path);
    // Raised before the drain starts, so the result already finds its job cancelled when it meets
    // the full queue.
    raise(job.context.cancelled);
    // Runs on its own thread because the done keeps the drain waiting until the disconnect below,
    // which this thread has to make.
    std::thread drain([&] { run_drain(job.context, events(SearchJobResultEvent{Json{{"i", 1}}}, SearchJobDoneEvent{})); });
    // The result gives up at once; the end waits until the worker is gone.
    while (captured.lines_with(warning).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The worker may go only after the first warning is seen. Disconnecting earlier could end the
    // result's wait as well, and the log would then not show that the cancel did it.
    job.sink.disconnect();
    drain.join();
    // Read after the join, so the second warning is in the log, and before the block ends the
    // capture.
    warnings = captured.lines_with(warning);
  }
  fs::remove(log_path);
  ASSERT_EQ(warnings.size(), 2u);
  // The two texts tell the causes apart: the cancelled result still found a full queue, the done
  // found a closed one.
  EXPECT_NE(warnings[0].find("app-worker pipe writer queue is full"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("search-files-1"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("app-worker pipe writer is closed"), std::string::npos) << warnings[1];
  EXPECT_EQ(job.sink.take().size(), 1u);  // the filler alone
}

}  // namespace
}  // namespace zov::server::framework
