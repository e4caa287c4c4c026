/*
 * Runs history session operations the way a client would, from opening a session through pages,
 * files and blobs to closing it. Each operation is spawned as a coroutine on one runtime thread,
 * and the test thread waits for its reply through a future. Sessions live in a registry under an
 * ID and an owner, while change and expiry notices come back through a sink into a list guarded by
 * a mutex. Each test keeps its registry as a local, so it is destroyed before the fixture stops
 * the runtime thread.
 */
#include "framework_services/history/history_sessions.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "git_test_support.hpp"

namespace zov::server::history {
namespace {

using namespace git::testing;

class HistorySessionTest : public ::testing::Test {
 protected:
  // The import stream declares exact byte counts: "commit %3d" is 10 bytes for each number, and
  // the file data is the digits plus a newline, so 136 takes 4. The forced checkout is needed
  // because fast-import leaves the work tree alone.
  void SetUp() override {
    init_repo(repo);
    // 137 commits, each rewriting f.txt with its number.
    sh(repo, "for i in $(seq 0 136); do echo 'commit refs/heads/main'; echo \"committer C <c@x> $((1000 + i)) +0000\";"
             " echo \"data 10\"; printf 'commit %3d' $i; echo; echo 'M 100644 inline f.txt'; n=\"$i\";"
             " echo \"data $((${#n} + 1))\"; echo $i; done | git fast-import --quiet && git checkout -q -f main");
    owner = {1, "code_zov.git", repo.string(), 7};
  }

  // The guard has to go first: while it exists, run() doesn't return and the join would wait
  // forever. The join can't be left out either, since destroying a joinable thread ends the
  // program.
  void TearDown() override {
    guard.reset();
    runner.join();
  }

  // Takes its arguments by value because the body runs later on another thread, when the caller's
  // temporaries may be gone. The registry is only pointed to and must outlive the operation.
  static asio::awaitable<HistoryReply> op(HistorySessionRegistry* registry, std::string method, Json params,
                                          HistorySessionOwner owner, std::optional<HistoryChangeSink> sink) {
    // A malformed request ends here with its message and doesn't reach the registry.
    auto checked = records::read_history_request(method, std::move(params), true);
    if (!checked) co_return std::unexpected(checked.error().message);
    auto reply = co_await run_history_session_op(std::move(owner), *registry, std::move(method), std::move(*checked),
                                                  std::move(sink));
    co_return reply;
  }

  // Runs one operation on the runtime thread; its future.
  std::future<HistoryReply> start(HistorySessionRegistry& registry, const std::string& method, Json params,
                                  std::optional<HistorySessionOwner> as = std::nullopt) {
    // Takes the lock because the test thread reads the same list. A notice without an error is
    // stored as "changed".
    HistoryChangeSink sink = [this](std::optional<std::string> error) {
      std::lock_guard lock(mutex);
      notices.push_back(error.value_or("changed"));
      changed.notify_all();
    };
    return asio::co_spawn(context, op(&registry, method, std::move(params), as.value_or(owner), std::move(sink)),
                          asio::use_future);
  }
  // Blocks until the reply is there. Don't call it on the runtime thread, which would then wait
  // for work that only it can do.
  HistoryReply call(HistorySessionRegistry& registry, const std::string& method, Json params,
                    std::optional<HistorySessionOwner> as = std::nullopt) {
    return start(registry, method, std::move(params), std::move(as)).get();
  }

  // The version and session ID are written last and replace fields of the same name in extra.
  static Json params(const std::string& id, Json extra = Json::object()) {
    extra["version"] = 1;
    extra["sessionId"] = id;
    return extra;
  }

