// What the runtime keeps of finished shells: the newest of each kind, none too old, never a running
// one, and nothing but the shell's own files.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support.hpp"
#include "velmor/process.hpp"
#include "velmor/retention.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "output\n";
}

struct Folders {
  fs::path meta;
  fs::path logs;
};

// A shell record as a runtime leaves it: meta.json and its three logs with their reset markers.
NativeShellRecord recorded(const Folders& folders, const std::string& id, const std::string& label,
                           std::uint64_t finished_ms, VelmorNativeShellStatus status = VelmorNativeShellStatus::exited) {
  NativeShellRecord record;
  record.id = id;
  record.label = label;
  record.spec_id = id;
  record.backend = "pipe";
  record.command = {"true"};
  record.status = status;
  record.created_at_ms = finished_ms - 10;
  record.updated_at_ms = finished_ms;
  record.record_path = folders.meta / id / "meta.json";
  record.stdout_log = folders.logs / (id + ".stdout.log");
  record.stderr_log = folders.logs / (id + ".stderr.log");
  record.io_metadata_log = folders.logs / (id + ".io_metadata.jsonl");
  if (status == VelmorNativeShellStatus::running) {
    // This test's own process: running, by pid and start time.
    record.pid = static_cast<std::uint32_t>(::getpid());
    record.pid_start_time = read_proc_stat(::getpid())->start_time;
  }
  for (const auto& log : {record.stdout_log, record.stderr_log, *record.io_metadata_log}) {
    touch(log);
    touch(fs::path(log.native() + ".zez-reset"));
  }
  fs::create_directories(record.record_path.parent_path());
  EXPECT_TRUE(write_shell_record(record, record.record_path));
  return record;
}

// The shell's logs and markers in the logs folder, and its record.
std::size_t files_of(const Folders& folders, const std::string& id) {
  std::size_t found = fs::exists(folders.meta / id / "meta.json") ? 1 : 0;
  for (const auto& entry : fs::directory_iterator(folders.logs))
    if (entry.path().filename().string().starts_with(id + ".")) ++found;
  return found;
}

TEST(Retention, KeepsTheNewestOfEachKindNoneTooOldAndEveryRunningShell) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  const Folders folders{manager.config.metadata_dir, manager.config.logs_dir};
  const std::uint64_t now = unix_millis();
  const std::uint64_t hour = 3'600'000;
  recorded(folders, "vlm_1", "app-worker:code_zov", now - 5 * hour);
  recorded(folders, "vlm_2", "app-worker:other", now - hour);  // the same kind: app workers
  recorded(folders, "vlm_3", "app-worker:code_zov", now - 3 * hour);
  recorded(folders, "vlm_4", "app-worker:code_zov", now - 2 * hour);
  // The oldest of its kind, but running.
  recorded(folders, "vlm_5", "app-worker:code_zov", now - 9 * hour, VelmorNativeShellStatus::running);
  // Another kind: the count is its own; one is past the age.
  recorded(folders, "vlm_6", "code-editor-terminal:proj:1234", now - 30 * hour);
  recorded(folders, "vlm_7", "code-editor-terminal:proj:1234", now - hour);
  // A record that says running whose process is gone has finished.
  auto stale = recorded(folders, "vlm_8", "runner", now - 20 * hour);
  stale.status = VelmorNativeShellStatus::running;
  ASSERT_TRUE(write_shell_record(stale, stale.record_path));
  // A log of a shell named like one, and a file its record points at that it did not make.
  touch(folders.logs / "vlm_10.stdout.log");
  // Logs of spawns that never got their record: the launcher's gone, or still at it.
  const std::string orphan = "vlm_1000_0_1_1";
  const std::string pending = "vlm_" + std::to_string(now) + "_" + std::to_string(::getpid()) + "_1_1";
  touch(folders.logs / (orphan + ".stdout.log"));
  touch(folders.logs / (pending + ".stdout.log"));
  const fs::path users_file = tmp.path() / "notes" / "important.txt";
  touch(users_file);
  auto odd = recorded(folders, "vlm_9", "runner", now - 25 * hour);
  odd.stdout_log = users_file;
  ASSERT_TRUE(write_shell_record(odd, odd.record_path));

  Retention retention = retention_of(manager);
  retention.limits.count = 2;
  retention.limits.age = std::chrono::hours(24);
  auto removed = prune_finished_shells(retention);
  ASSERT_TRUE(removed) << removed.error().report();
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<std::string>{"vlm_1", "vlm_3", "vlm_6", "vlm_9"}));

  for (const std::string id : {"vlm_1", "vlm_3", "vlm_6", "vlm_9"}) {
    EXPECT_EQ(files_of(folders, id), 0u) << id;
    EXPECT_FALSE(fs::exists(folders.meta / id)) << id;
  }
  for (const std::string id : {"vlm_2", "vlm_4", "vlm_5", "vlm_7", "vlm_8"})
    EXPECT_EQ(files_of(folders, id), 7u) << id;  // meta.json, three logs, three markers
  EXPECT_TRUE(fs::exists(folders.logs / "vlm_10.stdout.log"));
  EXPECT_FALSE(fs::exists(folders.logs / (orphan + ".stdout.log")));
  EXPECT_TRUE(fs::exists(folders.logs / (pending + ".stdout.log")));
  EXPECT_TRUE(fs::exists(users_file));

  // Of one kind only: the others are not looked at.
  retention.limits.count = 0;
  removed = prune_finished_shells(retention, "runner");
  ASSERT_TRUE(removed) << removed.error().report();
  EXPECT_EQ(*removed, std::vector<std::string>{"vlm_8"});
  EXPECT_EQ(files_of(folders, "vlm_2"), 7u);
}

