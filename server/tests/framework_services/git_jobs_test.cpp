// Git jobs against operations held on gates: their notifications, numbering, final states and
// what they hold while they run. Also the history change notice.

#include "framework_services/scheduler/git_jobs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "captured_stdout.hpp"
#include "framework_services/scheduler/history_notice.hpp"
#include "support.hpp"
#include "zov/async/runtime.hpp"

namespace zov::server::framework {
namespace {

namespace fs = std::filesystem;
using test::Gate;

// Requeues the calling coroutine behind work already posted to its executor, so the polling loops
// below let the jobs they wait for make progress.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// The origin set here must come back as the target of each notification, and the correlation id
// and workspace root must come back unchanged. The target, op id and project generation stay
// unset; tests that need them fill them in.
pipe::PipeEnvelope start_request(std::string method) {
  pipe::PipeEnvelope request;
  request.kind = pipe::PipeMessageKind::request;
  request.id = "start";
  request.method = std::move(method);
  request.origin_nid = 5;
  request.origin_name = "N";
  request.workspace_root = "/w";
  request.correlation_id = "corr";
  return request;
}

records::GitProviderRequest provider(std::string root) {
  records::GitProviderRequest request;
  request.root = std::move(root);
  return request;
}

// Stands for an operation's success. The push and clone tests return it too, although it says
// "pull", because they don't compare its contents.
const Json kMutation = {{"dto", "GitMutationResult"}, {"operation", "pull"}, {"ok", true}};

// One registered job with its own scheduler and sink. The order of the fields matters: the
// constructor registers the job with the two above it, so they have to be built first.
struct Job {
  test::TestSink sink{256, "shell-1"};
  FrameworkScheduler scheduler = start_framework_scheduler();
  RegisteredGitJob job;

  // The 3 is the project generation that the notifications must carry. With a new scheduler the
  // first job is number 1, hence ids such as "git_pull-1".
  Job(GitJobKind kind, std::string root, pipe::PipeEnvelope request = start_request("git.pull.start"))
      : job(register_git_job(scheduler, kind, std::move(request), 3, std::move(root), sink.shared())) {}

