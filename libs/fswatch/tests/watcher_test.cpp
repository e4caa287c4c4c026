/*
 * Exercises the watcher against real directories and the kernel's own event queue. Events arrive
 * on the watcher's thread, so the tests wait for them through Inbox, whose handler stores them
 * under a mutex. Absence is checked after waiting for a later event, or after a short sleep once
 * the watcher is gone. In each test the inbox is declared before the watcher, so the thread that
 * calls into it has ended before it is destroyed.
 */
#include "zov/fswatch/watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "temp_tree.hpp"

namespace zov::fswatch {
namespace {

using namespace std::chrono_literals;

// Collects what the watcher thread hands over, and lets the test wait for it.
class Inbox {
 public:
  Handler handler() {
    return [this](const std::expected<Event, std::string>& event) {
      std::unique_lock lock(mutex_);
      // Waiting on the gate lets go of the mutex, so the test can still call release() while the
      // event thread is parked here.
      gate_.wait(lock, [&] { return open_; });
      // Read failures are not stored; they only wake the waiters.
      if (event) events_.push_back(*event);
      changed_.notify_all();
    };
  }
  // Waits until an event satisfies `want`; false after a few seconds.
  template <class Want>
  bool wait_for(Want want) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] {
      // Looks through everything received so far, so an event that came before the call counts
      // too. The predicate runs with the mutex held and must not call back into the inbox.
      for (const auto& e : events_) {
        if (want(e)) return true;
      }
      return false;
    });
  }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // A release() must follow before the watcher is destroyed, since its destructor joins a thread
  // that may be blocked in the handler.
  void hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    gate_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_, gate_;
  std::vector<Event> events_;
  bool open_ = true;
};

bool is(const Event& e, Event::Kind kind, const std::string& path) {
  return e.kind == kind && e.paths == std::vector<std::string>{path};
}

TEST(Watcher, ReportsChangesOfWatchedEntriesOnly) {
  zov::testing::TempTree tree;
  tree.dir("watched");
  tree.dir("other");
  tree.file("watched/existing", "x");
  Inbox inbox;
  auto watcher = Watcher::start(inbox.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(tree.path("watched")));
  tree.file("other/not_seen", "x");
  // Reading is an access: nothing to report.
  (void)tree.read("watched/existing");
  tree.file("watched/new", "x");
  EXPECT_TRUE(inbox.wait_for([&](const Event& e) { return is(e, Event::Kind::create, tree.path("watched/new")); }));
  std::ofstream(tree.path("watched/existing"), std::ios::app) << "more";
  EXPECT_TRUE(inbox.wait_for([&](const Event& e) { return is(e, Event::Kind::modify, tree.path("watched/existing")); }));
  std::filesystem::rename(tree.path("watched/new"), tree.path("watched/renamed"));
  EXPECT_TRUE(inbox.wait_for([&](const Event& e) { return is(e, Event::Kind::rename, tree.path("watched/renamed")); }));
  std::filesystem::remove(tree.path("watched/renamed"));
  EXPECT_TRUE(inbox.wait_for([&](const Event& e) { return is(e, Event::Kind::remove, tree.path("watched/renamed")); }));
  // The file in the other directory was created before the changes awaited above, so an event for
  // it would already be in the inbox by now.
  for (const auto& e : inbox.events()) {
    EXPECT_FALSE(e.paths.front().starts_with(tree.path("other")));
    EXPECT_FALSE(e.rescan);
  }
}

TEST(Watcher, RenamesTellTheirSideAndEntriesWhetherTheyAreDirectories) {
  zov::testing::TempTree tree;
  tree.dir("a");
  tree.dir("b");
  tree.dir("a/moved");
  tree.file("a/file", "x");
  Inbox inbox;
  auto watcher = Watcher::start(inbox.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(tree.path("a")));
  ASSERT_TRUE((*watcher)->watch(tree.path("b")));
  ASSERT_TRUE((*watcher)->watch(tree.path("a/moved")));
  std::filesystem::rename(tree.path("a/moved"), tree.path("b/moved"));
  std::filesystem::rename(tree.path("a/file"), tree.path("b/file"));
  // The side is part of the match because the moved directory is itself watched: its own move is
  // also reported as a rename, with side none.
  const auto side_of = [&](const std::string& path, Event::Side side, bool directory) {
    return inbox.wait_for([&](const Event& e) {
      return is(e, Event::Kind::rename, tree.path(path)) && e.side == side && e.directory == directory;
    });
  };
  EXPECT_TRUE(side_of("a/moved", Event::Side::from, true));
  EXPECT_TRUE(side_of("b/moved", Event::Side::to, true));
  EXPECT_TRUE(side_of("a/file", Event::Side::from, false));
  EXPECT_TRUE(side_of("b/file", Event::Side::to, false));
  // The moved directory keeps its watch (inotify's descriptor follows it); watching it again under
  // its new path names its entries by that path.
  ASSERT_TRUE((*watcher)->watch(tree.path("b/moved")));
  tree.file("b/moved/inside", "x");
  EXPECT_TRUE(inbox.wait_for([&](const Event& e) { return is(e, Event::Kind::create, tree.path("b/moved/inside")); }));
  // Unwatched, the whole subtree is silent.
  (*watcher)->unwatch(tree.path("b"));
  tree.file("b/moved/later", "x");
  tree.file("b/later", "x");
  // One queue delivers in order, so once this marker arrives, an event for the two files above
  // would have arrived too.
  tree.file("a/marker", "x");
  EXPECT_TRUE(inbox.wait_for([&](const Event& e) { return is(e, Event::Kind::create, tree.path("a/marker")); }));
  for (const auto& e : inbox.events()) {
    EXPECT_NE(e.paths.front(), tree.path("b/moved/later"));
    EXPECT_NE(e.paths.front(), tree.path("b/later"));
  }
}

TEST(Watcher, OverflowAsksForARescan) {
  zov::testing::TempTree tree;
  Inbox inbox;
  auto watcher = Watcher::start(inbox.handler());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(tree.root()));
  inbox.hold();  // the event thread blocks in the handler while the kernel queue fills
  tree.file("first", "");
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  int max_queued = 16384;
  limit >> max_queued;
  // Creating and unlinking alternate, so the kernel cannot merge identical neighbouring events.
  // With a limit of 16384 the loop makes 16484 rounds and at least 32968 events, well past the
  // queue even after the thread has taken one buffer of them.
  for (int i = 0; i < max_queued + 100; ++i) {
    const int fd = ::open(tree.path("f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ::close(fd);
    ::unlink(tree.path("f").c_str());
  }
  inbox.release();
  EXPECT_TRUE(inbox.wait_for([](const Event& e) { return e.rescan; }));
}

TEST(Watcher, DroppingEndsTheThreadAndMissingDirectoriesFail) {
  zov::testing::TempTree tree;
  Inbox inbox;
  auto watcher = Watcher::start(inbox.handler());
  ASSERT_TRUE(watcher);
  auto missing = (*watcher)->watch(tree.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
  ASSERT_TRUE((*watcher)->watch(tree.root()));
  // The arrow reaches the unique_ptr inside the result, so this destroys the Watcher itself.
  watcher->reset();  // returns once the thread has ended
  tree.file("after", "");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(inbox.events().empty());
}

}  // namespace
}  // namespace zov::fswatch
