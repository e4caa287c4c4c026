// The git methods through the real bridge and dispatcher, from a Python worker run as a velmor pipe
// shell, with the git CLI as the oracle: inline methods, clone/pull jobs, history notices.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <set>

#include "git_test_support.hpp"
#include "pipe/pipe_bridge_fixture.hpp"
#include "checkout.hpp"

namespace zov::server {
namespace {

namespace gt = git::testing;

// The stages a transfer reports its events under.
const std::set<std::string> kStages = {"fetch", "remote", "checkout", "negotiate", "push", "update", "merge"};

// Each test builds its repositories under dir_. gtest constructs a new fixture object per test, so
// one test's repositories cannot leak into another's.
class GitPipeTest : public PipeBridgeTest {
 protected:
  gt::TempDir dir_;
};

// The refused requests go out in one exchange and are matched to their cases by id, so the order
// in which the replies arrive does not matter. That makes the ids part of the table: two cases
// with the same id could not be told apart.
TEST_F(GitPipeTest, RefusalsAndNearMissNames) {
  const auto repo = dir_ / "repo";
  gt::init_repo(repo);
  struct Case {
    std::string id, method;
    std::optional<Json> params;
    std::string code, message;  // empty code: method not found
  };
  // The message column is a prefix, not the whole text: entries ending in ": " leave room for a
  // parser's own wording, and the empty one for "not-repo" accepts whatever message comes. The
  // last three rows probe the method name itself: one differs from git.commit in case only, one by
  // a trailing letter, and one is simply not a method. Their empty code stands for
  // protocol.methodNotFound.
  const std::vector<Case> cases = {
      {"stage-none", "git.stage", std::nullopt, "git.missingRoot", "git request requires root or workspaceRoot"},
      {"number", "git.diff", Json(5), "protocol.invalidParams", "invalid git provider params"},
      {"string", "git.commit", Json("x"), "protocol.invalidParams", "invalid git provider params"},
      {"snapshot-number", "git.snapshot.get", Json(5), "protocol.invalidParams", "invalid git.snapshot.get params: "},
      {"no-message", "git.commit", Json{{"root", repo.string()}}, "git.missingMessage", "git.commit requires message"},
      {"not-repo", "git.branchList", Json{{"root", dir_.path().string()}}, "git.notRepository", ""},
      {"cancel-none", "git.job.cancel", std::nullopt, "git.unsupported", "git.job.cancel requires jobId or opId"},
      {"history-string", "git.historyGraph.close", Json("x"), "git.historyGraph.error", "Invalid history params: "},
      {"case", "git.Commit", Json::object(), "", ""},
      {"extra", "git.commitx", Json::object(), "", ""},
      {"unknown", "git.status", Json::object(), "", ""},
  };
  Json sends = Json::array();
  for (const auto& c : cases) {
    Json fields = Json::object();
    // Without a value the params key is left out of the request altogether rather than sent as
    // null, so "stage-none" and "cancel-none" exercise the absent field.
    if (c.params) fields["params"] = *c.params;
    sends.push_back(send(request(c.id, c.method, fields)));
  }
  auto replies = by_id(exchange(sends, static_cast<int>(cases.size())));
  for (const auto& c : cases) {
    const Json& reply = replies.at(c.id);
    // This one is fatal because the lines after it read the error object, which a normal response
    // would not carry.
    ASSERT_EQ(reply["kind"], "error") << c.id;
    const std::string code = c.code.empty() ? "protocol.methodNotFound" : c.code;
    EXPECT_EQ(reply["error"]["code"], code) << c.id;
    EXPECT_EQ(reply["error"]["retryable"], false) << c.id;
    const std::string message = reply["error"]["message"];
    // An empty expected message is a prefix of any string, so for those cases this check passes
    // and the code alone decides.
    EXPECT_TRUE(message.starts_with(c.message)) << c.id << ": " << message;
  }
}

// Both files are staged up front, so whichever commit runs first takes them and the other finds
// nothing new in the index. The test still expects two commits on top of the base. Which of the
// two wins is left open.
TEST_F(GitPipeTest, TwoCommitsOnOneRootBothLandOneAfterTheOther) {
  const auto repo = dir_ / "repo";
  gt::init_repo(repo);
  gt::write_file(repo / "a.txt", "a\n");
  gt::commit_all(repo, "base");
  gt::write_file(repo / "a.txt", "changed\n");
  gt::write_file(repo / "b.txt", "b\n");
  const Json root = {{"workspaceRoot", repo.string()}};
  // Copies root before adding params, so root itself stays without params and can be sent as it is
  // for the snapshot.
  auto with = [&](Json params) {
    Json fields = root;
    fields["params"] = std::move(params);
    return fields;
  };
  // Requests of one worker run side by side, so the staging is done before they are sent.
  gt::git(repo, {"add", "-A"});
  // The stage request names files the CLI has already staged, so it leaves the index content as it
  // was whether it runs before, between or after the two commits. Four requests are sent and four
  // replies awaited.
  auto replies = by_id(exchange({send(request("stage", "git.stage", with({{"paths", {"a.txt", "b.txt"}}}))),
                                 send(request("one", "git.commit", with({{"message", "one"}}))),
                                 send(request("two", "git.commit", with({{"message", "two"}}))),
                                 send(request("snap", "git.snapshot.get", root))},
                                4));
  for (const auto* id : {"stage", "one", "two", "snap"}) EXPECT_EQ(replies.at(id)["kind"], "response") << id << replies.at(id).dump();
  // Both commits are in the history, the second on top of the first.
  const auto subjects = gt::split_lines(gt::git(repo, {"log", "--format=%s"}));
  // git log prints the newest commit first, so index 2 is the oldest of the three. The size check
  // is fatal because the lines below index and iterate into the list.
  ASSERT_EQ(subjects.size(), 3u);
  EXPECT_EQ(subjects[2], "base");
  // Compared as a set, since the two commits may land in either order.
  EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.begin() + 2), (std::set<std::string>{"one", "two"}));
  // An empty porcelain status means that nothing is left modified, staged or untracked: the
  // commits took both files.
  EXPECT_EQ(gt::git(repo, {"status", "--porcelain"}), "");
  gt::expect_fsck(repo);
}

