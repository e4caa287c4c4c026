// The search methods through the real bridge and dispatcher, from a Python worker run as a velmor
// pipe shell, with rg as the oracle for what a search finds.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "git_test_support.hpp"
#include "pipe/pipe_bridge_fixture.hpp"

namespace zov::server {
namespace {

namespace gt = git::testing;

// Builds a small tree in which exactly twelve files should match "needle". Two more contain the
// word but must be passed over: one through the ignore file, one because its directory is hidden.
class SearchPipeTest : public PipeBridgeTest {
 protected:
  SearchPipeTest() {
    root_ = dir_ / "tree";
    for (int i = 0; i < 12; ++i) {
      gt::write_file(root_ / ("src/m" + std::to_string(i) + ".txt"), "alpha\nneedle " + std::to_string(i) + "\nomega\n");
    }
    gt::write_file(root_ / "docs/readme.md", "no match here\n");
    gt::write_file(root_ / "build/out.log", "needle in a log\n");
    gt::write_file(root_ / ".hidden/needle.txt", "needle hidden\n");
    // Written as .ignore and not .gitignore: rg follows it outside a git repository too, and this
    // tree becomes one only in some of the tests.
    gt::write_file(root_ / ".ignore", "*.log\n");
  }

  // Runs in the root, so rg prints relative paths like those in the replies. rg exits with 1 when
  // it finds nothing, and `|| true` keeps that from counting as a failed command.
  std::vector<std::string> rg(const std::string& args) { return gt::split_lines(gt::sh(root_, "rg " + args + " || true")); }

  // The workspace root stands beside the params, not inside them. The search takes its root from
  // there when the params name none.
  static Json with_root(Json params, const fs::path& root) {
    return {{"workspaceRoot", root.string()}, {"params", std::move(params)}};
  }

