// Termination and process trees with real processes, checked through /proc and ps.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The script runs under `/bin/sh -c`, so `&` and parentheses in it make real child processes.
// `subgroups` is filled only where a test ends shells by group.
NativeSpawnRequest sh(const std::string& script, std::vector<std::string> subgroups = {}) {
  NativeSpawnRequest request;
  request.command = {"/bin/sh", "-c", script};
  request.subgroups = std::move(subgroups);
  return request;
}

// Every process below `root`, from ps.
std::set<std::int64_t> descendants(std::int64_t root) {
  // One ps snapshot as a child-to-parent map. A process whose parent has exited hangs under
  // another parent here, so it no longer counts as below `root`.
  std::map<std::int64_t, std::int64_t> parent;
  std::istringstream in(test::run_capture("ps -e -o pid=,ppid="));
  for (std::int64_t pid, ppid; in >> pid >> ppid;) parent[pid] = ppid;
  std::set<std::int64_t> found;
  // The map runs in pid order, not by depth, so passes repeat until one adds nothing. With root
  // 10, 30 under 10 and 20 under 30, the first pass skips 20 and adds 30, the second adds 20, the
  // third ends the loop.
  for (bool added = true; added;) {
    added = false;
    for (const auto& [pid, ppid] : parent)
      if ((ppid == root || found.contains(ppid)) && found.insert(pid).second) added = true;
  }
  return found;
}

// "pgid sid" with one space between: ps pads its columns, so both are read as words and joined
// again to compare equal to a text built from getpgrp and getsid.
std::string group_and_session(std::int64_t pid) {
  std::istringstream in(test::run_capture("ps -o pgid=,sid= -p " + std::to_string(pid)));
  std::string pgid, sid;
  in >> pgid >> sid;
  return pgid + " " + sid;
}

// Whether a child of the test process has ended without being waited for. ps may add flags after
// the state letter, hence the prefix test.
bool zombie_children_left() {
  std::istringstream in(test::run_capture("ps -e -o ppid=,stat="));
  for (std::string ppid, stat; in >> ppid >> stat;)
    if (ppid == std::to_string(::getpid()) && stat.starts_with("Z")) return true;
  return false;
}

// A child of the test itself that no manager has spawned. The caller has to kill and reap it.
pid_t start_unmanaged_sleep() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  return pid;
}

// Leaves the record a shell of an earlier run would have left. `id` goes into the JSON unescaped,
// so it must hold no quotes or backslashes. The stream is a temporary, so the file is complete on
// return.
void write_record(const fs::path& path, const std::string& id, pid_t pid, std::uint64_t start_time) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << R"({"id":")" << id << R"(","status":"running","pid":)" << pid << R"(,"pid_start_time":)"
                      << start_time << "}";
}

