/*
 * Runs real git commands in a temporary repository and checks which of them make the history
 * watcher call back. The callback arrives on the watcher's own thread, so the reports are
 * collected under a mutex and tests wait on a condition variable. A watcher reports once, so cases
 * that expect a report each start a new one, always before making the change. Silence can only be
 * shown by waiting a few hundred milliseconds, while an expected report gets up to five seconds.
 */
#include "framework_services/changes/history_watcher.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "git_cli_changes.hpp"
#include "temp_tree.hpp"

namespace zov::server::changes {
namespace {

using namespace std::chrono_literals;

// The callback keeps a pointer to this object, so it must outlive the watcher. Tests declare it
// first, so the watcher is destroyed before it.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HistoryMessage> messages;
  std::string thread_name;
  HistoryChangeCallback callback() {
    return [this](const HistoryMessage& message) {
      char name[32] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::lock_guard lock(mutex);
      thread_name = name;
      messages.push_back(message);
      changed.notify_all();
    };
  }
  // Also returns true at once if a message came in before the call, so a fast report isn't missed.
  // False means the limit passed with nothing received.
  bool wait(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return !messages.empty(); });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return messages.size();
  }
};

class Watching : public ::testing::Test {
 protected:
  // One commit gives HEAD and the branch something to point at, which the tag, branch and checkout
  // commands need.
  Watching() {
    git({"init", "-q"});
    repo_.file("a.txt", "a\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "one"});
  }
  std::string git(std::vector<std::string> args, const std::string& dir = {}) {
    return zov::testing::git(home_.root(), dir.empty() ? repo_.root() : dir, args);
  }
  // On failure the test is marked as failed and a null pointer comes back; the calling test keeps
  // running.
  std::unique_ptr<HistoryWatcher> watch(Reports& reports, const std::string& dir = {}) {
    auto watcher = watch_history_refs(testing::history_repository(home_.root(), dir.empty() ? repo_.root() : dir), reports.callback());
    EXPECT_TRUE(watcher) << (watcher ? "" : watcher.error());
    return watcher ? std::move(*watcher) : nullptr;
  }
  // A change that must report, on a fresh watcher each time.
  void expect_report(const std::function<void()>& change, const char* name) {
    Reports reports;
    auto watcher = watch(reports);
    change();
    EXPECT_TRUE(reports.wait()) << name;
    // Declared after the watcher, the lock is released before the watcher is destroyed, so a
    // callback waiting for the mutex can't hold up the shutdown.
    std::lock_guard lock(reports.mutex);
    if (!reports.messages.empty()) {
      EXPECT_FALSE(reports.messages[0].failure) << name;
      // Linux keeps at most 15 characters of a thread name, and this one uses all of them.
      EXPECT_EQ(reports.thread_name, "history-ref-eve");
    }
  }
  void expect_silence(const std::function<void()>& change, const char* name) {
    Reports reports;
    auto watcher = watch(reports);
    change();
    EXPECT_FALSE(reports.wait(400ms)) << name;
  }
  zov::testing::TempTree home_, repo_;
};

TEST_F(Watching, ReferenceChangesReport) {
  expect_report([&] {
    repo_.file("a.txt", "b\n");
    git({"commit", "-q", "-am", "two"});
  }, "commit");
  expect_report([&] { git({"tag", "v1"}); }, "tag");
  expect_report([&] { git({"tag", "-d", "v1"}); }, "tag deleted");
  expect_report([&] { git({"checkout", "-q", "-b", "other"}); }, "checkout");
  expect_report([&] { git({"pack-refs", "--all"}); }, "pack-refs");
  zov::testing::TempTree remote;
  git({"init", "-q", "--bare", remote.root()});
  // Pushing to a path, before any remote is configured, leaves no remote-tracking reference
  // behind. The fetch then has one to create under refs/remotes/origin. Adding the remote writes
  // to config, itself a relevant file, so it is done before the watcher starts.
  git({"push", "-q", remote.root(), "HEAD:refs/heads/shared"});
  git({"remote", "add", "origin", remote.root()});
  expect_report([&] { git({"fetch", "-q", "origin"}); }, "fetch");
}

TEST_F(Watching, LockFilesAloneAreSilentTheirRenameReports) {
  // The substr cuts off the newline that git prints after the branch name.
  const std::string branch = git({"symbolic-ref", "--short", "HEAD"}).substr(0, git({"symbolic-ref", "--short", "HEAD"}).size() - 1);
  const std::string heads = repo_.path(".git/refs/heads/");
  Reports reports;
  auto watcher = watch(reports);
  // Git writes a new reference value to a .lock file and renames it into place, and this does the
  // same by hand. The copy holds the same hash as the branch, so the report comes from the rename
  // itself and not from a changed value.
  std::filesystem::copy_file(heads + branch, heads + branch + ".lock");
  EXPECT_FALSE(reports.wait(400ms));
  std::filesystem::rename(heads + branch + ".lock", heads + branch);
  EXPECT_TRUE(reports.wait());
}

TEST_F(Watching, NotesObjectsIndexAndTheWorkTreeAreSilent) {
  // Notes live in refs/notes/commits, a reference that is deliberately not relevant.
  expect_silence([&] { git({"notes", "add", "-m", "n"}); }, "notes");
  expect_silence([&] {
    repo_.file("new.txt", "x\n");
    git({"add", "new.txt"});  // objects and the index
  }, "index");
  expect_silence([&] { repo_.file("work.txt", "w\n"); }, "work tree");
}

TEST_F(Watching, OneReportPerWatcherAndNoneAfterDrop) {
  Reports reports;
  auto watcher = watch(reports);
  git({"tag", "t1"});
  ASSERT_TRUE(reports.wait());
  // The watcher has already reported, so a second tag must add nothing, and the count stays at 1
  // even though the watcher is still alive.
  git({"tag", "t2"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reports.count(), 1u);
  Reports dropped;
  auto second = watch(dropped);
  // Once the watcher has been destroyed, its callback must not run again.
  second.reset();
  git({"tag", "t3"});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dropped.count(), 0u);
}

// A linked work tree has its own git directory for HEAD but shares the branches in the main
// repository's common directory. The two blocks change one of each, so both directories must be
// watched.
TEST_F(Watching, LinkedWorkTree) {
  zov::testing::TempTree place;
  const std::string linked = place.path("linked");
  git({"worktree", "add", "-q", "-b", "side", linked});
  {
    // A HEAD change of the linked work tree (its own git directory).
    Reports reports;
    auto watcher = watch(reports, linked);
    git({"checkout", "-q", "--detach"}, linked);
    EXPECT_TRUE(reports.wait());
  }
  {
    // A branch moved in the main repository (the common directory).
    Reports reports;
    auto watcher = watch(reports, linked);
    git({"branch", "moved"});
    EXPECT_TRUE(reports.wait());
  }
}

TEST_F(Watching, TooManyDirectoriesRefuseToStart) {
  // The empty directories take the count past the watcher's limit. It must then refuse with an
  // error instead of watching only some of them.
  for (int i = 0; i < 4100; ++i) std::filesystem::create_directories(repo_.path(".git/refs/heads/d" + std::to_string(i)));
  Reports reports;
  auto watcher = watch_history_refs(testing::history_repository(home_.root(), repo_.root()), reports.callback());
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error(), "History watcher directory limit");
}

// "/g" stands for the git directory and "/c" for the common one; HEAD and branches count in both.
// The .lock ending rules out a path that would otherwise match, and logs/HEAD shows that the file
// name alone isn't enough.
TEST(HistoryRefs, Relevance) {
  struct Case {
    const char* path;
    bool relevant;
  };
  const Case cases[] = {
      {"/g", true},           {"/g/HEAD", true},          {"/g/refs", true},          {"/g/config", true},
      {"/g/shallow", true},   {"/g/packed-refs", true},   {"/g/config.worktree", true}, {"/g/index", false},
      {"/g/objects/ab", false}, {"/g/refs/heads/main", true}, {"/g/refs/tags/v1", true}, {"/g/refs/remotes/o/m", true},
      {"/g/refs/notes/commits", false}, {"/g/refs/heads/main.lock", false}, {"/g/logs/HEAD", false},
      {"/c/refs/heads/x", true}, {"/c/HEAD", true},        {"/elsewhere/HEAD", false},
  };
  for (const auto& c : cases) EXPECT_EQ(history_ref_is_relevant(c.path, "/g", "/c"), c.relevant) << c.path;
}

}  // namespace
}  // namespace zov::server::changes