  gt::TempDir dir_;
  fs::path root_;
};

TEST_F(SearchPipeTest, InlineSearchesFindWhatRgFinds) {
  // Sends good and bad requests over one pipe and collects the seven replies by id, so their order
  // does not matter. The limit of 10000 is far above the size of the tree, so the file list is not
  // cut short.
  auto replies = by_id(exchange({send(request("files", "search.files.get", with_root({{"query", ""}, {"maxResults", 10000}}, root_))),
                                 send(request("content", "search.content.get", with_root({{"query", "needle"}}, root_))),
                                 send(request("config", "search.config.get", {{"params", "anything"}})),
                                 send(request("no-root", "search.files.get", {{"params", {{"query", "x"}}}})),
                                 send(request("bad-dto", "search.files.get", {{"params", {{"dto", "searchFilesRequest"}, {"query", "x"}}}})),
                                 send(request("no-query", "search.files.get", {{"params", {{"root", "/"}}}})),
                                 send(request("near", "search.Files.get"))},
                                7));
  ASSERT_EQ(replies.at("files")["kind"], "response") << replies.at("files").dump();
  // Compared as sets, because neither side promises an order. Items that are not files are left
  // out, since `rg --files` prints files only.
  std::set<std::string> files;
  for (const auto& item : replies.at("files")["result"]["items"])
    if (item["kind"] == "file") files.insert(item["relativePath"]);
  const auto expected = rg("--files");
  EXPECT_EQ(files, std::set<std::string>(expected.begin(), expected.end()));

  ASSERT_EQ(replies.at("content")["kind"], "response") << replies.at("content").dump();
  std::set<std::pair<std::string, std::uint64_t>> found;
  for (const auto& file : replies.at("content")["result"]["files"])
    for (const auto& match : file["matches"])
      found.emplace(file["relativePath"].get<std::string>(), match["lineNumber"].get<std::uint64_t>());
  std::set<std::pair<std::string, std::uint64_t>> oracle;
  // With --json rg prints one event per line, including some that mark the start and end of a
  // file. Only the "match" events carry a hit.
  for (const auto& line : rg("--json needle")) {
    auto event = Json::parse(line);
    if (event["type"] == "match")
      oracle.emplace(event["data"]["path"]["text"].get<std::string>(), event["data"]["line_number"].get<std::uint64_t>());
  }
  EXPECT_EQ(found, oracle);
  // Guards the comparison above, which would also hold if both sides had found nothing.
  EXPECT_EQ(found.size(), 12u);

  EXPECT_EQ(replies.at("config")["result"]["dto"], "SearchThreadConfig");
  EXPECT_EQ(replies.at("no-root")["error"]["code"], "search.missingRoot");
  // This request has no root either, so the answer also shows that the dto is checked before the
  // root. The name must match exactly; a small first letter is enough to be refused.
  EXPECT_EQ(replies.at("bad-dto")["error"]["code"], "search.invalidRequest");
  EXPECT_EQ(replies.at("bad-dto")["error"]["message"], "expected dto SearchFilesRequest, got searchFilesRequest");
  // Here the root is given inside the params and the query is missing, which is reported as a
  // fault in the params and not as a search error.
  EXPECT_EQ(replies.at("no-query")["error"]["code"], "protocol.invalidParams");
  EXPECT_TRUE(replies.at("no-query")["error"]["message"].get<std::string>().starts_with("invalid search.files.get params: "));
  // Method names are compared with their case: "search.Files.get" is not "search.files.get".
  EXPECT_EQ(replies.at("near")["error"]["code"], "protocol.methodNotFound");
}

// An answer with more values than the worker's decoder takes ends that call with
// "protocol.encodeFailed"; a smaller one and the next call are answered on the same pipe.
TEST_F(SearchPipeTest, AnAnswerTooLargeForTheWorkerEndsOnlyItsCall) {
  const auto many = dir_ / "many";
  std::string lines;
  // 3000 matching lines per file. The first tree has 30 such files and so 90,000 matches, which is
  // too many values for one reply; the second has 3 files and 9000 matches, which fit.
  for (int i = 0; i < 3000; ++i) lines += "hit " + std::to_string(i) + "\n";
  for (int i = 0; i < 30; ++i) gt::write_file(many / ("f" + std::to_string(i) + ".txt"), lines);
  const auto few = dir_ / "few";
  for (int i = 0; i < 3; ++i) gt::write_file(few / ("f" + std::to_string(i) + ".txt"), lines);
  // Waits for the first answer before sending the others, so these travel over a pipe that has
  // already seen the refusal.
  auto replies = by_id(exchange({send(request("many", "search.content.get", with_root({{"query", "hit"}}, many))),
                                 {{"await_ids", {"many"}}},
                                 send(request("few", "search.content.get", with_root({{"query", "hit"}}, few))),
                                 send(request("config", "search.config.get"))},
                                3));
  const Json& refused = replies.at("many");
  // Only the start of the dump is printed, since a reply that was not refused would be very large.
  ASSERT_EQ(refused["kind"], "error") << refused.dump().substr(0, 300);
  EXPECT_EQ(refused["error"]["code"], "protocol.encodeFailed");
  EXPECT_EQ(refused["error"]["message"], "frame exceeds node budget");
  // Asking again would give the same oversized answer, so the error says that a retry is of no
  // use.
  EXPECT_EQ(refused["error"]["retryable"], false);
  ASSERT_EQ(replies.at("few")["kind"], "response");
  std::size_t matches = 0;
  for (const auto& file : replies.at("few")["result"]["files"]) matches += file["matches"].size();
  // 3 files of 3000 lines each, so the answer that fits is also complete.
  EXPECT_EQ(matches, 9000u);
  EXPECT_EQ(replies.at("config")["kind"], "response");
}

TEST_F(SearchPipeTest, AContentJobSendsNumberedEventsEndingInDone) {
  // The exchange ends at the job's done and not at a count of replies, because the number of pages
  // and progress events is not fixed.
  auto seen = exchange({send(request("start", "search.content.start",
                                     {{"opId", "op-7"}, {"correlationId", "c-1"},
                                      {"workspaceRoot", root_.string()}, {"params", {{"query", "needle"}}}}))},
                       1000, Json{{"method", "search.job.done"}});
  auto replies = by_id(seen);
  const Json& started = replies.at("start")["result"];
  ASSERT_EQ(started["dto"], "SearchJobStarted") << replies.at("start").dump();
  EXPECT_EQ(started["opId"], "op-7");
  EXPECT_EQ(started["correlationId"], "c-1");
  std::vector<Json> events;
  // The answer to the start request is in the same list, so the notifications are picked out by
  // kind.
  for (const auto& e : seen)
    if (e["kind"] == "notification") events.push_back(e);
  // At the least a queued progress, one page and the done.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["method"], "search.job.progress");
  EXPECT_EQ(events.back()["method"], "search.job.done");
  std::set<std::string> pages;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Json& params = events[i]["params"];
    // Numbers without a gap, seen from the worker's side: nothing was lost or overtaken between
    // the job and the pipe.
    EXPECT_EQ(params["sequence"], i + 1) << params.dump();
    EXPECT_EQ(params["jobId"], started["jobId"]);
    EXPECT_EQ(params["searchId"], started["searchId"]);
    if (events[i]["method"] == "search.job.result") {
      // Collects paths over all pages, as a page may hold some of the files only.
      for (const auto& file : params["result"]["files"]) pages.insert(file["relativePath"]);
    }
  }
  EXPECT_EQ(pages.size(), 12u);
  EXPECT_EQ(events.back()["params"]["status"], "done");
}

TEST_F(SearchPipeTest, AChangesJobListsTheChangedFileAndCancelsOfOtherIdsAreNotFound) {
  // The changes listing compares against git, so the tree is committed first and one tracked file
  // is altered afterwards.
  gt::init_repo(root_);
  gt::commit_all(root_, "base");
  gt::write_file(root_ / "src/m1.txt", "changed\n");
  // The cancels are answered before the job starts: the worker stops at the job's done, which a
  // small job can send before the answer to a request sent after it.
  auto seen = exchange({send(request("cancel", "search.job.cancel", {{"params", {{"searchId", "search-result-999"}}}})),
                        send(request("blank", "search.job.cancel", {{"params", {{"jobId", "  "}, {"searchId", "x"}}}})),
                        {{"await_ids", {"cancel", "blank"}}},
                        send(request("start", "search.changes.start",
                                     {{"workspaceRoot", root_.string()}, {"params", Json::object()}}))},
                       1000, Json{{"method", "search.job.done"}});
  auto replies = by_id(seen);
  ASSERT_EQ(replies.at("start")["result"]["dto"], "SearchJobStarted") << replies.at("start").dump();
  EXPECT_EQ(replies.at("cancel")["result"]["status"], "not_found");
  // A blank jobId is refused even though a searchId is given beside it. An unknown id, in
  // contrast, is a normal answer with the status "not_found".
  EXPECT_EQ(replies.at("blank")["error"]["code"], "search.invalidRequest");
  bool listed = false;
  for (const auto& e : notifications(seen, "search.job.result")) {
    // The job also sends results without a "change" field, which are skipped. The text "m1.txt"
    // does not occur in m10.txt or m11.txt, so no other file of the tree can match.
    if (e["params"]["result"].contains("change") && e["params"]["result"]["change"].dump().find("m1.txt") != std::string::npos)
      listed = true;
  }
  EXPECT_TRUE(listed);
}

// A job kept queued (the test holds every search permit) is cancelled by one of its ids; once the
// permits are given back it ends with a cancelled done and leaves the table.
TEST_F(SearchPipeTest, AQueuedContentJobIsCancelledByEachOfItsIds) {
  struct Case {
    std::string field, value;
  };
  // A fresh scheduler numbers this test's jobs 1, 2, 3.
  const std::vector<Case> cases = {{"jobId", "search-content-1"}, {"searchId", "search-result-2"}, {"opId", "op-3"}};
  // Each round starts one job and cancels it by a different id. All three rounds share the
  // scheduler, so round i has to find the job numbered i + 1.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string number = std::to_string(i + 1);
    auto& lane = state_->scheduler.lane(framework::Lane::search);
    // Takes permits until the lane has none left. The job started below can then only queue,
    // however fast the machine is.
    std::vector<async::Permit> held;
    while (auto permit = lane.try_acquire()) held.push_back(std::move(*permit));
    ASSERT_EQ(held.size(), 4u);
    // The worker creates this file once its cancel has been answered, which tells the releaser
    // that the permits may go back.
    const auto answered = file("cancel-answered-" + number);
    // The exchange below blocks this thread until the job's done, and the done cannot come while
    // the permits are held. Another thread has to give them back in the meantime.
    std::thread releaser([&] {
      EXPECT_TRUE(gt::wait_for_file(answered, 60000));
      held.clear();
    });
    // The waits fix the order: the job is registered before the cancel names it, and the cancel is
    // answered before the file appears. Without them the search could be admitted first and run.
    auto seen = exchange({send(request("start", "search.content.start",
                                       {{"opId", "op-" + number},
                                        {"workspaceRoot", root_.string()},
                                        {"params", {{"query", "needle"}}}})),
                          {{"await_ids", {"start"}}},
                          send(request("cancel", "search.job.cancel", {{"params", {{c.field, c.value}, {"reason", "user"}}}})),
                          {{"await_ids", {"cancel"}}},
                          {{"touch", answered.string()}}},
                         1000, Json{{"method", "search.job.done"}});
    // Joined before `held` and `answered` go out of scope, since the releaser uses both by
    // reference.
    releaser.join();
    auto replies = by_id(seen);
    const Json& started = replies.at("start")["result"];
    ASSERT_EQ(started["jobId"], "search-content-" + number) << c.field << replies.at("start").dump();
    const Json& cancel = replies.at("cancel")["result"];
    EXPECT_EQ(cancel["ok"], true) << c.field << cancel.dump();
    // "cancelling" and not "cancelled": at this moment the job is still in the queue and ends only
    // after it gets a permit.
    EXPECT_EQ(cancel["status"], "cancelling") << c.field;
    EXPECT_EQ(cancel["jobId"], started["jobId"]) << c.field;
    EXPECT_EQ(cancel["searchId"], started["searchId"]) << c.field;
    EXPECT_EQ(cancel["opId"], "op-" + number) << c.field;
    EXPECT_EQ(cancel["reason"], "user") << c.field;

    // The queued notice, then the cancelled end: no search ran.
    std::vector<Json> events;
    for (const auto& e : seen)
      if (e["kind"] == "notification") events.push_back(e);
    // A search that ran would have added pages or progress between these two.
    ASSERT_EQ(events.size(), 2u) << c.field;
    EXPECT_EQ(events[0]["method"], "search.job.progress") << c.field;
    EXPECT_EQ(events[0]["params"]["message"], "Content search queued") << c.field;
    const Json& done = events[1]["params"];
    EXPECT_EQ(events[1]["method"], "search.job.done") << c.field;
    EXPECT_EQ(done["cancelled"], true) << c.field;
    // The "user" given with the cancel is repeated in its answer only; the done carries the job's
    // own fixed reason.
    EXPECT_EQ(done["cancellationReason"], "cancelled") << c.field;
    EXPECT_EQ(done["jobId"], started["jobId"]) << c.field;
    // The done can reach the worker a moment before the job leaves the table, so the count is
    // polled and not read once.
    ASSERT_TRUE(velmor::test::wait_until([&] { return state_->scheduler.search_jobs().job_count() == 0; }));
    EXPECT_EQ(state_->scheduler.search_jobs().id_count(), 0u) << c.field;
  }
}

