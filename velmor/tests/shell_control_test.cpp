// PTY resize, shell removal and the worker's way of recording exits, with real processes.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support.hpp"
#include "velmor/shell_control.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;
using test::sh;
using test::take_events;
using test::TempDir;

// The worker's runtime has these five switches on; a default NativeManagerOptions stands for the
// server's. Tests that take one or both of them pin down where the two differ, so changing a flag
// here changes what they expect of removal and of recording exits.
constexpr NativeManagerOptions kWorker{.pty_session_leader = true,
                                       .pty_flush_before_delivery = true,
                                       .exit_event_under_lock = true,
                                       .skip_exit_without_record = true,
                                       .shell_removal = true};

// Reads a shell's live output until `text` shows up in it; everything read.
std::string read_until(const NativeManager& manager, const std::string& id, const std::string& text) {
  // The text may come split over several reads, so the chunks are joined before the search. The
  // wait's own result is dropped: on a timeout the caller gets whatever did arrive, and its
  // comparison shows it.
  std::string read;
  test::wait_until([&] {
    // A failed read and one with no data both count as nothing yet, and the wait goes on. Output
    // once read does not come again, which is why later calls in the same test can compare against
    // the new text alone.
    auto got = read_shell_output(manager, id, 0, 50000000);
    if (got && *got) read += **got;
    return read.find(text) != std::string::npos;
  });
  return read;
}

TEST(PtyResize, SetsRowsAndColumnsTheChildReads) {
  TempDir tmp;
  // Resizing must work the same with and without the worker's options, so each round spawns its
  // own shell under its own manager.
  for (const auto& options : {NativeManagerOptions{}, kWorker}) {
    auto manager = test::make_manager(tmp, options);
    // A new PTY has no size until the first resize.
    auto pty = spawn_pty_shell(manager, sh("stty size; while [ \"$(stty size)\" = '0 0' ]; do sleep 0.02; done; "
                                          "stty size"),
                               {});
    ASSERT_TRUE(pty) << pty.error().report();
    // The whole output is compared, not just searched. It also shows that the PTY leaves a plain
    // newline alone, where a terminal's default is to send a carriage return with it.
    EXPECT_EQ(read_until(manager, pty->id, "0 0\n"), "0 0\n");
    // Columns come first here, but stty prints rows first: 100 columns by 40 rows is read back as
    // "40 100".
    auto resized = resize_native_pty(manager, pty->id, 100, 40);
    ASSERT_TRUE(resized) << resized.error().report();
    EXPECT_TRUE(*resized);
    EXPECT_EQ(read_until(manager, pty->id, "40 100\n"), "40 100\n");
    // An exited PTY shell still in the table can still be resized.
    test::wait_exited(manager, pty->id);
    EXPECT_TRUE(*resize_native_pty(manager, pty->id, 80, 24));
  }
}

TEST(PtyResize, RefusalsAndUnknownShells) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto pipe = spawn_pipe_shell(manager, sh("exit 0"), {});
  auto proc = spawn_proc_shell(manager, sh("exit 0"), {});
  ASSERT_TRUE(pipe && proc);
  // Whether these short-lived shells have exited yet makes no difference: the refusal follows from
  // the backend, which has no terminal to resize.
  for (const auto& id : {pipe->id, proc->id}) {
    auto refused = resize_native_pty(manager, id, 80, 24);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "native shell " + id + " does not expose PTY resize");
  }
  // An id the manager does not know is no error but a successful false, so a caller can tell "no
  // such shell" from "a shell of the wrong kind".
  auto unknown = resize_native_pty(manager, "vlm_never_spawned", 80, 24);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  test::wait_exited(manager, pipe->id);
  test::wait_exited(manager, proc->id);
}

