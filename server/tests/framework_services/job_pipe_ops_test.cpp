// The job methods of the git and search pipe handlers: starts, their refusals, and cancels by
// each id, from the job's own worker pipe or another one.

#include <gtest/gtest.h>

#include "framework_services/pipe/git_pipe_ops.hpp"
#include "framework_services/pipe/search_pipe_ops.hpp"
#include "support.hpp"
#include "zov/async/runtime.hpp"

namespace zov::server::framework {
namespace {

using search::SearchControl;
using search::SearchJobKind;

// Posts to the current executor and resumes behind whatever is already queued there. The wait loop
// in start_and_finish needs this: a loop that never suspended would keep a runtime thread busy and
// could starve the job it waits for.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// Leaves op_id, workspace_root and project_generation unset for the tests that need them to fill
// in. Params of std::nullopt mean the envelope carries none, which differs from Json(nullptr), a
// params value that is present and null.
pipe::PipeEnvelope request(std::string method, std::optional<Json> params) {
  pipe::PipeEnvelope envelope;
  envelope.kind = pipe::PipeMessageKind::request;
  envelope.id = "r1";
  envelope.method = std::move(method);
  envelope.origin_nid = 5;
  envelope.origin_name = "N";
  envelope.params = std::move(params);
  return envelope;
}

// Replies carry this node's name as their origin, which the successful pull below checks as
// "service.git".
const pipe::PipeNode kLocal{"service.git", 2200};

// Checks the whole error, including that it is neither retryable nor carries details. ASSERT_TRUE
// leaves only this helper when there is no error, so the calling test goes on to its next check.
void expect_error(const pipe::PipeEnvelope& reply, std::string_view code, std::string_view message) {
  EXPECT_EQ(reply.kind, pipe::PipeMessageKind::error);
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->code, code);
  EXPECT_EQ(reply.error->message, message);
  EXPECT_FALSE(reply.error->retryable);
  EXPECT_FALSE(reply.error->details);
}

// Finishes at once and ignores its context, so it reports no progress. The Json it returns comes
// back as "result" in the job's end notice.
GitJobOutcome pulled(GitJobKind, const records::GitProviderRequest&, const GitJobContext&) {
  return Json{{"dto", "GitMutationResult"}};
}

// Each case must be refused by start_git_job itself, before a job is registered. All cases share
// one scheduler, so a number taken by any of them would show in the checks after the loop.
TEST(GitJobStart, RefusalsComeBeforeAnyNumberIsTaken) {
  struct Case {
    const char* name;
    GitJobKind kind;
    std::string method;
    std::optional<Json> params;
    bool sink;
    std::string code, message;
  };
  // Several rows fix which check wins. A blank destination is refused even with a usable path "/p"
  // and root "/r" beside it, so a destination that is present but blank does not fall through to
  // them. The empty object lacks both destination and url and gets the destination error, so that
  // check comes first. A root of only a space and a tab counts as missing. The row without a sink
  // has a valid root, leaving the sink as the sole reason for refusal.
  const std::vector<Case> cases = {
      {"params text", GitJobKind::pull, "git.pull.start", Json("x"), true, "protocol.invalidParams",
       "invalid git job params"},
      {"params number", GitJobKind::pull, "git.pull.start", Json(3), true, "protocol.invalidParams",
       "invalid git job params"},
      {"no sink", GitJobKind::pull, "git.pull.start", Json{{"root", "/r"}}, false, "git.unsupported",
       "git job progress requires a pipe event sink"},
      {"no root", GitJobKind::push, "git.push.start", std::nullopt, true, "git.missingRoot",
       "git request requires root or workspaceRoot"},
      {"blank root", GitJobKind::pull, "git.pull.start", Json{{"root", " \t"}}, true, "git.missingRoot",
       "git request requires root or workspaceRoot"},
      {"blank destination", GitJobKind::clone, "git.clone.start",
       Json{{"url", "u"}, {"destination", "  "}, {"path", "/p"}, {"root", "/r"}}, true, "git.missingDestination",
       "git.clone requires destination, path, or root"},
      {"fetchUrl only", GitJobKind::clone, "git.clone.start", Json{{"destination", "/d"}, {"fetchUrl", "u"}}, true,
       "git.missingUrl", "git request requires url or fetchUrl"},
      {"neither", GitJobKind::clone, "git.clone.start", Json::object(), true, "git.missingDestination",
       "git.clone requires destination, path, or root"},
  };
  async::Runtime rt(2);
  auto scheduler = start_framework_scheduler();
  test::TestSink sink;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = request(c.method, c.params);
    // The sink flag selects between a real sink and a null pointer, the latter standing for a
    // caller that cannot receive progress.
    auto reply = rt.block_on(start_git_job(start, kLocal, scheduler, c.sink ? sink.shared() : nullptr, c.kind, pulled));
    ASSERT_TRUE(reply);
    expect_error(*reply, c.code, c.message);
  }
  // After eight refusals the job table is empty and the next number is still 1, so a refused start
  // leaves no gap in the job ids.
  EXPECT_EQ(scheduler.git_jobs().job_count(), 0u);
  EXPECT_EQ(scheduler.next_job_number(), 1u);
}