// A content job whose pages outrun a worker that has stopped reading: the pipe, the writer queue and
// the job's queue fill, the search waits for room, and once the worker reads again every page and the
// done arrive, the done counting the waits.
TEST_F(SearchPipeTest, AContentJobWaitsForAWorkerThatStopsReadingAndCountsTheBackPressure) {
  constexpr int kFiles = 3000;  // one page each: far more than the pipe and both queues hold
  const auto many = dir_ / "many";
  // Spread over 30 directories, 100 files in each. The names repeat in no directory, as i itself
  // is part of the name.
  for (int i = 0; i < kFiles; ++i) gt::write_file(many / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i)), "x needle\n");
  // The worker reads nothing until this file exists, so the test decides how long the pipe stays
  // blocked.
  const auto read = file("read");
  auto shell = spawn_worker({{"send", {send(request("start", "search.content.start",
                                                    {{"workspaceRoot", many.string()}, {"params", {{"query", "needle"}}}}))}},
                             {"read_after", read.string()},
                             {"log", file("seen").string()},
                             {"exit_on", {{"method", "search.job.done"}}}});
  auto running = bridge(shell, "code_zov");
  // The lookup on the next line is dereferenced at once, so the worker must be registered by then.
  wait_registered("code_zov");
  auto sink = (*find_intent_target(state_->instance_id, "code_zov"))->writer;
  // A full writer queue shows that frames are no longer leaving: the pipe behind it has no room
  // either. The running job is checked too, so that it is still there to be held up.
  ASSERT_TRUE(velmor::test::wait_until(
      [&] { return state_->scheduler.search_jobs().job_count() == 1 && sink->frames->size() == kPipeQueueFrames; },
      std::chrono::seconds(60)));
  // Creating the empty file lets the worker start reading.
  std::ofstream{read};
  EXPECT_TRUE(outcome(running));
  ASSERT_TRUE(velmor::test::wait_until([&] { return state_->scheduler.search_jobs().job_count() == 0; }));

  auto seen = log("seen");
  std::set<std::string> paged;
  std::optional<Json> done;
  for (const auto& e : seen) {
    // Replies have no method, so the lookup falls back to an empty text and they are passed over.
    if (e.value("method", "") == "search.job.result")
      for (const auto& f : e["params"]["result"]["files"]) paged.insert(f["relativePath"]);
    if (e.value("method", "") == "search.job.done") done = e["params"];
  }
  // Each path once in the set: none of the 3000 pages was lost while the queues were full.
  EXPECT_EQ(paged.size(), static_cast<std::size_t>(kFiles));
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["cancelled"], false) << done->dump();
  EXPECT_EQ((*done)["filesMatched"], kFiles);
  // At least one result had to wait. The exact number depends on timing, so only more than zero is
  // asked for.
  EXPECT_GT((*done)["requiredEventBackpressureCount"].get<std::uint64_t>(), 0u) << done->dump();
  // A wait that ends with the frame delivered is not a failure, which keeps this apart from the
  // next test, where the wait goes on too long.
  EXPECT_EQ((*done)["requiredEventFailures"], 0);
}