  // The coroutine works on this object's scheduler and context, so the Job has to outlive it.
  // Tests either block on it or wait until the scheduler's job count is back to 0.
  asio::awaitable<void> run(records::GitProviderRequest request, GitJobOperation operation) {
    co_await run_git_job(std::move(request), job.context, scheduler, job.entry, std::move(operation));
  }
};

// Needs an envelope that has params, since the optional is dereferenced unchecked.
Json progress_of(const pipe::PipeEnvelope& envelope) { return (*envelope.params)["progress"]; }

TEST(GitJobs, ASucceededJobIsNumberedFromOneAndEndsWithItsResult) {
  Job job(GitJobKind::pull, "/repo");
  async::Runtime rt(2);
  // block_on returns once the whole job has ended, final notification included, so the sink can be
  // read straight afterwards.
  auto ran = rt.block_on(job.run(provider("/repo"), [](GitJobKind kind, const records::GitProviderRequest& request,
                                                      const GitJobContext& context) -> GitJobOutcome {
    EXPECT_EQ(kind, GitJobKind::pull);
    EXPECT_EQ(request.root, "/repo");
    // The fields are detail, stage, completed and total. If the second event comes too soon after
    // the first, the pace holds it back and it goes out before the final one, so the count of
    // three doesn't depend on timing.
    EXPECT_TRUE(emit_git_job_progress(context, {"received 1 of 2 objects (10 bytes)", "fetch", 1, 2}));
    EXPECT_TRUE(emit_git_job_progress(context, {"fast-forward", "merge", 1, 1}));
    return kMutation;
  }));
  ASSERT_TRUE(ran);
  auto sent = job.sink.take();
  // Nothing before the operation's own events: the start reply said "Starting pull".
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& envelope = sent[i];
    EXPECT_EQ(envelope.method, "git.job.progress");
    EXPECT_EQ(envelope.kind, pipe::PipeMessageKind::notification);
    // The number is in the envelope and in the params, and both must agree. The final notification
    // continues the count of the progress events: 1, 2, then 3.
    EXPECT_EQ(envelope.sequence, i + 1);
    EXPECT_EQ((*envelope.params)["sequence"], i + 1);
    // The request named no target, yet the sender is the git service.
    EXPECT_EQ(envelope.origin_nid, 2200u);
    EXPECT_EQ(envelope.origin_name, "service.git");
    EXPECT_EQ(envelope.target_nid, 5u);
    EXPECT_EQ(envelope.target_name, "N");
    // The request had no op id either; the job's own id is used for it.
    EXPECT_EQ(envelope.op_id, "git_pull-1");
    EXPECT_EQ(envelope.correlation_id, "corr");
    EXPECT_EQ(envelope.workspace_root, "/w");
    EXPECT_EQ(envelope.project_generation, 3u);
    const Json& params = *envelope.params;
    EXPECT_EQ(params["dto"], "GitJobProgress");
    EXPECT_EQ(params["jobId"], "git_pull-1");
    EXPECT_EQ(params["type"], "git_pull");
    EXPECT_EQ(params["operation"], "pull");
    EXPECT_EQ(params["root"], "/repo");
    EXPECT_EQ(params["projectGeneration"], 3);
    // Only the last of the three, at index 2, carries the operation's result.
    EXPECT_EQ(params.contains("result"), i == 2);
    EXPECT_FALSE(params.contains("error"));
  }
  // A running event: the stage and the detail in the message, the detail alone in the progress.
  struct Running {
    std::string message;
    Json progress;
  };
  const std::vector<Running> running = {
      {"fetch: received 1 of 2 objects (10 bytes)",
       Json{{"completed", 1}, {"total", 2}, {"detail", "received 1 of 2 objects (10 bytes)"}}},
      {"merge: fast-forward", Json{{"completed", 1}, {"total", 1}, {"detail", "fast-forward"}}},
  };
  for (std::size_t i = 0; i < running.size(); ++i) {
    EXPECT_EQ((*sent[i].params)["status"], "running") << i;
    EXPECT_EQ((*sent[i].params)["message"], running[i].message) << i;
    EXPECT_EQ(progress_of(sent[i]), running[i].progress) << i;
  }
  EXPECT_EQ((*sent[2].params)["status"], "succeeded");
  EXPECT_EQ((*sent[2].params)["message"], "Pulled repository");
  EXPECT_EQ(progress_of(sent[2]), (Json{{"completed", 1}, {"total", 1}, {"detail", "complete"}}));
  EXPECT_EQ((*sent[2].params)["result"], kMutation);
  // A finished job must leave nothing behind: a leftover id would stay taken, and a leftover key
  // would block later work on the repository.
  EXPECT_EQ(job.scheduler.git_jobs().id_count(), 0u);
  EXPECT_EQ(job.scheduler.key_locks().size(), 0u);
}

TEST(GitProgressPace, OneEventAnIntervalAndTheNewestHeldBack) {
  using namespace std::chrono_literals;
  // The pace is given each event's time by the caller, so the test needs no sleeping and can't be
  // upset by a slow machine.
  GitProgressPace pace(100ms);
  const GitProgressPace::Clock::time_point t0{};
  auto event = [](std::string detail) { return git::GitProgressEvent{std::move(detail), "push", 0, 0}; };
  struct Offer {
    std::chrono::milliseconds at;
    const char* detail;
    std::optional<std::string> sent;
  };
  // Trace: "a" is sent at 0, so the next is due at 100. "b" is held, then replaced by "c". At 100
  // "d" is sent and "c" is dropped for good. The interval now runs from 100 to 200, so "e" at 150
  // is held.
  const std::vector<Offer> offers = {
      {0ms, "a", "a"},    // the first goes out at once
      {10ms, "b", {}},    // then one an interval
      {99ms, "c", {}},
      {100ms, "d", "d"},  // the newest due replaces the held one
      {150ms, "e", {}},
  };
  for (const auto& offer : offers) {
    auto sent = pace.offer(event(offer.detail), t0 + offer.at);
    EXPECT_EQ(sent ? std::optional(sent->detail) : std::nullopt, offer.sent) << offer.detail;
  }
  // Taking the held event also clears it, so a second call finds nothing and the same event can't
  // be sent twice.
  EXPECT_EQ(pace.take_held(), event("e"));
  EXPECT_EQ(pace.take_held(), std::nullopt);
  // An event that could not be sent waits for the next one due, unless a newer one is held.
  pace.keep(event("lost"));
  EXPECT_EQ(pace.take_held(), event("lost"));
  // At 160 the interval that began at 100 is still running, so "f" is held. Keeping "older"
  // afterwards must not replace it, or progress would go backwards.
  EXPECT_FALSE(pace.offer(event("f"), t0 + 160ms));
  pace.keep(event("older"));
  EXPECT_EQ(pace.take_held(), event("f"));
  // True on the first call only, which lets a caller log a loss once however many follow.
  EXPECT_TRUE(pace.first_loss());
  EXPECT_FALSE(pace.first_loss());
}

TEST(GitJobs, AFloodOfProgressIsPacedAndItsNewestIsSentBeforeTheEnd) {
  Job job(GitJobKind::push, "/repo", start_request("git.push.start"));
  async::Runtime rt(2);
  constexpr int kEvents = 20000;
  // Written inside the operation and read after block_on has returned, so the two accesses can't
  // overlap.
  GitProgressPace::Clock::duration took{};
  ASSERT_TRUE(rt.block_on(job.run(provider("/repo"), [&](GitJobKind, const records::GitProviderRequest&,
                                                         const GitJobContext& context) -> GitJobOutcome {
    const auto start = GitProgressPace::Clock::now();
    for (int i = 1; i <= kEvents; ++i) {
      // Emitting reports true for a held event as well as a sent one. The cast is needed because
      // braces refuse to narrow a non-constant int, while the constant kEvents is known to fit.
      EXPECT_TRUE(emit_git_job_progress(context, {std::to_string(i), "push", std::uint64_t(i), kEvents}));
    }
    took = GitProgressPace::Clock::now() - start;
    return kMutation;
  })));
  auto sent = job.sink.take();
  // The least possible is the first event, the newest and the final notification. As an example of
  // the upper bound below, a flood of 250 ms at an interval of 100 ms allows 250 / 100 + 2 = 4
  // progress events: at 0, 100 and 200, and the held one.
  ASSERT_GE(sent.size(), 3u);
  // One when the flood begins, one an interval, the newest held back: never more.
  EXPECT_LE(sent.size() - 1, std::size_t(took / GitProgressPace::kInterval) + 2);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].sequence, i + 1);
  EXPECT_EQ(progress_of(sent[0])["detail"], "1");
  // The last event offered is either due and sent or held and sent before the end, so it must come
  // right before the final notification.
  EXPECT_EQ(progress_of(sent[sent.size() - 2])["detail"], std::to_string(kEvents));
  EXPECT_EQ((*sent.back().params)["status"], "succeeded");
}