TEST(Retention, FinishedShellsGoAsOthersOfTheirKindEndAndRunningOnesStay) {
  TempDir tmp;
  auto manager = test::make_manager(tmp, {}, {{"FRAMEWORK_SHELLS_KEEP_FINISHED", "2"}});
  auto running = spawn_pipe_shell(manager, test::sh("sleep 30"), {});
  ASSERT_TRUE(running) << running.error().report();
  std::vector<std::string> ended;
  for (int i = 0; i < 5; ++i) {
    auto shell = spawn_proc_shell(manager, test::sh("echo hi"), {});
    ASSERT_TRUE(shell) << shell.error().report();
    ended.push_back(shell->id);
    // One at a time: each is released before the next starts.
    ASSERT_TRUE(test::wait_until([&] {
      auto table = manager.shells->lock(kManagerLockPoisoned);
      auto found = (*table)->shells.find(shell->id);
      return found != (*table)->shells.end() && found->second.released;
    }));
  }
  const auto kept_on_disk = [&](const std::string& id) { return fs::exists(manager.config.metadata_dir / id); };
  const auto kept_in_table = [&](const std::string& id) {
    auto table = manager.shells->lock(kManagerLockPoisoned);
    return (*table)->shells.contains(id);
  };
  const auto kept = [&](std::size_t i) { return i >= ended.size() - 2; };
  // The prune after the last release may still be under way.
  ASSERT_TRUE(test::wait_until([&] {
    for (std::size_t i = 0; i < ended.size(); ++i)
      if (kept_on_disk(ended[i]) != kept(i) || kept_in_table(ended[i]) != kept(i)) return false;
    return true;
  }));
  for (std::size_t i = 0; i < ended.size(); ++i)
    EXPECT_EQ(fs::exists(manager.config.logs_dir / (ended[i] + ".stdout.log")), kept(i)) << i;
  EXPECT_TRUE(kept_on_disk(running->id) && kept_in_table(running->id));
  EXPECT_TRUE(fs::exists(running->stdout_log));
  ASSERT_TRUE(terminate_shell(manager, running->id));
}

TEST(Retention, LimitsComeFromTheEnvironmentWithDefaults) {
  auto defaults = load_retention_limits({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->count, 50u);
  EXPECT_EQ(defaults->age, std::chrono::hours(24 * 7));
  auto given = load_retention_limits({{"FRAMEWORK_SHELLS_KEEP_FINISHED", "3"},
                                      {"FRAMEWORK_SHELLS_KEEP_FINISHED_SECONDS", "60"}});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->count, 3u);
  EXPECT_EQ(given->age, std::chrono::seconds(60));
  auto bad = load_retention_limits({{"FRAMEWORK_SHELLS_KEEP_FINISHED", "many"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "FRAMEWORK_SHELLS_KEEP_FINISHED must be a whole number, not many");
}

TEST(Retention, EachLogKeepsSixteenMebibytesUnlessTold) {
  EXPECT_EQ(load_retention_limits({})->log_bytes, 16u * 1024 * 1024);
  EXPECT_EQ(load_retention_limits({{"FRAMEWORK_SHELLS_KEEP_LOG_BYTES", "65536"}})->log_bytes, 65536u);
  EXPECT_EQ(load_retention_limits({{"FRAMEWORK_SHELLS_KEEP_LOG_BYTES", "0"}})->log_bytes, 0u);  // every byte
  auto bad = load_retention_limits({{"FRAMEWORK_SHELLS_KEEP_LOG_BYTES", "1MiB"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "FRAMEWORK_SHELLS_KEEP_LOG_BYTES must be a whole number, not 1MiB");
}

}  // namespace
}  // namespace zov::velmor
