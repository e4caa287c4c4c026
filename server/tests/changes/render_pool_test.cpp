/*
 * Drives a ChangesRenderPool through submit, collect, drain and finish, with a render step the
 * tests hold back and a sink that records what comes out. Each test first fills an optional slot
 * through ensure_changes_render_pool, then submits changes and reads the order of the events or
 * the error that comes back. Workers block inside the render step until a path is opened, so a
 * test decides which result is ready first. The render functions and sinks point back into local
 * objects, which therefore have to outlive the pool.
 */
#include "framework_services/changes/render_pool.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace zov::server::changes {
namespace {

// A render step whose results come when the test lets each change through.
class Gates {
 public:
  // The function captures this, so the Gates object must stay alive until the workers are done;
  // each test declares it before the slot, and locals are destroyed in reverse order.
  RenderFunction render() {
    return [this](const ChangedFile& change) -> SearchResult<Json> {
      std::unique_lock lock(mutex_);
      // Paths are never taken out of open_, so a path opened before its render starts passes
      // without waiting.
      opened_.wait(lock, [&] { return open_.contains(change.path); });
      // The change code doubles as a switch: "fail" returns an error, "throw" raises an exception,
      // and other codes succeed.
      if (change.code == "fail") return std::unexpected(SearchError::failed("render of " + change.path + " failed"));
      if (change.code == "throw") throw std::runtime_error("boom");
      return Json{{"rel", change.path}};
    };
  }
  void open(const std::string& path) {
    std::lock_guard lock(mutex_);
    open_.insert(path);
    // Workers may wait for different paths on the one condition variable, so all are woken and
    // each checks its own.
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  std::set<std::string> open_;
};

struct Sent {
  std::vector<std::string> rels;
  // When false, the sink answers false and records nothing, as a reader that has gone away would.
  bool accept = true;
  ChangeEventSink sink() {
    return [this](Json event) {
      if (!accept) return false;
      rels.push_back(event["change"]["rel"]);
      return true;
    };
  }
};

TEST(RenderPool, ResultsLeaveInSubmissionOrder) {
  Gates gates;
  std::optional<ChangesRenderPool> slot;
  ASSERT_TRUE(ensure_changes_render_pool(slot, 3, gates.render(), nullptr));
  Sent sent;
  for (const char* p : {"c0", "c1", "c2"}) ASSERT_TRUE(slot->submit({p, "M", {}}));
  gates.open("c2");
  // Gives c2 time to finish, so the check below meets a result that is ready but not yet due.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(slot->collect(sent.sink()));
  EXPECT_TRUE(sent.rels.empty());  // 2 waits for 0 and 1
  gates.open("c0");
  gates.open("c1");
  ASSERT_TRUE(slot->finish(sent.sink()));
  EXPECT_EQ(sent.rels, (std::vector<std::string>{"c0", "c1", "c2"}));
}

TEST(RenderPool, ZeroThreadsMeansOneWorker) {
  Gates gates;
  std::optional<ChangesRenderPool> slot;
  ASSERT_TRUE(ensure_changes_render_pool(slot, 0, gates.render(), nullptr));
  EXPECT_EQ(slot->workers(), 1u);
  Sent sent;
  EXPECT_TRUE(slot->drain(sent.sink()));  // nothing pending: returns at once
}

TEST(RenderPool, AnErrorFailsWhenItsTurnComes) {
  Gates gates;
  for (const char* p : {"c0", "c1", "c2"}) gates.open(p);
  std::optional<ChangesRenderPool> slot;
  ASSERT_TRUE(ensure_changes_render_pool(slot, 2, gates.render(), nullptr));
  Sent sent;
  ASSERT_TRUE(slot->submit({"c0", "M", {}}));
  ASSERT_TRUE(slot->submit({"c1", "fail", {}}));
  ASSERT_TRUE(slot->submit({"c2", "M", {}}));
  // c0 goes out, then the error of c1 ends the drain, so c2 never reaches the sink even if it has
  // rendered.
  const auto drained = slot->drain(sent.sink());
  EXPECT_EQ(drained.error(), SearchError::failed("render of c1 failed"));
  EXPECT_EQ(sent.rels, std::vector<std::string>{"c0"});
}

TEST(RenderPool, AThrowingRenderFailsItsChangeAndTheWorkerLivesOn) {
  Gates gates;
  for (const char* p : {"c0", "c1"}) gates.open(p);
  std::optional<ChangesRenderPool> slot;
  ASSERT_TRUE(ensure_changes_render_pool(slot, 1, gates.render(), nullptr));
  Sent sent;
  ASSERT_TRUE(slot->submit({"c0", "throw", {}}));
  ASSERT_TRUE(slot->submit({"c1", "M", {}}));
  EXPECT_EQ(slot->drain(sent.sink()).error(), SearchError::failed("changes render worker panicked"));
}

TEST(RenderPool, CancelledJobsAreNotRendered) {
  Gates gates;
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  std::optional<ChangesRenderPool> slot;
  ASSERT_TRUE(ensure_changes_render_pool(slot, 2, gates.render(), cancelled));
  Sent sent;
  // This gate stays shut, so a worker that called the render step would hang; the test ends only
  // because cancellation is checked first.
  ASSERT_TRUE(slot->submit({"never-opened", "M", {}}));
  EXPECT_EQ(slot->drain(sent.sink()).error(), SearchError::cancelled());
}

TEST(RenderPool, AReaderGoneStopsThePool) {
  Gates gates;
  gates.open("c0");
  std::optional<ChangesRenderPool> slot;
  ASSERT_TRUE(ensure_changes_render_pool(slot, 2, gates.render(), nullptr));
  Sent sent;
  sent.accept = false;
  ASSERT_TRUE(slot->submit({"c0", "M", {}}));
  EXPECT_EQ(slot->drain(sent.sink()).error(), SearchError::cancelled());
  // Dropping the pool with a job still held by a gate ends it once the gate opens.
  (void)slot->submit({"c1", "M", {}});
  // A worker waiting for c1 can leave the render step only through this call, so it has to come
  // before the reset.
  gates.open("c1");
  slot.reset();
}

}  // namespace
}  // namespace zov::server::changes
