// What the runtime holds for a shell once it has finished: descriptors, buffers and subscriptions.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support.hpp"
#include "velmor/output.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;
using test::sh;
using test::TempDir;

using Spawner = Result<NativeShellRecord> (*)(const NativeManager&, NativeSpawnRequest, SpawnExtras);

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

bool released(const NativeManager& manager, const std::string& id) {
  auto table = manager.shells->lock(kManagerLockPoisoned);
  return table && (*table)->shells.at(id).released;
}

TEST(Release, FinishedShellsHoldNoDescriptors) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // One shell of each kind first, so whatever a first spawn opens for good is in the baseline.
  std::vector<std::string> ids;
  const std::vector<Spawner> spawners = {spawn_pty_shell, spawn_pipe_shell, spawn_proc_shell};
  for (auto spawn : spawners) {
    auto shell = spawn(manager, sh("echo hi"), {});
    ASSERT_TRUE(shell) << shell.error().report();
    ids.push_back(shell->id);
  }
  ASSERT_TRUE(test::wait_until([&] { return std::ranges::all_of(ids, [&](auto& id) { return released(manager, id); }); }));
  const std::size_t baseline = open_descriptors();

  // Half end by themselves, half are terminated while they run.
  std::vector<NativeShellRecord> ending, terminated;
  for (int round = 0; round < 10; ++round) {
    for (auto spawn : spawners) {
      auto shell = spawn(manager, sh("echo hi"), {});
      auto sleeper = spawn(manager, sh("echo hi; sleep 30 & sleep 30"), {});
      ASSERT_TRUE(shell && sleeper);
      ending.push_back(*shell);
      terminated.push_back(*sleeper);
    }
  }
  EXPECT_GT(open_descriptors(), baseline);
  for (const auto& shell : terminated) ASSERT_TRUE(terminate_shell(manager, shell.id));
  ASSERT_TRUE(test::wait_until([&] {
    return std::ranges::all_of(ending, [&](auto& shell) { return released(manager, shell.id); }) &&
           std::ranges::all_of(terminated, [&](auto& shell) { return released(manager, shell.id); });
  }));
  // The runtime's pruning, run as each shell is released, opens folders for a moment (the baseline
  // may have caught one of them).
  EXPECT_TRUE(test::wait_until([&] { return open_descriptors() <= baseline; }))
      << open_descriptors() << " descriptors open, " << baseline << " before";
  // Nobody read the output: the runtime drained it into the logs before closing them.
  for (const auto& shell : ending) EXPECT_EQ(test::read_text(shell.stdout_log), "hi\n") << shell.backend;
  auto table = manager.shells->lock(kManagerLockPoisoned);
  ASSERT_TRUE(table);
  for (const auto& shell : terminated) {
    const auto& entry = (*table)->shells.at(shell.id);
    EXPECT_FALSE(entry.stdin_writer || entry.live_output || entry.resize_handle) << shell.backend;
  }
}

TEST(Release, TheReaderGetsTheOutputOfAnExitedShellUntilItStopsReading) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  for (auto spawn : {spawn_pipe_shell, spawn_pty_shell}) {
    auto shell = spawn(manager, sh("printf last-words"), {});
    ASSERT_TRUE(shell);
    test::wait_exited(manager, shell->id);
    // The app-worker pipe bridge reads a worker's last frames after it exited.
    EXPECT_EQ(test::drain_live_output(manager, shell->id), "last-words");
    ASSERT_TRUE(test::wait_until([&] { return released(manager, shell->id); }));
    auto after = read_shell_output(manager, shell->id, 0, 0);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
    EXPECT_EQ(test::read_text(shell->stdout_log), "last-words");
    auto state = get_pipe_shell_state(manager, shell->id);
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->status, VelmorNativeShellStatus::exited);
    EXPECT_FALSE((*state)->stdin_open);
    auto input = write_shell_input(manager, shell->id, "x");
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().message(), "native shell " + shell->id + " does not expose stdin");
  }
}

TEST(Release, ADescendantHoldingTheOutputKeepsItOpenUntilItEnds) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  const auto go = tmp.path() / "go";
  auto shell = spawn_pipe_shell(
      manager, sh("(while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; echo late) & echo early"), {});
  ASSERT_TRUE(shell);
  auto subscription = subscribe_shell_output(manager, shell->id, OutputStream::stdout_stream, 16);
  ASSERT_TRUE(subscription && *subscription);
  test::wait_exited(manager, shell->id);
  // Nobody reads: after its grace the runtime drains the stream itself, but cannot close it yet.
  ASSERT_TRUE(test::wait_until([&] { return test::read_text(shell->stdout_log) == "early\n"; }));
  EXPECT_FALSE(released(manager, shell->id));
  std::ofstream(go).put('x');
  ASSERT_TRUE(test::wait_until([&] { return released(manager, shell->id); }));
  EXPECT_EQ(test::read_text(shell->stdout_log), "early\nlate\n");
  // The subscriber gets every chunk, then learns that the stream is over.
  std::string seen;
  while (auto chunk = select_subscription_output(**subscription)) seen += chunk->data;
  EXPECT_EQ(seen, "early\nlate\n");
  EXPECT_EQ(manager.subscriber_count->load(), 0u);
  auto late = subscribe_shell_output(manager, shell->id, OutputStream::stderr_stream, 16);
  ASSERT_TRUE(late && *late);
  EXPECT_FALSE(select_subscription_output(**late));
  EXPECT_EQ(manager.subscriber_count->load(), 0u);
}

}  // namespace
}  // namespace zov::velmor