std::string comm(std::int64_t pid) {
  std::string name = test::read_text("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Goes by the name at the moment of the call: a child that has forked but not yet become sleep
// still carries its shell's name and is not counted. Tests therefore poll this count to know that
// a tree is fully started.
std::vector<std::int64_t> sleeps_in(const std::set<std::int64_t>& pids) {
  std::vector<std::int64_t> found;
  for (auto pid : pids)
    if (comm(pid) == "sleep") found.push_back(pid);
  return found;
}

// Processes in the session `sid`, from /proc.
std::set<std::int64_t> session_members(std::int64_t sid) {
  std::set<std::int64_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names in /proc are processes; others would make stoll throw.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read, which leaves no stat. Zombies are
    // skipped because they have already ended.
    auto stat = read_proc_stat(std::stoll(name));
    if (stat && stat->session == sid && stat->state != 'Z') found.insert(stat->pid);
  }
  return found;
}

// A background child that ignores SIGTERM, a grandchild that leads its own session and process
// group, and a foreground child.
constexpr const char* kTree = "(trap '' TERM; sleep 30) & sh -c 'setsid sleep 30 & wait' & sleep 30";

// Waits for the three sleeps of kTree below `root`; the whole tree, root included.
std::set<std::int64_t> started_tree(std::int64_t root) {
  std::set<std::int64_t> tree;
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
  // return the tree. Each poll replaces `tree`, so it ends up holding the snapshot in which all
  // three sleeps were seen.
  EXPECT_TRUE(test::wait_until([&] {
    tree = descendants(root);
    return sleeps_in(tree).size() == 3;
  }));
  tree.insert(root);
  return tree;
}

TEST(Terminate, ASingleShellEndsWithItsWholeTree) {
  TempDir tmp;
  using Spawner = Result<NativeShellRecord> (*)(const NativeManager&, NativeSpawnRequest, SpawnExtras);
  // Three ways to spawn, each with the session leader setting off and on: six trees in all.
  for (bool worker : {false, true}) {
    auto manager = test::make_manager(tmp, {.pty_session_leader = worker});
    for (Spawner spawn : {spawn_pipe_shell, spawn_proc_shell, spawn_pty_shell}) {
      auto shell = spawn(manager, sh(kTree), {});
      ASSERT_TRUE(shell) << shell.error().report();
      // Taken before the shell is ended: afterwards survivors would have a new parent and could
      // not be found from the shell's pid.
      const auto tree = started_tree(shell->pid);
      const auto sleeps = sleeps_in(tree);
      // Exactly one sleep leads a process group, the one started through setsid. A signal to the
      // shell's own group would not reach it, so the test covers a child that has left the group.
      EXPECT_EQ(std::ranges::count_if(sleeps, [](auto pid) { return ::getpgid(static_cast<pid_t>(pid)) == pid; }), 1);
      auto ended = terminate_shell(manager, shell->id);
      ASSERT_TRUE(ended) << ended.error().report();
      EXPECT_TRUE(*ended);
      for (auto pid : tree) EXPECT_FALSE(is_pid_alive(pid)) << shell->backend << " " << pid << " " << comm(pid);
      // Ending a single shell is reported as -1, unlike the -15 that the tree and group shutdowns
      // give below.
      EXPECT_EQ(test::wait_exited(manager, shell->id).exit_code, -1);
    }
  }
  EXPECT_TRUE(test::wait_until([] { return !zombie_children_left(); }));
}

// Live processes whose command line holds `marker`.
std::vector<std::int64_t> processes_with(const std::string& marker) {
  std::vector<std::int64_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = test::read_text(entry.path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes. As spaces, "sleep" and "29.123" read "sleep
    // 29.123" and match a marker written that way. A shell with the marker in its script matches
    // too.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) != std::string::npos && is_pid_alive(std::stoll(name))) found.push_back(std::stoll(name));
  }
  return found;
}

// Four threads each start and end ten shells on one manager. Nothing waits between spawn and
// terminate, so a shell may still be forking its sleeps when it is ended.
TEST(Terminate, ATreeEndedWhileItStartsLeavesNothingBehind) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // A duration no other process uses names this test's sleeps.
  const std::string marker = "sleep 29." + std::to_string(::getpid());
  std::vector<std::thread> terminators;
  for (int t = 0; t < 4; ++t)
    terminators.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto shell = spawn_proc_shell(manager, sh(marker + " & " + marker + " & " + marker), {});
        // A failed ASSERT leaves only this lambda, so one thread stops while the others go on.
        ASSERT_TRUE(shell);
        ASSERT_TRUE(terminate_shell(manager, shell->id));
      }
    });
  for (auto& thread : terminators) thread.join();
  EXPECT_EQ(processes_with(marker), std::vector<std::int64_t>{});
  // Clears up after a failed expectation, so that leftover sleeps do not outlive the test.
  for (auto pid : processes_with(marker)) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(Terminate, AShellLeadingItsSessionTakesItsOrphansAlong) {
  TempDir tmp;
  auto manager = test::make_manager(tmp, {.pty_session_leader = true});
  // The subshell exits at once: its sleep is nobody's descendant any more, but stays in the session.
  auto shell = spawn_pty_shell(manager, sh("(sleep 30 &); sleep 30"), {});
  ASSERT_TRUE(shell);
  std::set<std::int64_t> session;
  ASSERT_TRUE(test::wait_until([&] {
    // The shell leads its session, so its pid is also the session id.
    session = session_members(shell->pid);
    return sleeps_in(session).size() == 2;
  }));
  // Two sleeps in the session but one below the shell: the other can no longer be found by
  // following parents, only through the session.
  ASSERT_EQ(sleeps_in(descendants(shell->pid)).size(), 1u);
  ASSERT_TRUE(terminate_shell(manager, shell->id));
  for (auto pid : session) EXPECT_FALSE(is_pid_alive(pid)) << pid;
  test::wait_exited(manager, shell->id);
}

TEST(Terminate, ARecordedShellOfAnEarlierRunEndsWithItsTree) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // The forked shell is unknown to the manager, which learns of it only from the record written
  // below.
  const pid_t root = ::fork();
  if (root == 0) {
    ::execl("/bin/sh", "sh", "-c", kTree, nullptr);
    ::_exit(127);
  }
  const auto tree = started_tree(root);
  const auto path = manager.config.metadata_dir / "earlier" / "meta.json";
  write_record(path, "earlier", root, read_proc_stat(root)->start_time);
  auto ended = terminate_shell(manager, "earlier");
  ASSERT_TRUE(ended) << ended.error().report();
  EXPECT_TRUE(*ended);
  for (auto pid : tree) EXPECT_FALSE(is_pid_alive(pid)) << pid;
  EXPECT_EQ(load_shell_record(path)->exit_code, -9);
  ::waitpid(root, nullptr, 0);
}