TEST(GitJobs, ProgressTheWritersQueueHasNoRoomForIsLoggedOncePerJob) {
  Job job(GitJobKind::push, "/repo", start_request("git.push.start"));
  // Room for a single notification. The constructor registered the job with the former sink, so it
  // has to be registered again after this assignment for its events to reach the new one.
  job.sink = test::TestSink(1, "shell-1");
  job.job = register_git_job(job.scheduler, GitJobKind::push, start_request("git.push.start"), 3, "/repo",
                             job.sink.shared());
  // Every event due at once: the pace does not hide the full queue.
  job.job.context.pace = std::make_shared<GitProgressPace>(GitProgressPace::Clock::duration::zero());
  // The pid keeps test processes running at the same time from sharing a log file.
  const auto log_path = fs::temp_directory_path() / ("git-job-progress-" + std::to_string(::getpid()));
  std::vector<std::string> warnings;
  {
    server::test::CapturedStdout captured(log_path);
    // The job isn't run and nothing empties the sink: event 1 takes the only place and the other
    // 199 find it full. Emitting still returns true, so a full queue doesn't tell the operation to
    // stop.
    for (int i = 1; i <= 200; ++i) {
      EXPECT_TRUE(emit_git_job_progress(job.job.context, {std::to_string(i), "push", std::uint64_t(i), 200}));
    }
    warnings = captured.lines_with("failed to emit git job progress");
  }
  fs::remove(log_path);
  EXPECT_EQ(warnings.size(), 1u);
  auto sent = job.sink.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(progress_of(sent[0])["detail"], "1");
  // The first lost one is held; a later one due goes out in its place.
  EXPECT_TRUE(emit_git_job_progress(job.job.context, {"201", "push", 201, 201}));
  // The earlier take made room, so event 201 can be sent. Only one notification arrives: the held
  // event is superseded, not sent as well.
  sent = job.sink.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(progress_of(sent[0])["detail"], "201");
}