TEST(PtyResize, TheWorkersSessionLeaderGetsTheWindowSizeSignal) {
  TempDir tmp;
  auto manager = test::make_manager(tmp, kWorker);
  // The trap is set before "ready" is printed, so a resize made after that line cannot arrive too
  // early. A shell runs a trap once its foreground command ends, so the short sleeps keep the
  // delay small.
  auto pty = spawn_pty_shell(manager, sh("trap 'stty size; exit 7' WINCH; echo ready; while :; do sleep 0.05; done"), {});
  ASSERT_TRUE(pty);
  read_until(manager, pty->id, "ready\n");
  ASSERT_TRUE(*resize_native_pty(manager, pty->id, 132, 50));
  EXPECT_EQ(read_until(manager, pty->id, "50 132\n"), "50 132\n");
  // The loop never ends by itself and SIGWINCH is ignored by default, so exit code 7 can come only
  // from the trap.
  EXPECT_EQ(test::wait_exited(manager, pty->id).exit_code, 7);
}

TEST(ShellRemoval, OnlyExitedAndReapedShellsAreRemovedWithTheirFiles) {
  TempDir tmp;
  auto manager = test::make_manager(tmp, kWorker);
  // Subscribed before the spawn, or the Spawned event checked at the end would be missed.
  auto events = subscribe_manager_events(manager);
  auto shell = spawn_pipe_shell(manager, sh("echo out; echo err >&2; sleep 30"), {});
  ASSERT_TRUE(shell) << shell.error().report();
  auto subscription = subscribe_shell_output(manager, shell->id, OutputStream::stderr_stream, 8);
  auto second = subscribe_shell_output(manager, shell->id, OutputStream::stdout_stream, 8);
  ASSERT_TRUE(subscription && *subscription && second && *second);
  // Counted with both subscriptions open, so the removal must bring it down by exactly two.
  const auto subscribers = manager.subscriber_count->load();
  // The reset markers sit beside the logs, under the log's full name plus a suffix. The test
  // writes them and the metadata log itself, so that finding them gone later proves they were
  // deleted.
  const fs::path markers[] = {shell->stdout_log.string() + ".zez-reset", shell->stderr_log.string() + ".zez-reset"};
  for (const auto& path : markers) std::ofstream(path) << "marker";
  std::ofstream(*shell->io_metadata_log) << "{}\n";

  auto running = remove_native_shell(manager, shell->id);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message(), "refusing to remove running native shell " + shell->id);
  EXPECT_TRUE(fs::exists(shell->record_path));
  EXPECT_TRUE(fs::exists(shell->stdout_log));

  // Marked exited while its process still runs: not yet reaped.
  ASSERT_TRUE(mark_shell_exited(manager, *shell, -9));
  // An exited status in the record is not enough: the manager must also have reaped the process.
  // Otherwise the files could go while the child is still writing to them.
  auto unreaped = remove_native_shell(manager, shell->id);
  ASSERT_FALSE(unreaped);
  EXPECT_EQ(unreaped.error().message(), "refusing to remove unreaped native shell " + shell->id);

  ASSERT_EQ(::kill(static_cast<pid_t>(shell->pid), SIGKILL), 0);
  Result<bool> removed = false;
  // Reaping follows the kill at its own pace, so the "unreaped" refusal is expected for a while
  // and the removal is tried again until it returns true. The last error is kept for the failure
  // message.
  ASSERT_TRUE(test::wait_until([&] {
    removed = remove_native_shell(manager, shell->id);
    return removed && *removed;
  })) << (removed ? "" : removed.error().report());

  for (const auto& path : {shell->stdout_log, shell->stderr_log, markers[0], markers[1], *shell->io_metadata_log,
                           shell->record_path})
    EXPECT_FALSE(fs::exists(path)) << path;
  // Only the files go; the record's folder stays. Pruning finished shells differs here, as it
  // takes the folder too.
  EXPECT_TRUE(fs::is_directory(shell->record_path.parent_path()));
  EXPECT_FALSE(*get_shell_record(manager, shell->id));
  auto listed = list_shells(manager);
  ASSERT_TRUE(listed);
  for (const auto& other : *listed) EXPECT_NE(other.id, shell->id);
  EXPECT_TRUE(list_live_shells(manager)->empty());
  // Its subscribers see their channel close, after whatever they had queued.
  while (select_subscription_output(**subscription)) {
  }
  while (select_subscription_output(**second)) {
  }
  EXPECT_EQ(manager.subscriber_count->load(), subscribers - 2);
  // The shell has left the table, so a second removal reports false like an unknown id, not an
  // error.
  EXPECT_FALSE(*remove_native_shell(manager, shell->id));

  // Exited comes before Removed, which carries the record.
  const auto seen = take_events(events);
  // Both mark_shell_exited and the real end of the process may announce an exit, so the count has
  // only a lower bound and the checks look at the first event and the last two.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().kind, NativeShellEventKind::Spawned);
  EXPECT_EQ(seen[seen.size() - 2].kind, NativeShellEventKind::Exited);
  EXPECT_EQ(seen.back().kind, NativeShellEventKind::Removed);
  EXPECT_EQ(seen.back().shell_id, shell->id);
  EXPECT_EQ(seen.back().record.id, shell->id);
}