  asio::io_context context;
  // Keeps run() from returning while no operation is pending. It needs the context above it, and
  // the thread below needs both, so the order of these members matters.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{context.get_executor()};
  std::thread runner{[this] { context.run(); }};
  TempDir dir;
  fs::path repo = dir / "repo";
  HistorySessionOwner owner;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> notices;
};

TEST_F(HistorySessionTest, PagesFilesAndBlobsOfAnOpenSession) {
  HistorySessionRegistry registry;
  {
    auto opened = call(registry, "git.historyGraph.open", params("s-1"));
    EXPECT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["dto"], "GitHistoryOpened");
    EXPECT_EQ((*opened)["snapshot"]["headRef"], "refs/heads/main");
    auto first = call(registry, "git.historyGraph.next", params("s-1", {{"offset", 0}}));
    EXPECT_TRUE(first) << first.error();
    // Without a limit in the request a page holds 100 commits.
    EXPECT_EQ((*first)["page"]["commits"].size(), 100u);
    // Compares the serialized text, which also fixes the order of the keys.
    EXPECT_TRUE((*first).dump().starts_with(R"({"dto":"GitHistoryPageResult","page":)"));
    EXPECT_TRUE((*first).dump().ends_with(R"(,"sessionId":"s-1","version":1})"));
    auto second = call(registry, "git.historyGraph.next", params("s-1", {{"offset", 100}, {"limit", 500}}));
    // 137 commits less the 100 already read. The page is shorter than its limit, so it is marked
    // complete at once.
    EXPECT_EQ((*second)["page"]["commits"].size(), 37u);
    EXPECT_EQ((*second)["page"]["complete"], true);
    const std::string head = (*first)["page"]["commits"][0]["id"];
    auto files = call(registry, "git.historyGraph.files", params("s-1", {{"commitId", head}}));
    EXPECT_TRUE(files) << files.error();
    EXPECT_EQ((*files)["page"]["totalFiles"], 1);
    auto blob = call(registry, "git.historyGraph.blob", params("s-1", {{"commitId", head}, {"index", 0}}));
    EXPECT_TRUE(blob) << blob.error();
    // The newest commit comes first, and the last one imported wrote the number 136.
    EXPECT_EQ((*blob)["pair"]["modified"]["text"], "136\n");
    auto closed = call(registry, "git.historyGraph.close", params("s-1"));
    EXPECT_EQ((*closed).dump(), R"({"dto":"GitHistoryClosed","sessionId":"s-1","version":1})");
    // An explicit close removes the session, so its ID is simply unknown afterwards.
    auto after = call(registry, "git.historyGraph.next", params("s-1", {{"offset", 137}}));
    EXPECT_EQ(after.error(), "History session missing or expired");
  }
}

TEST_F(HistorySessionTest, AWrongOffsetClosesTheSession) {
  HistorySessionRegistry registry;
  {
    call(registry, "git.historyGraph.open", params("s"));
    call(registry, "git.historyGraph.next", params("s", {{"offset", 0}}));
    // The first page took 100 commits, so only offset 100 would be accepted. The mismatch costs
    // the caller the whole session, not just this request.
    auto wrong = call(registry, "git.historyGraph.next", params("s", {{"offset", 37}}));
    EXPECT_EQ(wrong.error(), "History page offset mismatch");
    auto closed = call(registry, "git.historyGraph.next", params("s", {{"offset", 100}}));
    // The right offset comes too late. The reply says closed, not missing, so the registry still
    // knows the ID.
    EXPECT_EQ(closed.error(), "History session closed");
    // A limit of 101 makes the request itself invalid, so the reply says nothing about the closed
    // session.
    auto bad_files = call(registry, "git.historyGraph.files", params("s", {{"commitId", "x"}, {"limit", 101}}));
    EXPECT_EQ(bad_files.error(), "Invalid history files request");
  }
}

TEST_F(HistorySessionTest, OwnersCapacityAndReopening) {
  HistorySessionRegistry registry;
  {
    for (int i = 0; i < 4; ++i) {
      auto opened = call(registry, "git.historyGraph.open", params("s" + std::to_string(i)));
      EXPECT_TRUE(opened) << opened.error();
    }
    auto fifth = call(registry, "git.historyGraph.open", params("s4"));
    // Four sessions fill the registry.
    EXPECT_EQ(fifth.error(), "History capacity reached");
    auto stranger = owner;
    // A different project generation is enough to make another owner, although the ID and the
    // other fields match. Such an owner can neither read nor close the session.
    stranger.project_generation = 8;
    auto foreign = call(registry, "git.historyGraph.next", params("s0", {{"offset", 0}}), stranger);
    EXPECT_EQ(foreign.error(), "History owner mismatch");
    auto foreign_close = call(registry, "git.historyGraph.close", params("s0"), stranger);
    EXPECT_EQ(foreign_close.error(), "History owner mismatch");
    // Closing an unknown ID succeeds, so a client may close twice without an error.
    auto unknown = call(registry, "git.historyGraph.close", params("nobody"));
    EXPECT_TRUE(unknown);
    auto again = call(registry, "git.historyGraph.open", params("s0"));
    // The ID s0 is still in use, but the full registry is reported first.
    EXPECT_EQ(again.error(), "History capacity reached");
    call(registry, "git.historyGraph.close", params("s0"));
    // The permit comes back once that worker has ended.
    HistoryReply reopened = std::unexpected(std::string("not yet"));
    // Tries for about four seconds, 200 times with 20 ms between them, because the close returns
    // before the place is free again.
    for (int attempt = 0; attempt < 200 && !reopened; ++attempt) {
      reopened = call(registry, "git.historyGraph.open", params("s0"));
      if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(reopened) << reopened.error();
    auto relative = owner;
    relative.workspace_root = "repo";
    call(registry, "git.historyGraph.close", params("s1"));
    auto refused = call(registry, "git.historyGraph.open", params("r"), relative);
    EXPECT_EQ(refused.error(), "History requires an absolute workspace root");
  }
}

// A worker's pipe that ends takes its sessions with it: a new worker can open them all again,
// and the old sessions are gone; another pipe's session is left alone.
TEST_F(HistorySessionTest, SessionsEndWithTheirPipe) {
  HistorySessionRegistry registry;
  auto first = owner;
  first.pipe = "shell-1";
  auto other = owner;
  other.pipe = "shell-2";
  for (int i = 0; i < 3; ++i) {
    auto opened = call(registry, "git.historyGraph.open", params("s" + std::to_string(i)), first);
    ASSERT_TRUE(opened) << opened.error();
  }
  auto kept = call(registry, "git.historyGraph.open", params("kept"), other);
  ASSERT_TRUE(kept) << kept.error();
  // Three sessions of shell-1 and one of shell-2 fill the registry, so the reopening below works
  // only if all three places come back.
  registry.end_pipe_sessions("shell-1");
  auto gone = call(registry, "git.historyGraph.next", params("s0", {{"offset", 0}}), first);
  EXPECT_EQ(gone.error(), "History session missing or expired");
  auto next = owner;
  // Reuses the IDs s0 to s2 under a new pipe, which also shows that nothing of the old owner is
  // left on them.
  next.pipe = "shell-3";
  for (int i = 0; i < 3; ++i) {
    // The permits come back once the old workers have ended.
    HistoryReply reopened = std::unexpected(std::string("not yet"));
    for (int attempt = 0; attempt < 200 && !reopened; ++attempt) {
      reopened = call(registry, "git.historyGraph.open", params("s" + std::to_string(i)), next);
      if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(reopened) << reopened.error();
  }
  // The session of the other pipe still stands at offset 0 and reads on normally.
  auto still = call(registry, "git.historyGraph.next", params("kept", {{"offset", 0}, {"limit", 5}}), other);
  EXPECT_TRUE(still) << still.error();
}

TEST_F(HistorySessionTest, ARequestWhileOneIsInFlightIsRefused) {
  // Guards the two flags below. These locals are declared before the registry, whose watcher
  // callback refers to them, so they outlive it.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool release = false;
  bool entered = false;
  // A watcher factory that holds the open in flight until the test lets go. It has to run off the
  // runtime thread, or the requests made meanwhile would never be answered.
  HistorySessionRegistry registry([&](const HistoryRefLocation& where, HistoryChangeSink) -> std::expected<HistoryRefWatch, std::string> {
    EXPECT_EQ(where.head_branch, "refs/heads/main");
    std::unique_lock lock(gate_mutex);
    entered = true;
    gate.notify_all();
    // Waiting gives up the mutex, so the test thread can take it to look at entered and later to
    // set release.
    gate.wait(lock, [&] { return release; });
    // The watch only has to hold something, so a shared integer will do.
    return HistoryRefWatch(std::make_shared<int>(0));
  });
  {
    // Uses start, not call, since waiting for this reply here would hang: the open can't finish
    // before release is set.
    auto first = start(registry, "git.historyGraph.open", params("busy"));
    {
      std::unique_lock lock(gate_mutex);
      // Makes sure the open has got as far as the watcher before the competing requests are sent.
      gate.wait(lock, [&] { return entered; });
    }
    auto pending = call(registry, "git.historyGraph.next", params("busy", {{"offset", 0}}));
    EXPECT_EQ(pending.error(), "History request already pending");
    auto duplicate = call(registry, "git.historyGraph.open", params("busy"));
    // Here there is room for more sessions, so the repeated ID is what gets reported.
    EXPECT_EQ(duplicate.error(), "History session already exists");
    {
      std::lock_guard lock(gate_mutex);
      release = true;
      gate.notify_all();
    }
    auto opened = first.get();
    EXPECT_TRUE(opened) << opened.error();
    // The refused requests did no harm: the session opens and its first page still starts at 0.
    auto next = call(registry, "git.historyGraph.next", params("busy", {{"offset", 0}, {"limit", 1}}));
    EXPECT_TRUE(next);
  }
}

TEST_F(HistorySessionTest, AWatcherThatCannotStartFailsTheOpen) {
  HistorySessionRegistry registry([](const HistoryRefLocation&, HistoryChangeSink) -> std::expected<HistoryRefWatch, std::string> {
    // The factory's own message is carried into the reply to the open.
    return std::unexpected(std::string("no inotify"));
  });
  {
    auto opened = call(registry, "git.historyGraph.open", params("w"));
    EXPECT_EQ(opened.error(), "History watcher unavailable: no inotify");
    auto missing = owner;
    missing.workspace_root = (dir / "nothing-here").string();
    auto failed = call(registry, "git.historyGraph.open", params("m"), missing);
    // Only the failure is checked, not its text.
    EXPECT_FALSE(failed);
  }
}

TEST_F(HistorySessionTest, AnIdleSessionExpires) {
  // An empty factory argument and an idle limit of 300 ms, short enough for the test to wait out.
  HistorySessionRegistry registry({}, std::chrono::milliseconds(300));
  {
    auto opened = call(registry, "git.historyGraph.open", params("idle"));
    EXPECT_TRUE(opened);
    {
      std::unique_lock lock(mutex);
      // Returns as soon as a notice is there, even one that came before the wait began. The 20
      // seconds only bound a failing run.
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return !notices.empty(); });
      EXPECT_EQ(notices, std::vector<std::string>{"History session expired"});
    }
    HistoryReply closed = std::unexpected(std::string());
    // The notice may arrive before requests see the session as closed, so this asks up to 200
    // times, 10 ms apart.
    for (int i = 0; i < 200; ++i) {
      closed = call(registry, "git.historyGraph.next", params("idle", {{"offset", 0}}));
      if (!closed && closed.error() == "History session closed") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(closed.error(), "History session closed");
    // An expired session doesn't block its ID, which can be opened again without a close.
    auto reopened = call(registry, "git.historyGraph.open", params("idle"));
    EXPECT_TRUE(reopened) << reopened.error();
  }
}

}  // namespace
}  // namespace zov::server::history