// The exchange runs until a progress notice carries a final status. Failed and cancelled are in
// that list beside succeeded, so a clone that goes wrong ends the wait as well and is then
// reported by the status check, not by a timeout.
TEST_F(GitPipeTest, ACloneJobReportsNumberedProgressAndAgreesWithTheCli) {
  const auto origin = dir_ / "origin";
  gt::init_repo(origin);
  // Each file repeats a letter of its own, from 'a' in f0 to 't' in f19, so git has twenty
  // different blobs to transfer and cannot fold them into one.
  for (int i = 0; i < 20; ++i) gt::write_file(origin / ("f" + std::to_string(i)), std::string(1000, 'a' + i % 26));
  gt::commit_all(origin, "base");
  const auto target = dir_ / "clone";
  // The opId has a space on both sides, and the checks below expect it back with both spaces, in
  // the start's answer and in the notices. The second request cancels a job id that was not handed
  // out here.
  auto seen = exchange({send(request("start", "git.clone.start",
                                     {{"opId", " a "},
                                      {"params", {{"url", "file://" + origin.string()}, {"destination", target.string()}}}})),
                        send(request("cancel-other", "git.job.cancel", {{"params", {{"jobId", "git_pull-999"}}}}))},
                       1000, Json{{"method", "git.job.progress"}, {"status", {"succeeded", "failed", "cancelled"}}});
  auto replies = by_id(seen);
  const Json& started = replies.at("start")["result"];
  EXPECT_EQ(started["dto"], "GitJobStarted");
  EXPECT_EQ(started["opId"], " a ");
  EXPECT_EQ(started["status"], "running");
  EXPECT_EQ(started["message"], "Starting clone");
  EXPECT_TRUE(started["jobId"].get<std::string>().starts_with("git_clone-"));
  // Cancelling an unknown job is answered with a result whose status is not_found, not with an
  // error reply.
  EXPECT_EQ(replies.at("cancel-other")["result"]["status"], "not_found");

  auto progress = notifications(seen, "git.job.progress");
  ASSERT_GE(progress.size(), 1u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const Json& params = progress[i]["params"];
    // Sequence numbers start at 1 and have no gaps, so the notice at index 0 carries 1. A lost,
    // repeated or reordered notice breaks the equality from that point on.
    EXPECT_EQ(params["sequence"], i + 1);
    EXPECT_EQ(params["jobId"], started["jobId"]);
    EXPECT_EQ(params["opId"], " a ");
  }
  const Json& last = progress.back()["params"];
  EXPECT_EQ(last["status"], "succeeded") << last.dump();
  EXPECT_EQ(last["progress"]["detail"], "complete");
  EXPECT_EQ(last["result"]["dto"], "GitMutationResult");
  // The notice alone does not prove the clone: the commit checked out in the target must be the
  // one the origin's main points to.
  EXPECT_EQ(gt::rev_parse(target, "HEAD"), gt::rev_parse(origin, "main"));
}