TEST(Terminate, TheStopEndsShellsOfAnEarlierRunWhoseLauncherIsGone) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // A child that exits at once and is reaped gives a pid that no longer belongs to a running
  // launcher.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string now = std::to_string(unix_millis());
  // The number after the time is the launcher's pid: the ended child's in the first id, the test's
  // own in the second, which therefore counts as having a live launcher.
  const std::string orphaned = "vlm_" + now + "_" + std::to_string(gone) + "_1_1";
  const std::string looked_after = "vlm_" + now + "_" + std::to_string(::getpid()) + "_999_1";
  std::map<std::string, pid_t> roots;
  for (const auto& id : {orphaned, looked_after}) {
    roots[id] = start_unmanaged_sleep();
    ASSERT_TRUE(test::wait_until([&] { return read_proc_stat(roots[id]).has_value(); }));
    write_record(manager.config.metadata_dir / id / "meta.json", id, roots[id], read_proc_stat(roots[id])->start_time);
  }
  auto own = spawn_proc_shell(manager, sh("sleep 30"), {});
  ASSERT_TRUE(own);

  auto result = shutdown_at_stop(manager);
  ASSERT_TRUE(result) << result.error().report();
  // Both the orphaned root and the manager's own shell, in ascending order. Pids can wrap around,
  // so the order of starting does not settle it.
  std::vector<std::int64_t> expected = {roots[orphaned], own->pid};
  std::ranges::sort(expected);
  EXPECT_EQ(result->root_pids, expected);
  EXPECT_FALSE(is_pid_alive(roots[orphaned]));
  EXPECT_FALSE(is_pid_alive(own->pid));
  // Another live runtime sharing the folder looks after its own shells.
  EXPECT_TRUE(is_pid_alive(roots[looked_after]));
  for (auto [id, pid] : roots) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(Terminate, TreeWithATermIgnoringChildDiesWhole) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto record = spawn_proc_shell(manager, sh("(trap '' TERM; sleep 30; true) & sleep 30 & wait"), {});
  ASSERT_TRUE(record);
  std::set<std::int64_t> tree;
  ASSERT_TRUE(test::wait_until([&] {
    tree = descendants(record->pid);
    // The subshell, its sleep and the second sleep.
    return tree.size() >= 3;
  }));
  const std::string own = std::to_string(::getpgrp()) + " " + std::to_string(::getsid(0));
  // The tree shares the test's own process group and session. A signal to that group would hit the
  // test as well, so the processes have to be signalled one by one.
  for (auto pid : tree) EXPECT_EQ(group_and_session(pid), own) << pid;
  tree.insert(record->pid);

  auto result = shutdown_tree(manager, {});
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->kind, "shutdown_tree");
  EXPECT_EQ(result->target, std::to_string(record->pid));
  EXPECT_EQ(result->root_pids, std::vector<std::int64_t>{record->pid});
  EXPECT_EQ(result->stats.total, tree.size());
  // An ignored SIGTERM stays ignored across fork and exec, so the subshell and its sleep both
  // outlast it and SIGKILL has to follow.
  EXPECT_GE(result->stats.force_killed, 1u);
  EXPECT_EQ(result->stats.terminated, tree.size());
  // Each process is counted one way or the other: with four in the tree, two clean exits and two
  // forced kills add up.
  EXPECT_EQ(result->stats.clean_exits + result->stats.force_killed, tree.size());
  EXPECT_EQ(result->events.back().rfind("sent SIGKILL to pid ", 0), 0u);
  for (auto pid : tree) EXPECT_FALSE(is_pid_alive(pid)) << pid;
  EXPECT_TRUE(descendants(record->pid).empty());
  auto exited = test::wait_exited(manager, record->id);
  // The root itself ended on SIGTERM, even though a descendant needed SIGKILL.
  EXPECT_EQ(exited.exit_code, -15);
  EXPECT_TRUE(test::wait_until([] { return !zombie_children_left(); }));

  auto json = serialize_shutdown_result(*result);
  EXPECT_EQ(json["note"], "Velmor native tree shutdown terminates manager-owned roots and descendants");
  EXPECT_EQ(json["stats"]["total"], tree.size());
}