// A worker that starts four content jobs and stops reading holds every search permit while their
// results wait for it. A result that waits too long ends its job, so another worker's search is
// answered, and the stalled worker, reading again, finds each of its jobs ended for that reason.
TEST_F(SearchPipeTest, JobsOfAWorkerThatStopsReadingEndAndAnotherWorkersSearchIsAnswered) {
  constexpr int kFiles = 3000;  // one page each: far more than the pipe and the queues hold
  const auto many = dir_ / "many";
  for (int i = 0; i < kFiles; ++i) gt::write_file(many / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i)), "x needle\n");
  const auto read = file("read");
  Json starts = Json::array();
  std::vector<std::string> ids;
  // Four jobs, because the search lane has four permits. With fewer, the other worker's search
  // would find a free one and the test would show nothing.
  for (int i = 0; i < 4; ++i) {
    ids.push_back("s" + std::to_string(i));
    starts.push_back(send(request(ids.back(), "search.content.start",
                                  {{"workspaceRoot", many.string()}, {"params", {{"query", "needle"}}}})));
  }
  // The worker leaves only after the done events of all four jobs, so its log holds the end of
  // each.
  auto stalled = spawn_worker({{"send", starts},
                               {"read_after", read.string()},
                               {"log", file("stalled").string()},
                               {"exit_on", {{"method", "search.job.done"}}},
                               {"exit_on_count", 4},
                               {"exit_on_ids", ids}});
  auto stalled_bridge = bridge(stalled, "code_zov");
  wait_registered("code_zov");
  auto sink = (*find_intent_target(state_->instance_id, "code_zov"))->writer;
  auto& lane = state_->scheduler.lane(framework::Lane::search);
  // Both conditions are needed: no permit is free, and the full queue shows that the jobs holding
  // them are stuck on their output.
  ASSERT_TRUE(velmor::test::wait_until(
      [&] { return lane.available() == 0 && sink->frames->size() == kPipeQueueFrames; }, std::chrono::seconds(60)));

  auto other = spawn_worker({{"send", {send(request("o", "search.content.start",
                                                    {{"workspaceRoot", root_.string()}, {"params", {{"query", "needle"}}}}))}},
                             {"log", file("other").string()},
                             {"exit_on", {{"method", "search.job.done"}}},
                             {"exit_on_ids", {"o"}}});
  auto other_bridge = bridge(other, "other_app");
  // Waits with a limit instead of calling get, which would block for as long as the permits stay
  // taken. The worker ends at its job's done, so a finished bridge means that its search was
  // admitted and ran.
  const bool answered = other_bridge.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Killed workers end their bridges, so a failing run ends too.
  if (!answered)
    for (const auto& [shell, pid] : pids_) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(answered) << "the other worker's search waited for a permit the stalled worker's jobs hold";
  EXPECT_TRUE(other_bridge.get());
  auto theirs = notifications(log("other"), "search.job.done");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]["params"]["cancelled"], false);
  // The other worker's search is complete: all twelve files of the small tree, although the
  // stalled jobs were being ended around it.
  EXPECT_EQ(theirs[0]["params"]["filesMatched"], 12);

  // The stalled worker starts to read only now, after the other search has its answer. Its reading
  // can therefore not be what freed the permits.
  std::ofstream{read};
  EXPECT_TRUE(outcome(stalled_bridge));
  auto seen = log("stalled");
  auto replies = by_id(seen);
  for (const auto& id : ids) {
    const Json& started = replies.at(id)["result"];
    ASSERT_EQ(started["dto"], "SearchJobStarted") << replies.at(id).dump();
    std::optional<Json> last;
    // The four jobs' notifications are mixed in one log, so they are told apart by jobId. The last
    // one kept for a job shows how it ended.
    for (const auto& e : seen)
      if (e["kind"] == "notification" && e["params"]["jobId"] == started["jobId"]) last = e;
    ASSERT_TRUE(last) << id;
    EXPECT_EQ((*last)["method"], "search.job.done") << id;
    const Json& done = (*last)["params"];
    EXPECT_EQ(done["cancelled"], true) << done.dump();
    EXPECT_EQ(done["cancellationReason"], "eventDeliveryFailed") << done.dump();
    // One result that could not be delivered ends the job, so no second failure is counted.
    EXPECT_EQ(done["requiredEventFailures"], 1) << done.dump();
  }
  ASSERT_TRUE(velmor::test::wait_until([&] { return state_->scheduler.search_jobs().job_count() == 0; }));
  // The ended jobs gave back all four permits, so later searches can be admitted.
  EXPECT_EQ(lane.available(), 4u);
}