TEST(ShellRemoval, MissingFilesAreSkippedAndAFailedDeletionStopsTheRemoval) {
  TempDir tmp;
  auto manager = test::make_manager(tmp, kWorker);
  auto shell = spawn_proc_shell(manager, sh("exit 0"), {});
  ASSERT_TRUE(shell);
  test::wait_exited(manager, shell->id);
  // This log is simply missing, which must not stop the removal; the one that does is set up next.
  fs::remove(shell->stdout_log);
  // A folder where the stderr log was cannot be unlinked.
  fs::remove(shell->stderr_log);
  // The inner folder keeps the outer one from being empty, so even a call that deletes empty
  // folders fails on it.
  fs::create_directories(shell->stderr_log / "inside");
  auto events = subscribe_manager_events(manager);
  auto failed = remove_native_shell(manager, shell->id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "remove " + shell->stderr_log.string());
  EXPECT_FALSE(failed.error().causes().empty());
  // After the failure the shell is still in the table and its record on disk, and no Removed was
  // sent. That is what lets the same call be repeated once the obstacle is gone.
  EXPECT_EQ(list_live_shells(manager)->size(), 1u);
  EXPECT_TRUE(fs::exists(shell->record_path));
  EXPECT_TRUE(take_events(events).empty());

  fs::remove_all(shell->stderr_log);
  // The retry finds both logs missing, skips them and finishes the job.
  auto retried = remove_native_shell(manager, shell->id);
  ASSERT_TRUE(retried) << retried.error().report();
  EXPECT_TRUE(*retried);
  EXPECT_FALSE(fs::exists(shell->record_path));
}

TEST(ShellRemoval, RecordsOfOtherRunsAndTheServerRuntimeAreLeftAlone) {
  TempDir tmp;
  auto manager = test::make_manager(tmp, kWorker);
  auto shell = spawn_proc_shell(manager, sh("exit 0"), {});
  ASSERT_TRUE(shell);
  auto ended = test::wait_exited(manager, shell->id);
  // Only a record file: not this manager's shell.
  NativeShellRecord foreign = ended;
  foreign.id = "vlm_foreign";
  foreign.record_path = manager.config.metadata_dir / foreign.id / "meta.json";
  ASSERT_TRUE(write_shell_record(foreign, foreign.record_path));
  // The table decides which shells are the manager's, not the metadata folder: a valid record file
  // there gives false and is left in place.
  EXPECT_FALSE(*remove_native_shell(manager, foreign.id));
  EXPECT_TRUE(fs::exists(foreign.record_path));

  // The server's runtime cannot remove shells, so it never sends Removed.
  auto server = test::make_manager(tmp);
  auto kept = spawn_proc_shell(server, sh("exit 0"), {});
  ASSERT_TRUE(kept);
  test::wait_exited(server, kept->id);
  // This shell has exited and is in the server's own table, so nothing but the runtime's options
  // stands in the way. The refusal is an error, unlike the false for an unknown shell.
  auto refused = remove_native_shell(server, kept->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "native shell removal is not enabled in this runtime");
  EXPECT_TRUE(fs::exists(kept->record_path));
  EXPECT_EQ(list_live_shells(server)->size(), 1u);
}