TEST(Terminate, EmptyScopesAndTheirTargets) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto empty = shutdown_tree(manager, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->target, "all");
  EXPECT_TRUE(empty->root_pids.empty());
  EXPECT_EQ(empty->stats.total, 0u);
  EXPECT_TRUE(empty->events.empty());
  EXPECT_TRUE(empty->ok);
  auto all = shutdown_all(manager);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kind, "shutdown_all");
  EXPECT_EQ(all->note, "Velmor native all shutdown terminates manager-owned roots and descendants");
  auto group = shutdown_group(manager, "nobody");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->target, "nobody");
  EXPECT_TRUE(group->root_pids.empty());

  // The test's own pid is protected: it stays listed as a root but is skipped, so the total is 0.
  // The -1 is dropped, since kill would take it as every process the caller may signal.
  auto protected_root = kill_process_tree(manager, "shutdown_tree", "x", {::getpid(), -1}, "n", unix_millis());
  ASSERT_TRUE(protected_root);
  EXPECT_EQ(protected_root->root_pids, std::vector<std::int64_t>{::getpid()});
  EXPECT_EQ(protected_root->stats.total, 0u);
  EXPECT_EQ(protected_root->events.at(0), "skipped protected pid " + std::to_string(::getpid()));
}

TEST(Terminate, GivenRootsMustBeShellsOfThisManager) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  const pid_t stranger = start_unmanaged_sleep();
  auto shell = spawn_proc_shell(manager, sh("sleep 30"), {});
  ASSERT_TRUE(shell);
  // `target` repeats the list as given, duplicate and -1 included, while `root_pids` keeps only
  // the pid this manager spawned.
  auto result = shutdown_tree(manager, {stranger, -1, static_cast<std::int64_t>(shell->pid), stranger});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->target, std::to_string(stranger) + ",-1," + std::to_string(shell->pid) + "," +
                                std::to_string(stranger));
  EXPECT_EQ(result->root_pids, std::vector<std::int64_t>{shell->pid});
  EXPECT_TRUE(is_pid_alive(stranger));
  EXPECT_FALSE(is_pid_alive(shell->pid));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST(Terminate, ReusedPidOfAnOldRecordIsNotSignalled) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  const pid_t other = start_unmanaged_sleep();
  ASSERT_TRUE(test::wait_until([&] { return read_proc_stat(other).has_value(); }));
  const auto start = read_proc_stat(other)->start_time;

  const auto reused = manager.config.metadata_dir / "old-reused" / "meta.json";
  // A start time one off makes the record describe an earlier holder of the same pid.
  write_record(reused, "old-reused", other, start + 1);
  auto ended = terminate_shell(manager, "old-reused");
  ASSERT_TRUE(ended) << ended.error().report();
  // Counts as success because the recorded process is gone. The record becomes exited without an
  // exit code, as none is known.
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(is_pid_alive(other));
  auto marked = load_shell_record(reused);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->status, VelmorNativeShellStatus::exited);
  EXPECT_FALSE(marked->exit_code);

  // The same pid with its real start time is the recorded process: it is ended.
  const auto same = manager.config.metadata_dir / "old-same" / "meta.json";
  write_record(same, "old-same", other, start);
  auto killed = terminate_shell(manager, "old-same");
  ASSERT_TRUE(killed) << killed.error().report();
  EXPECT_TRUE(*killed);
  int status = 0;
  // The status can still be collected here, so ending a recorded shell must leave the reaping to
  // its parent.
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(load_shell_record(same)->exit_code, -9);
}

TEST(Terminate, SingleShells) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // An unknown id is a plain false, not an error.
  EXPECT_FALSE(*terminate_shell(manager, "vlm_unknown"));
  auto shell = spawn_pty_shell(manager, sh("sleep 30"), {});
  ASSERT_TRUE(shell);
  EXPECT_TRUE(*terminate_shell(manager, shell->id));
  auto exited = test::wait_exited(manager, shell->id);
  EXPECT_EQ(exited.exit_code, -1);
  // Ending a shell that has already ended still answers true.
  EXPECT_TRUE(*terminate_shell(manager, shell->id));
  EXPECT_TRUE(test::wait_until([] { return !zombie_children_left(); }));
}

TEST(Terminate, GroupScopeEndsOneAppsShells) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto a = spawn_proc_shell(manager, sh("sleep 30", {"app-a"}), {});
  auto b = spawn_proc_shell(manager, sh("sleep 30", {"app-b"}), {});
  ASSERT_TRUE(a && b);
  auto result = shutdown_group(manager, "app-a");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->root_pids, std::vector<std::int64_t>{a->pid});
  EXPECT_EQ(result->note, "Velmor native group shutdown terminates matching ZEZ roots and descendants");
  EXPECT_FALSE(is_pid_alive(a->pid));
  EXPECT_TRUE(is_pid_alive(b->pid));
  EXPECT_EQ(test::wait_exited(manager, a->id).exit_code, -15);
  // Ends the app-b shell, which the group shutdown had to leave running.
  ASSERT_TRUE(shutdown_all(manager));
  test::wait_exited(manager, b->id);
}

}  // namespace
}  // namespace zov::velmor