// What an operation does and the final notification it must lead to. An empty result or error
// means that the field has to be absent, not null.
struct FinalCase {
  const char* name;
  GitJobOperation operation;
  Json status, message, progress;
  std::optional<Json> result, error;
};

TEST(GitJobs, TheFinalNotificationByOutcome) {
  // An error returned by the operation is passed on with its code and message, while an exception
  // is caught and reported as "git.io". A success without a result object still ends as
  // "succeeded", just without the result field.
  const std::vector<FinalCase> cases = {
      {"failed",
       [](GitJobKind, const records::GitProviderRequest&, const GitJobContext&) -> GitJobOutcome {
         return std::unexpected(git::GitJobProgressError{"git.error", "remote rejected refs/heads/main"});
       },
       "failed", "Git job failed", Json{{"completed", 0}, {"total", 0}, {"detail", "failed"}}, std::nullopt,
       Json{{"code", "git.error"}, {"message", "remote rejected refs/heads/main"}}},
      {"threw",
       [](GitJobKind, const records::GitProviderRequest&, const GitJobContext&) -> GitJobOutcome {
         throw std::runtime_error("boom");
       },
       "failed", "Git job failed", Json{{"completed", 0}, {"total", 0}, {"detail", "failed"}}, std::nullopt,
       Json{{"code", "git.io"}, {"message", "blocking task failed: boom"}}},
      {"cancelled after success",
       [](GitJobKind, const records::GitProviderRequest&, const GitJobContext& context) -> GitJobOutcome {
         // Raised from inside the operation so that the cancel surely comes before it returns.
         // From then on emitting returns false, and the success returned below is discarded in
         // favour of "cancelled".
         raise(context.cancelled);
         EXPECT_FALSE(emit_git_job_progress(context, {"late", "push", 0, 0}));
         return kMutation;
       },
       "cancelled", "Git job cancelled", Json{{"completed", 0}, {"total", 0}, {"detail", "cancelled"}},
       std::nullopt, std::nullopt},
      {"unwritable result",
       [](GitJobKind, const records::GitProviderRequest&, const GitJobContext&) -> GitJobOutcome { return std::nullopt; },
       "succeeded", "Pushed repository", Json{{"completed", 1}, {"total", 1}, {"detail", "complete"}},
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new job for each case, so the final notification is the first one sent and has sequence 1.
    Job job(GitJobKind::push, "/repo", start_request("git.push.start"));
    async::Runtime rt(2);
    ASSERT_TRUE(rt.block_on(job.run(provider("/repo"), c.operation)));
    auto sent = job.sink.take();
    ASSERT_EQ(sent.size(), 1u);
    const Json& final = *sent[0].params;
    EXPECT_EQ(sent[0].sequence, 1u);
    EXPECT_EQ(final["status"], c.status);
    EXPECT_EQ(final["message"], c.message);
    EXPECT_EQ(final["progress"], c.progress);
    EXPECT_EQ(final.contains("result"), c.result.has_value());
    EXPECT_EQ(final.contains("error"), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(final["error"], *c.error);
    }
    EXPECT_EQ(job.scheduler.git_jobs().job_count(), 0u);
  }
}

// Puts the job in the network lane's queue, cancels it there and waits until the scheduler has let
// go of it. operation_ran tells the test whether the operation was entered.
asio::awaitable<void> cancel_while_queued(Job& job, bool& operation_ran) {
  // A fetch holds the one network permit.
  auto admitted = co_await admit(job.scheduler, Lane::git_network, "/other");
  // Held in an optional so that the permit can be given back at a chosen point, by the reset
  // below.
  std::optional<Admission> fetch(std::move(*admitted));
  Gate never;
  auto operation = [&operation_ran](GitJobKind, const records::GitProviderRequest&, const GitJobContext&) -> GitJobOutcome {
    operation_ran = true;
    return kMutation;
  };
  // Detached, so this coroutine must not return before the job is gone: the job refers to the
  // caller's objects. The loop after it makes sure that the job is really queued before the
  // cancel.
  asio::co_spawn(co_await asio::this_coro::executor, job.run(provider("/repo"), operation), asio::detached);
  while (job.scheduler.lane(Lane::git_network).waiting() == 0) co_await yield();
  EXPECT_EQ(job.sink.queued(), 0u);  // a job waiting for the lane says nothing
  // Jobs are looked up by shell and job id. The flag has to be raised before the permit is freed;
  // the other way round the job could be admitted and start its operation.
  raise(job.scheduler.git_jobs().find("shell-1", "git_clone-1")->cancelled);
  fetch.reset();
  while (job.scheduler.git_jobs().job_count() > 0) co_await yield();
}

TEST(GitJobs, ACancelWhileQueuedGivesExactlyOneNotification) {
  pipe::PipeEnvelope request = start_request("git.clone.start");
  // Here the request does name its target, and the notification must come from that same service.
  request.target_nid = 2200;
  request.target_name = "service.git";
  Job job(GitJobKind::clone, "/dest", request);
  bool operation_ran = false;
  async::Runtime rt(2);
  ASSERT_TRUE(rt.block_on(cancel_while_queued(job, operation_ran)));
  EXPECT_FALSE(operation_ran);
  auto sent = job.sink.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sequence, 1u);
  EXPECT_EQ((*sent[0].params)["status"], "cancelled");
  EXPECT_EQ((*sent[0].params)["message"], "Git job cancelled");
  EXPECT_EQ(progress_of(sent[0]), (Json{{"completed", 0}, {"total", 0}, {"detail", "cancelled"}}));
  EXPECT_FALSE(sent[0].params->contains("result"));
  EXPECT_FALSE(sent[0].params->contains("error"));
  EXPECT_EQ(sent[0].origin_nid, 2200u);
  EXPECT_EQ(sent[0].origin_name, "service.git");
  EXPECT_EQ(job.scheduler.key_locks().size(), 0u);
}