TEST(ExitRecording, AGoneRecordIsNotRecreatedByTheWorker) {
  TempDir tmp;
  struct Case {
    NativeManagerOptions options;
    bool recreated;
  };
  for (const auto& c : {Case{{}, true}, Case{kWorker, false}}) {
    auto manager = test::make_manager(tmp, c.options);
    auto shell = spawn_proc_shell(manager, sh("exit 0"), {});
    ASSERT_TRUE(shell);
    auto ended = test::wait_exited(manager, shell->id);
    // A record of another runtime: not in this table.
    NativeShellRecord other = ended;
    // Both rounds share one TempDir, so the ids must differ: vlm_other_1 and vlm_other_0. With a
    // single id the worker's round would find the file the first round wrote.
    other.id = "vlm_other_" + std::to_string(c.recreated);
    other.record_path = manager.config.metadata_dir / other.id / "meta.json";
    auto events = subscribe_manager_events(manager);
    // The real shell's own "exited" may still be on its way: only the other record's events count.
    auto events_of_other = [&] {
      auto seen = take_events(events);
      std::erase_if(seen, [&](const NativeShellEvent& event) { return event.shell_id != other.id; });
      return seen;
    };

    // No file was ever written at this record's path. The call succeeds in both runtimes, but only
    // the default one creates the file and sends the event.
    ASSERT_TRUE(mark_shell_exited(manager, other, -9));
    EXPECT_EQ(fs::exists(other.record_path), c.recreated);
    EXPECT_EQ(events_of_other().size(), c.recreated ? 1u : 0u);

    // A record that is there is rewritten and announced by both.
    other.status = VelmorNativeShellStatus::running;
    ASSERT_TRUE(write_shell_record(other, other.record_path));
    ASSERT_TRUE(mark_shell_exited(manager, other, 3));
    auto rewritten = load_shell_record(other.record_path);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->status, VelmorNativeShellStatus::exited);
    EXPECT_EQ(rewritten->exit_code, 3);
    const auto seen = events_of_other();
    // The earlier call took the events seen so far, so one event here belongs to the second
    // marking alone, in both rounds.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, NativeShellEventKind::Exited);
    EXPECT_EQ(seen[0].record.exit_code, 3);
  }
}

TEST(ExitRecording, TheWorkerSendsExitedBeforeTheTableShowsTheExit) {
  TempDir tmp;
  auto manager = test::make_manager(tmp, kWorker);
  auto events = subscribe_manager_events(manager);
  for (const auto* script : {"exit 3", "kill -9 $$"}) {
    auto shell = spawn_proc_shell(manager, sh(script), {});
    ASSERT_TRUE(shell);
    // Whoever sees the exit in the table (under the manager lock) finds its event already sent.
    ASSERT_TRUE(test::wait_until([&] {
      auto live = list_live_shells(manager);
      return live && std::any_of(live->begin(), live->end(), [&](const auto& r) {
               return r.id == shell->id && r.status == VelmorNativeShellStatus::exited;
             });
    }));
    // There is no wait here: both events must already be queued when the table shows the exit.
    // Taking them also empties the queue for the next script.
    const auto seen = take_events(events);
    ASSERT_EQ(seen.size(), 2u) << script;
    EXPECT_EQ(seen[1].kind, NativeShellEventKind::Exited);
    // A process ended by a signal is recorded with -1, whatever the signal; the -9 in other tests
    // is just the value they pass to mark_shell_exited.
    EXPECT_EQ(seen[1].record.exit_code, std::string(script) == "exit 3" ? 3 : -1);
  }
}

}  // namespace
}  // namespace zov::velmor