TEST_F(GitPipeTest, AHistoryOpenGetsOneChangedNoticeForLaterCommits) {
  const auto repo = dir_ / "repo";
  gt::init_repo(repo);
  gt::write_file(repo / "a.txt", "a\n");
  gt::commit_all(repo, "base");
  // Two marker files tie the worker and the committing thread together: the worker touches
  // "opened" once its open request is answered, and the thread creates "committed" when both
  // commits are made. Without the first, a commit could precede the open and cause no notice.
  // Without the second, the close could overtake the commits.
  const auto opened = file("opened");
  const auto committed = file("committed");
  const Json fields = {{"workspaceRoot", repo.string()}, {"params", {{"version", 1}, {"sessionId", "s1"}}}};
  // open; then, once the test has committed twice, close: three envelopes before the close reply.
  std::thread committer([&] {
    ASSERT_TRUE(gt::wait_for_file(opened));
    gt::write_file(repo / "a.txt", "b\n");
    gt::commit_all(repo, "second");
    // The pause keeps the two commits apart, so they are two separate changes to the repository
    // and not one burst. The single notice expected below therefore means that the second change
    // was not announced again.
    std::this_thread::sleep_for(500ms);
    gt::write_file(repo / "a.txt", "c\n");
    gt::commit_all(repo, "third");
    std::this_thread::sleep_for(500ms);
    // Opening the stream creates the empty file, and that releases the worker to send its close.
    std::ofstream{committed};
  });
  auto seen = exchange({send(request("open", "git.historyGraph.open", fields)), {{"await_ids", {"open"}}},
                        {{"touch", opened.string()}}, {{"wait_for", committed.string()}},
                        send(request("close", "git.historyGraph.close", fields))},
                       1000, Json{{"id", "close"}});
  // The thread uses this function's locals by reference, so it must be joined before they go out
  // of scope.
  committer.join();
  auto replies = by_id(seen);
  ASSERT_EQ(replies.at("open")["kind"], "response") << replies.at("open").dump();
  EXPECT_EQ(replies.at("close")["kind"], "response") << replies.at("close").dump();
  auto changed = notifications(seen, "git.historyGraph.changed");
  // Two commits were made after the open, yet exactly one notice is expected for the session.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["params"]["sessionId"], "s1");
  EXPECT_EQ(changed[0]["params"]["error"], nullptr);
  EXPECT_EQ(changed[0]["targetName"], "worker");
  EXPECT_EQ(changed[0]["targetNid"], 300);
}

// A git daemon behind a proxy that slows its answers, so a clone runs long enough to be waited
// for and cancelled.
class GitJobQueueTest : public GitPipeTest {
 protected:
  // Prepares an origin, a plain clone of it named "work", a daemon serving the whole temporary
  // folder and a proxy in front of that daemon. The clone is taken through a file URL, so the
  // set-up does not pay for the slowed connection.
  void SetUp() override {
    GitPipeTest::SetUp();
    origin_ = dir_ / "origin";
    gt::init_repo(origin_);
    // Random bytes hardly compress, so about 600000 bytes really have to cross the proxy. A file
    // of repeated text would shrink to almost nothing and the clone could end before a test gets
    // to cancel it.
    gt::sh(origin_, "/usr/bin/python3 -c 'import os; open(\"blob\", \"wb\").write(os.urandom(600000))'");
    gt::commit_all(origin_, "base");
    gt::git(dir_.path(), {"clone", "-q", "file://" + origin_.string(), (dir_ / "work").string()});
    // A port found free can be taken by another process before the daemon binds it, so a failed
    // start is tried again with a new port, up to five times. The loop ends as soon as daemon_
    // stays set.
    for (int attempt = 0; attempt < 5 && !daemon_; ++attempt) {
      const int port = gt::free_port();
      // The base path maps the URL path /origin to the folder dir_/origin. Repositories are served
      // without an export marker file because of --export-all, and receive-pack has to be enabled
      // by name, since git daemon refuses pushes by default.
      daemon_ = std::make_unique<gt::BackgroundProcess>(std::vector<std::string>{
          "/usr/bin/git", "daemon", "--listen=127.0.0.1", "--port=" + std::to_string(port), "--export-all",
          "--reuseaddr", "--enable=receive-pack", "--base-path=" + dir_.path().string(), dir_.path().string()});
      if (!gt::wait_for_port(port, 5000)) {
        // Clearing the pointer keeps the loop condition true, so the next attempt starts a fresh
        // daemon.
        daemon_.reset();
        continue;
      }
      proxy_ = std::make_unique<gt::BackgroundProcess>(
          std::vector<std::string>{"/usr/bin/python3", zov::testing::checkout_file("server/tests/framework_services/throttle_proxy.py"), std::to_string(port)});
      // The proxy is given the daemon's port as its argument and prints the port it listens on
      // itself as its first line. Clients must use that one to be slowed.
      proxy_port_ = proxy_->read_line();
    }
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on a running
    // daemon and a known proxy port.
    ASSERT_TRUE(daemon_);
    ASSERT_FALSE(proxy_port_.empty());
  }