// Returns the start reply, but only once the job table is empty. Without that wait the test could
// read the sink while the job is still running; it relies on the end notice being sent before the
// job leaves the table. The scheduler and sink are held by reference and must outlive the
// coroutine, which block_on in the caller ensures.
asio::awaitable<pipe::PipeEnvelope> start_and_finish(const FrameworkScheduler& scheduler, test::TestSink& sink,
                                                     pipe::PipeEnvelope start) {
  auto reply = co_await start_git_job(start, kLocal, scheduler, sink.shared(), GitJobKind::pull, pulled);
  while (scheduler.git_jobs().job_count() > 0) co_await yield();
  co_return reply;
}

TEST(GitJobStart, APullWithoutParamsTakesTheRootFromTheEnvelopeAndRuns) {
  async::Runtime rt(2);
  auto scheduler = start_framework_scheduler();
  test::TestSink sink;
  // With no params at all, the root "/w" and generation 6 can come only from the envelope fields
  // set next.
  auto start = request("git.pull.start", std::nullopt);
  start.workspace_root = "/w";
  start.project_generation = 6;
  start.op_id = " o ";
  auto reply = rt.block_on(start_and_finish(scheduler, sink, start));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->kind, pipe::PipeMessageKind::response);
  EXPECT_EQ(reply->origin_name, "service.git");
  // Compares the complete object, so an added or missing field fails too. The opId keeps its
  // surrounding blanks, and the job id joins the type "git_pull" with the first number, 1.
  EXPECT_EQ(*reply->result, (Json{{"dto", "GitJobStarted"},
                                  {"version", 1},
                                  {"jobId", "git_pull-1"},
                                  {"opId", " o "},
                                  {"type", "git_pull"},
                                  {"operation", "pull"},
                                  {"root", "/w"},
                                  {"projectGeneration", 6},
                                  {"status", "running"},
                                  {"message", "Starting pull"}}));
  auto sent = sink.take();
  ASSERT_EQ(sent.size(), 1u);  // an operation that reports nothing: its end alone
  EXPECT_EQ((*sent[0].params)["status"], "succeeded");
  EXPECT_EQ((*sent[0].params)["result"], (Json{{"dto", "GitMutationResult"}}));
}

// No runtime is needed: registering and cancelling are plain calls, and no operation is started.
// The job therefore stays in the table through every case, and a cancel that finds it leaves it
// there, so the second one gets "cancelling" again.
TEST(GitJobCancel, ByEachIdFromItsOwnPipeOnly) {
  auto scheduler = start_framework_scheduler();
  test::TestSink mine(8, "shell-1");
  // The second argument names the pipe that jobs are filed under; this sink differs from the first
  // in that name alone.
  test::TestSink theirs(8, "shell-2");
  auto start = request("git.clone.start", std::nullopt);
  start.op_id = "op";
  auto job = register_git_job(scheduler, GitJobKind::clone, start, std::nullopt, "/d", mine.shared());
  struct Case {
    const char* name;
    std::optional<Json> params;
    bool from_other_pipe;
    Json result;  // empty: an error
    std::string message;
  };
  // The expected reply names both ids of the job, whichever one the request used. A "reason" in
  // the request is not echoed here, unlike in the search reply.
  const auto cancelling = Json{{"dto", "GitJobCancelResult"}, {"version", 1}, {"jobId", "git_clone-1"},
                               {"opId", "op"},  {"ok", true},      {"status", "cancelling"}};
  // A jobId that is present decides alone: an unknown one gives not_found although "op" is
  // running, and an empty one is an error despite the opId beside it. Ids are matched exactly, so
  // " git_clone-1" is not found. A not_found reply repeats the ids as sent, with "" for one left
  // out, and a job on another pipe gets that same answer.
  const std::vector<Case> cases = {
      {"jobId", Json{{"jobId", "git_clone-1"}}, false, cancelling, ""},
      {"opId", Json{{"opId", "op"}, {"reason", "user"}}, false, cancelling, ""},
      {"unknown jobId beside a running opId", Json{{"jobId", "git_clone-9"}, {"opId", "op"}}, false,
       Json{{"dto", "GitJobCancelResult"}, {"version", 1}, {"jobId", "git_clone-9"}, {"opId", "op"}, {"ok", false},
            {"status", "not_found"}},
       ""},
      {"leading blank", Json{{"jobId", " git_clone-1"}}, false,
       Json{{"dto", "GitJobCancelResult"}, {"version", 1}, {"jobId", " git_clone-1"}, {"opId", ""}, {"ok", false},
            {"status", "not_found"}},
       ""},
      {"another pipe", Json{{"jobId", "git_clone-1"}}, true,
       Json{{"dto", "GitJobCancelResult"}, {"version", 1}, {"jobId", "git_clone-1"}, {"opId", ""}, {"ok", false},
            {"status", "not_found"}},
       ""},
      {"blank jobId", Json{{"jobId", ""}, {"opId", "op"}}, false, Json(), "git.job.cancel requires jobId or opId"},
      {"no params", std::nullopt, false, Json(), "git.job.cancel requires jobId or opId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = cancel_git_job(request("git.job.cancel", c.params), kLocal, scheduler,
                                c.from_other_pipe ? theirs.shared() : mine.shared());
    if (c.result.is_null()) {
      expect_error(reply, "git.unsupported", c.message);
    } else {
      ASSERT_TRUE(reply.result);
      EXPECT_EQ(*reply.result, c.result);
    }
  }
  // The cancel only raises this flag on the job's entry; the reply says "cancelling" because the
  // job itself has not ended.
  EXPECT_TRUE(job.entry->cancelled->load());
  // A null value is present but cannot be read as cancel params, so its code differs from the case
  // without params above. Only the start of the message is compared, leaving the detail after the
  // colon open.
  auto bad = cancel_git_job(request("git.job.cancel", Json(nullptr)), kLocal, scheduler, mine.shared());
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->code, "protocol.invalidParams");
  EXPECT_TRUE(bad.error->message.starts_with("invalid git.job.cancel params: ")) << bad.error->message;
}