// A job cancelled while its operation blocks keeps its repository's key until the operation has
// returned: a mutation of the same repository starts only then. A fetch waits for the job too.
asio::awaitable<void> cancel_while_running(Job& job, Gate& gate, std::vector<std::string>& order, std::mutex& mu) {
  // The entries come from the blocking operation and from coroutines, which may be on different
  // threads, so each push takes the lock.
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    order.push_back(std::move(what));
  };
  auto operation = [&](GitJobKind, const records::GitProviderRequest&, const GitJobContext&) -> GitJobOutcome {
    note("job started");
    // Keeps the operation from returning until the test opens the gate, so everything between is
    // seen with the job cancelled but still running.
    gate.wait();
    note("job returned");
    return kMutation;
  };
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, job.run(provider("/repo"), operation), asio::detached);
  while (order.empty()) co_await yield();
  raise(job.job.entry->cancelled);

  // Same repository but the write lane, so it is the key that holds it back and not the network
  // permit.
  auto mutation = [&]() -> asio::awaitable<void> {
    auto admission = co_await admit(job.scheduler, Lane::git_write, "/repo");
    auto work = [&] { note("commit ran"); };
    co_await run_admitted(std::move(*admission), std::move(work));
  };
  // Another repository in the job's own lane, so only the permit can hold it back.
  auto fetch = [&]() -> asio::awaitable<void> {
    auto admission = co_await admit(job.scheduler, Lane::git_network, "/elsewhere");
    auto work = [&] { note("fetch ran"); };
    co_await run_admitted(std::move(*admission), std::move(work));
  };
  asio::co_spawn(executor, mutation(), asio::detached);
  asio::co_spawn(executor, fetch(), asio::detached);
  // Waits until both contenders have got as far as they can: the write lane still has a free
  // permit, so it isn't what stops the commit, and the fetch is queued. Checking sooner could pass
  // merely because they had not begun.
  while (job.scheduler.lane(Lane::git_write).available() != 1 || job.scheduler.lane(Lane::git_network).waiting() != 1)
    co_await yield();
  {
    // The cancel was raised well before this, yet neither the commit nor the fetch has run.
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"job started"}));
  }
  gate.open();
  // Four entries are the job's start and return, the commit and the fetch. The inner block
  // releases the lock before the coroutine suspends, as a mutex held across a suspension could be
  // unlocked on another thread.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (order.size() == 4) break;
    }
    co_await yield();
  }
  while (job.scheduler.git_jobs().job_count() > 0) co_await yield();
}