  std::string slow_url(const std::string& repo = "origin") const { return "git://127.0.0.1:" + proxy_port_ + "/" + repo; }

  // A clone of `repo` (a folder under the daemon's base) whose remote is `repo` behind the proxy.
  fs::path slow_clone(const std::string& repo, const std::string& name) {
    const auto target = dir_ / name;
    gt::git(dir_.path(), {"clone", "-q", "file://" + (dir_ / repo).string(), target.string()});
    // The remote is switched only after the fast local clone, so just the later fetches, pulls and
    // pushes of the job under test go through the proxy.
    gt::git(target, {"remote", "set-url", "origin", slow_url(repo)});
    return target;
  }

  fs::path origin_;
  // Members of this class are destroyed before those of its base, and in reverse order: the proxy
  // first, then the daemon, and only then the folder dir_ that the daemon serves.
  std::unique_ptr<gt::BackgroundProcess> daemon_, proxy_;
  std::string proxy_port_;
};

// Clone A takes the network lane, pull B queues behind it and is cancelled there, then a fetch
// queues and A is cancelled in mid transfer. The await steps fix this order. Without them B might
// reach the lane first, or a cancel might arrive before the job it names exists.
TEST_F(GitJobQueueTest, QueuedAndRunningJobsCancelAndAFetchWaitsForTheLane) {
  const auto work = (dir_ / "work").string();
  auto seen = exchange(
      {send(request("a", "git.clone.start",
                    {{"opId", "A"}, {"params", {{"url", slow_url()}, {"destination", (dir_ / "slow").string()}}}})),
       {{"await_ids", {"a"}}},
       send(request("b", "git.pull.start", {{"opId", "B"}, {"workspaceRoot", work}})),
       // One worker's requests run side by side: the cancel waits for the start's answer.
       {{"await_ids", {"b"}}},
       send(request("cancel-b", "git.job.cancel", {{"params", {{"opId", "B"}}}})),
       // The clone holds the lane and has reported its transfer before the fetch asks for the lane and
       // the clone is cancelled (a job answered but not yet running would let the fetch go first).
       {{"await_matches", {{"method", "git.job.progress"}, {"opId", "A"}}}, {"count", 2}},
       send(request("fetch", "git.fetch", {{"workspaceRoot", work}})),
       send(request("cancel-a", "git.job.cancel", {{"params", {{"opId", "A"}}}}))},
      // A's last notice may come after the fetch's answer, which only waits for the lane, and so may
      // B's, told when the lane would have taken it.
      1000, Json::array({Json{{"id", "fetch"}}, Json{{"method", "git.job.progress"}, {"opId", "A"}, {"status", {"cancelled"}}},
                         Json{{"method", "git.job.progress"}, {"opId", "B"}, {"status", {"cancelled"}}}}));
  auto replies = by_id(seen);
  // A cancel is answered at once with "cancelling". The status "cancelled" comes later in a
  // progress notice, which is why the exchange also waits for those notices of A and B.
  ASSERT_EQ(replies.at("cancel-b")["result"]["status"], "cancelling");
  ASSERT_EQ(replies.at("cancel-a")["result"]["status"], "cancelling");
  EXPECT_EQ(replies.at("fetch")["kind"], "response") << replies.at("fetch").dump();

  // Notices of the two jobs can arrive mixed, so they are sorted by opId first. Within one job
  // they keep their order of arrival.
  std::map<std::string, std::vector<Json>> by_job;
  for (const auto& e : notifications(seen, "git.job.progress")) by_job[e["params"]["opId"]].push_back(e["params"]);
  ASSERT_EQ(by_job["B"].size(), 1u);  // it never ran: its end is all it tells
  EXPECT_EQ(by_job["B"].back()["status"], "cancelled");
  ASSERT_FALSE(by_job["A"].empty());
  EXPECT_EQ(by_job["A"].back()["status"], "cancelled");
  EXPECT_GT(by_job["A"].size(), 1u);  // it was transferring
  for (std::size_t i = 0; i < by_job["A"].size(); ++i) EXPECT_EQ(by_job["A"][i]["sequence"], i + 1);

  // The fetch ran only once the clone had given up the network lane.
  std::size_t cancel_a = 0, fetch = 0;
  // Positions in seen stand for the order of arrival. Envelopes without an id yield "" and match
  // neither name. If the replies were not found, both indexes would stay 0 and the strict
  // comparison below would fail.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].value("id", "") == "cancel-a") cancel_a = i;
    if (seen[i].value("id", "") == "fetch") fetch = i;
  }
  EXPECT_GT(fetch, cancel_a);
}