TEST(SearchJobCancel, ByEachOfTheThreeIdsAndNotAfterTheJobHasEnded) {
  auto scheduler = start_framework_scheduler();
  test::TestSink mine(8, "shell-1");
  auto start = request("search.content.start", std::nullopt);
  start.op_id = "op";
  auto job = register_search_job(scheduler, SearchJobKind::content, "/r", std::nullopt, std::nullopt, start,
                                 mine.shared());
  // Each id is sent alone, so each must find the same job by itself. The job stays registered
  // between rounds.
  for (const auto& params : {Json{{"jobId", "search-content-1"}}, Json{{"searchId", "search-result-1"}},
                             Json{{"opId", "op"}, {"reason", "user"}}}) {
    auto reply = cancel_search_job(request("search.job.cancel", params), kLocal, scheduler, mine.shared());
    ASSERT_TRUE(reply.result) << params.dump();
    Json expected = {{"dto", "SearchJobCancelResult"}, {"version", 1}, {"jobId", "search-content-1"},
                     {"searchId", "search-result-1"}, {"opId", "op"}, {"ok", true}, {"status", "cancelling"}};
    // The reason appears in the reply only when the request gave one, which here is the opId
    // round.
    if (params.contains("reason")) expected["reason"] = "user";
    EXPECT_EQ(*reply.result, expected);
  }
  EXPECT_TRUE(job.entry->cancelled->load());

  // A blank jobId is refused even though the searchId beside it names a live job.
  auto blank = cancel_search_job(request("search.job.cancel", Json{{"jobId", "  "}, {"searchId", "search-result-1"}}),
                                 kLocal, scheduler, mine.shared());
  expect_error(blank, "search.invalidRequest", "search.job.cancel requires jobId, searchId, or opId");

  // Removing the entry by hand plays the part of the job ending. The same opId that worked above
  // must then give not_found, with empty strings for the two ids the request did not send.
  scheduler.search_jobs().remove("shell-1", job.entry);
  auto ended = cancel_search_job(request("search.job.cancel", Json{{"opId", "op"}}), kLocal, scheduler, mine.shared());
  ASSERT_TRUE(ended.result);
  EXPECT_EQ(*ended.result, (Json{{"dto", "SearchJobCancelResult"}, {"version", 1}, {"jobId", ""}, {"searchId", ""},
                                 {"opId", "op"}, {"ok", false}, {"status", "not_found"}}));
}

TEST(SearchJobStart, WithoutASinkNothingIsRegistered) {
  async::Runtime rt(1);
  auto scheduler = start_framework_scheduler();
  auto start = request("search.files.start", Json::object());
  // The return type is spelled out so that the Json converts to SearchJobOutcome. The start is
  // refused before this could matter.
  auto search = [](const SearchControl&, const RequiredEventCallback&) -> SearchJobOutcome { return Json::object(); };
  auto reply = rt.block_on(start_search_job(start, kLocal, scheduler, nullptr, SearchJobKind::files, "/r", std::nullopt,
                                            std::nullopt, search));
  ASSERT_TRUE(reply);
  expect_error(*reply, "search.invalidRequest", "search job progress requires a pipe event sink");
  EXPECT_EQ(scheduler.next_job_number(), 1u);
}

}  // namespace
}  // namespace zov::server::framework