TEST(GitJobs, ACancelledJobKeepsItsKeyAndLaneUntilItsOperationReturns) {
  Job job(GitJobKind::pull, "/repo");
  Gate gate;
  std::vector<std::string> order;
  std::mutex mu;
  async::Runtime rt(2);
  ASSERT_TRUE(rt.block_on(cancel_while_running(job, gate, order, mu)));
  // Only the first two places are fixed. The commit and the fetch wait for different things, so
  // either may come first once the job has returned.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "job started");
  EXPECT_EQ(order[1], "job returned");
  auto sent = job.sink.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0].params)["status"], "cancelled");
  while (job.scheduler.key_locks().size() > 0) std::this_thread::yield();
}

// The callback keeps what it needs from the open request and can be called many times. It swaps
// the request's origin into the target and, unlike job progress, sends no sequence number.
TEST(HistoryNotice, OneNotificationAddressedLikeTheOpensReply) {
  test::TestSink sink;
  pipe::PipeEnvelope open = start_request("git.historyGraph.open");
  open.op_id = "op";
  open.project_generation = 4;
  auto notify = git_history_change_callback(open, {"service.git", 2200}, "session-1", sink.shared());
  // No error means that the history changed; a text is passed on as the error.
  notify(std::nullopt);
  notify(std::string("History watcher overflow; refresh required"));
  auto sent = sink.take();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& envelope : sent) {
    EXPECT_EQ(envelope.kind, pipe::PipeMessageKind::notification);
    EXPECT_EQ(envelope.method, "git.historyGraph.changed");
    EXPECT_FALSE(envelope.id);
    EXPECT_FALSE(envelope.sequence);
    EXPECT_FALSE(envelope.result);
    EXPECT_EQ(envelope.origin_nid, 2200u);
    EXPECT_EQ(envelope.origin_name, "service.git");
    EXPECT_EQ(envelope.target_nid, 5u);
    EXPECT_EQ(envelope.target_name, "N");
    EXPECT_EQ(envelope.correlation_id, "corr");
    EXPECT_EQ(envelope.op_id, "op");
    EXPECT_EQ(envelope.project_generation, 4u);
  }
  // The error key is present as null when there is none, so a reader finds the same keys in both
  // cases.
  EXPECT_EQ(*sent[0].params, (Json{{"error", nullptr}, {"sessionId", "session-1"}, {"version", 1}}));
  EXPECT_EQ((*sent[1].params)["error"], "History watcher overflow; refresh required");

  // With the sink closed the notification can't be delivered. The callback must return normally
  // and leave one warning that gives the reason.
  sink.disconnect();
  const auto log_path = fs::temp_directory_path() / ("history-notice-" + std::to_string(::getpid()));
  std::vector<std::string> warnings;
  {
    server::test::CapturedStdout captured(log_path);
    notify(std::nullopt);
    warnings = captured.lines_with("History ref notification failed");
  }
  fs::remove(log_path);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("app-worker pipe writer is closed"), std::string::npos);
}

}  // namespace
}  // namespace zov::server::framework