// Each job kind against the daemon behind the proxy: notifications numbered from 1, the running
// ones and the final one shaped as the app expects, and the repositories as `git` sees them.
TEST_F(GitJobQueueTest, JobsReportNumberedProgressAndLeaveTheRepositoriesAsGitSeesThem) {
  // The push target is bare because git by default refuses a push to the branch that is checked
  // out in a non-bare repository.
  gt::git(dir_.path(), {"clone", "-q", "--bare", "file://" + origin_.string(), (dir_ / "shared.git").string()});
  const auto shared = dir_ / "shared.git";
  // Small enough to pass the proxy in about a second.
  const auto small = dir_ / "small";
  gt::init_repo(small);
  gt::sh(small, "/usr/bin/python3 -c 'import os; open(\"blob\", \"wb\").write(os.urandom(80000))'");
  gt::commit_all(small, "small");
  struct Case {
    std::string name, method, status, last_message;
    std::function<Json()> prepare;       // the start request's fields
    std::function<void()> check;         // the repositories afterwards
  };
  // Set by a case's prepare and read by its check. The lambdas hold them by reference, so prepare
  // must have run first, which the loop below sees to.
  fs::path pulled, pushed, rejected;
  std::string shared_before;
  const std::vector<Case> cases = {
      {"clone", "git.clone.start", "succeeded", "Cloned repository",
       [&] { return Json{{"params", {{"url", slow_url("small")}, {"destination", (dir_ / "cloned").string()}}}}; },
       [&] {
         EXPECT_EQ(gt::rev_parse(dir_ / "cloned", "HEAD"), gt::rev_parse(small, "main"));
         gt::expect_fsck(dir_ / "cloned");
       }},
      {"pull", "git.pull.start", "succeeded", "Pulled repository",
       [&] {
         // The clone is taken before "news" is committed at the origin, so the pull has exactly
         // that commit to bring in.
         pulled = slow_clone("origin", "pulled");
         gt::write_file(origin_ / "news.txt", "news\n");
         gt::commit_all(origin_, "news");
         return Json{{"workspaceRoot", pulled.string()}};
       },
       [&] {
         EXPECT_EQ(gt::rev_parse(pulled, "HEAD"), gt::rev_parse(origin_, "main"));
         EXPECT_EQ(gt::read_file(pulled / "news.txt"), "news\n");
       }},
      {"push", "git.push.start", "succeeded", "Pushed repository",
       [&] {
         pushed = slow_clone("shared.git", "pushed");
         gt::write_file(pushed / "mine.txt", "mine\n");
         gt::commit_all(pushed, "mine");
         return Json{{"workspaceRoot", pushed.string()}};
       },
       [&] { EXPECT_EQ(gt::rev_parse(shared, "main"), gt::rev_parse(pushed, "HEAD")); }},
      // Behind the remote: the remote refuses the push and keeps its branch.
      {"rejected push", "git.push.start", "failed", "Git job failed",
       [&] {
         // This clone is taken first. Then "other" pushes its commit "first" to the shared
         // repository, so "rejected" has a commit of its own on a base that the remote has moved
         // past, and its push is not a fast-forward.
         rejected = slow_clone("shared.git", "rejected");
         gt::write_file(rejected / "theirs.txt", "theirs\n");
         gt::commit_all(rejected, "theirs");
         const auto other = slow_clone("shared.git", "other");
         gt::write_file(other / "first.txt", "first\n");
         gt::commit_all(other, "first");
         // Pushed through the file URL and not through the clone's configured remote, which would
         // go by way of the proxy.
         gt::git(other, {"push", "-q", "file://" + shared.string(), "main"});
         // Read after the other clone's push has landed, so the check compares against the branch
         // as the refused push finds it.
         shared_before = gt::rev_parse(shared, "main");
         return Json{{"workspaceRoot", rejected.string()}};
       },
       [&] {
         EXPECT_EQ(gt::rev_parse(shared, "main"), shared_before);
         // The local commit is still there and differs from the remote's branch.
         EXPECT_NE(gt::rev_parse(rejected, "HEAD"), shared_before);
       }},
  };
  for (const auto& c : cases) {
    Json fields = c.prepare();
    fields["opId"] = "op-" + c.name;
    auto seen = exchange({send(request("start", c.method, fields))}, 1000,
                         Json{{"method", "git.job.progress"}, {"status", {"succeeded", "failed", "cancelled"}}});
    const Json started = by_id(seen).at("start");
    ASSERT_EQ(started["kind"], "response") << c.name << started.dump();
    const std::string job_id = started["result"]["jobId"];
    // Drops the four characters of "git." and the six of ".start": git.clone.start has 15
    // characters, so 15 - 10 = 5 are taken from index 4, giving "clone".
    const std::string operation = c.method.substr(4, c.method.size() - 10);  // git.<operation>.start
    auto progress = notifications(seen, "git.job.progress");
    // At least one running notice and the final one. With the final one alone, the checks on
    // running notices in the loop would not be exercised.
    ASSERT_GE(progress.size(), 2u) << c.name;
    for (std::size_t i = 0; i < progress.size(); ++i) {
      const Json& e = progress[i];
      // The envelope has a sequence of its own beside the one in params, and both must count alike
      // from 1.
      EXPECT_EQ(e["sequence"], i + 1) << c.name;
      EXPECT_EQ(e["params"]["sequence"], i + 1) << c.name;
      EXPECT_EQ(e["params"]["jobId"], job_id) << c.name;
      EXPECT_EQ(e["params"]["operation"], operation) << c.name;
      EXPECT_EQ(e["params"]["type"], "git_" + operation) << c.name;
      EXPECT_EQ(e["opId"], "op-" + c.name) << c.name;
      EXPECT_EQ(e["originName"], "service.git") << c.name;
      EXPECT_EQ(e["originNid"], 2200) << c.name;
      EXPECT_EQ(e["targetName"], "worker") << c.name;
      EXPECT_EQ(e["targetNid"], 300) << c.name;
      // The last notice is the final one and has a different shape, so it is left to the checks
      // after the loop.
      if (i + 1 < progress.size()) {
        // "{stage}: {detail}" in the message, the detail alone in the progress.
        const Json& running = e["params"];
        EXPECT_EQ(running["status"], "running") << c.name;
        const std::string message = running["message"];
        const std::string detail = running["progress"]["detail"];
        // Finds the first separator, so a detail that contains ": " itself stays whole. In "fetch:
        // x" the colon is at 5, the stage is the first five characters and the detail starts at 7.
        const auto colon = message.find(": ");
        ASSERT_NE(colon, std::string::npos) << c.name << message;
        EXPECT_TRUE(kStages.contains(message.substr(0, colon))) << c.name << message;
        EXPECT_EQ(message.substr(colon + 2), detail) << c.name;
        EXPECT_FALSE(running.contains("result") || running.contains("error")) << c.name << running.dump();
      }
    }

    const Json& last = progress.back()["params"];
    EXPECT_EQ(last["status"], c.status) << c.name << last.dump();
    EXPECT_EQ(last["message"], c.last_message) << c.name;
    if (c.status == "succeeded") {
      // A finished job reports one of one, whatever counts its running notices showed. A failed
      // one reports zero of zero. Result and error exclude each other.
      EXPECT_EQ(last["progress"], (Json{{"completed", 1}, {"total", 1}, {"detail", "complete"}})) << c.name;
      EXPECT_EQ(last["result"]["dto"], "GitMutationResult") << c.name;
      EXPECT_FALSE(last.contains("error")) << c.name;
    } else {
      EXPECT_EQ(last["progress"], (Json{{"completed", 0}, {"total", 0}, {"detail", "failed"}})) << c.name;
      EXPECT_FALSE(last.contains("result")) << c.name;
      EXPECT_EQ(last["error"]["code"], "git.error") << c.name << last.dump();
      EXPECT_FALSE(last["error"]["message"].get<std::string>().empty()) << c.name;
    }
    c.check();
    // A finished job must have given up its ids, or they would pile up from case to case.
    EXPECT_EQ(state_->scheduler.git_jobs().id_count(), 0u) << c.name;
  }
}