// Counts the threads of this process, where the bridge and the scheduler run; the Python workers
// are processes of their own. A line such as "Threads:" followed by a tab and 12 gives 12: eight
// characters are cut off and stoul skips the tab. The answer is 0 if the line is not found.
std::size_t thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  return 0;
}

TEST_F(SearchPipeTest, TwoThousandQueuedJobsKeepTheThreadsBoundedAndGitAnswers) {
  Json sends = Json::array();
  for (int i = 0; i < 2000; ++i) {
    // Paced, so the replies and notifications fit the worker's 256-frame writer queue.
    if (i % 20 == 0) sends.push_back({{"pause", 0.02}});
    sends.push_back(send(request("s" + std::to_string(i), "search.content.start",
                                 {{"workspaceRoot", root_.string()}, {"params", {{"query", "needle"}}}})));
  }
  // Made before the exchange starts, so the snapshot request at the end of the list has a
  // repository to describe.
  gt::init_repo(root_);
  sends.push_back({{"pause", 0.2}});
  // Sent last, behind 2000 searches of which four run at a time. An answer shows that git work has
  // its own way through.
  sends.push_back(send(request("snap", "git.snapshot.get", {{"workspaceRoot", root_.string()}})));
  std::atomic<bool> done{false};
  // A plain number is enough: only the sampler writes it, and it is read after the join. The flag
  // is atomic because both threads use it while they run.
  std::size_t peak = 0;
  std::thread sampler([&] {
    while (!done) {
      // Sampled every 5 ms for the whole exchange, since the highest count may last only briefly.
      peak = std::max(peak, thread_count());
      std::this_thread::sleep_for(5ms);
    }
  });
  // Ends at the answer to the snapshot. Most search jobs may still be queued then, which is why
  // the table is waited for at the end.
  auto replies = by_id(exchange(sends, 1'000'000, Json{{"id", "snap"}}, false));
  done = true;
  sampler.join();
  EXPECT_EQ(replies.at("snap")["kind"], "response") << replies.at("snap").dump();
  // Far below one thread per job: waiting jobs and their drains hold no thread.
  EXPECT_LT(peak, 200u);
  // The test does not leave jobs behind that would still be using the fixture's scheduler and
  // tree.
  ASSERT_TRUE(velmor::test::wait_until([&] { return state_->scheduler.search_jobs().job_count() == 0; },
                                       std::chrono::seconds(60)));
}

}  // namespace
}  // namespace zov::server