// The worker dies while its clone is still transferring, so nobody is left to cancel the job or
// read its notices. The job, its ids, the network lane and the key locks must be released all the
// same.
TEST_F(GitJobQueueTest, AWorkerKilledMidJobLeavesNoIdsAndTheServerServesOn) {
  const auto log_path = file("killed");
  auto shell = spawn_worker(
      {{"send", {send(request("a", "git.clone.start",
                              {{"opId", "A"}, {"params", {{"url", slow_url()}, {"destination", (dir_ / "slow").string()}}}}))}},
       {"send_while_reading", true},
       {"log", log_path.string()}});
  auto running = bridge(shell, "code_zov");
  // Killed once the transfer is under way.
  ASSERT_TRUE(velmor::test::wait_until([&] { return log("killed").size() >= 3; }, std::chrono::seconds(30)));
  // Shows that the job is still registered just before the kill. Had it already ended, the zero
  // counts below would prove nothing.
  EXPECT_EQ(state_->scheduler.git_jobs().job_count(), 1u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pids_[shell]), SIGKILL), 0);
  (void)outcome(running);
  // The job may wind down some time after the worker is gone, so the count is polled for up to 30
  // seconds and not read once.
  ASSERT_TRUE(velmor::test::wait_until([&] { return state_->scheduler.git_jobs().job_count() == 0; },
                                       std::chrono::seconds(30)));
  EXPECT_EQ(state_->scheduler.git_jobs().id_count(), 0u);
  // The lane's slot is back. Were it kept, later network jobs would wait for it without end.
  EXPECT_EQ(state_->scheduler.lane(framework::Lane::git_network).available(), 1u);
  EXPECT_EQ(state_->scheduler.key_locks().size(), 0u);

  const auto work = (dir_ / "work").string();
  // A new worker asks an inline method on the same server state, which shows that the killed one
  // did not take the service down with it.
  auto replies = by_id(exchange({send(request("branches", "git.branchList", {{"workspaceRoot", work}}))}, 1));
  EXPECT_EQ(replies.at("branches")["kind"], "response");
}

// Both sides commit on top of the same base, so the histories diverge and the push cannot
// fast-forward. The job itself starts normally, and the refusal arrives as its final notice.
TEST_F(GitPipeTest, ARejectedPushJobEndsFailed) {
  const auto origin = dir_ / "origin";
  gt::init_repo(origin);
  gt::write_file(origin / "a.txt", "a\n");
  gt::commit_all(origin, "base");
  const auto work = dir_ / "work";
  gt::git(dir_.path(), {"clone", "-q", "file://" + origin.string(), work.string()});
  gt::write_file(origin / "a.txt", "upstream\n");
  gt::commit_all(origin, "upstream");
  gt::write_file(work / "a.txt", "local\n");
  gt::commit_all(work, "local");
  auto seen = exchange({send(request("push", "git.push.start", {{"workspaceRoot", work.string()}}))}, 1000,
                       Json{{"method", "git.job.progress"}, {"status", {"succeeded", "failed", "cancelled"}}});
  auto progress = notifications(seen, "git.job.progress");
  ASSERT_FALSE(progress.empty());
  const Json& last = progress.back()["params"];
  EXPECT_EQ(last["status"], "failed") << last.dump();
  EXPECT_TRUE(last.contains("error")) << last.dump();
  // The origin's main has not become the local commit.
  EXPECT_NE(gt::rev_parse(origin, "main"), gt::rev_parse(work, "HEAD"));
}

}  // namespace
}  // namespace zov::server
