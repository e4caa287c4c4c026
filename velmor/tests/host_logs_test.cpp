#include <gtest/gtest.h>

#include <fstream>

#include "scoped_env.hpp"
#include "support.hpp"
#include "velmor/host_log_api.hpp"
#include "velmor/host_logs.hpp"
#include "velmor/host_streams.hpp"
#include "velmor/host_zez.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"
#include "zov/async/runtime.hpp"

namespace zov::velmor {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

void write_bytes(const fs::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
}

TEST(HostLogs, TailIsCappedAtOneMebibyte) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::uint64_t max;
    std::uint64_t start;
    bool cut;
  };
  for (const Case& c : {Case{3u << 20, 10u << 20, 2u << 20, true}, Case{100, 10u << 20, 0, false},
                        Case{100, 10, 90, true}, Case{0, 10, 0, false}}) {
    const fs::path log = dir.path() / "out.log";
    write_bytes(log, c.size);
    auto tail = read_log_tail(log, c.max);
    ASSERT_TRUE(tail) << tail.error().message();
    EXPECT_EQ((*tail)["byte_window_start"], c.start) << c.size;
    EXPECT_EQ((*tail)["byte_window_end"], c.size);
    EXPECT_EQ((*tail)["text"].get<std::string>().size(), c.size - c.start);
    EXPECT_EQ((*tail)["partial_head"], c.cut);
    EXPECT_EQ((*tail)["truncated"], c.cut);
  }
  auto missing = read_log_tail(dir.path() / "none.log", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to open log " + (dir.path() / "none.log").string());
}

// A log whose head was cut reads from its first kept byte, never the hole's zeros.
TEST(HostLogs, ACutLogIsReadFromItsFirstKeptByte) {
  TempDir dir;
  const fs::path log = dir.path() / "cut.log";
  std::string text;
  for (int i = 0; text.size() < 3 * 4096; ++i) text += "line " + std::to_string(i) + "\n";
  std::ofstream(log, std::ios::binary) << text;
  test::cut_log_head(log, 8192);
  EXPECT_EQ(read_log_text(log).value(), text.substr(8192));
  for (std::uint64_t asked : {std::uint64_t{100}, std::uint64_t{1} << 20}) {
    auto tail = read_log_tail(log, asked);
    ASSERT_TRUE(tail) << tail.error().message();
    const std::uint64_t start = std::max<std::uint64_t>(text.size() - std::min<std::uint64_t>(asked, text.size()), 8192);
    EXPECT_EQ((*tail)["byte_window_start"], start) << asked;
    EXPECT_EQ((*tail)["text"], text.substr(start)) << asked;
  }
}

TEST(HostLogs, TextOfAMissingLogIsEmptyAndInvalidUtf8IsReplaced) {
  TempDir dir;
  EXPECT_EQ(read_log_text(dir.path() / "none.log").value(), "");
  std::ofstream(dir.path() / "bad.log", std::ios::binary) << "a\xff" "b";
  EXPECT_EQ(read_log_text(dir.path() / "bad.log").value(), "a\xef\xbf\xbd" "b");
}

TEST(HostLogs, ErrorsMapToStatuses) {
  struct Case {
    Error error;
    std::string message;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {Error("log changed during read"), "log changed during read", 409},
      {Error("stale generation"), "stale generation", 409},
      {Error("Shell not found: x"), "Shell or log not found", 404},
      {Error("failed to open log /a", Error("No such file or directory")), "Shell or log not found", 404},
      {Error("count must be between 1 and 1000"), "count must be between 1 and 1000", 400},
  };
  for (const auto& c : cases) {
    const HostFailure failure = log_error_response(c.error);
    EXPECT_EQ(failure.message, c.message);
    EXPECT_EQ(failure.status, c.status);
  }
}

// A read whose blocking task fails (here: no temporary folder for the log's index) is the hub's
// own fault, 500 with the task's text; only the read's own errors are the request's.
TEST(HostLogs, AFailedReadTaskIsAnsweredFiveHundred) {
  struct Case {
    std::string name;
    http::Handler (*route)(NativeHostState);
    std::string query;
  };
  const std::vector<Case> cases = {
      {"window", handle_log_window, "stream=stdout"},
      {"raw", handle_log_raw, "stream=stdout&generation=g&byte_start=0&byte_end=1"},
  };
  for (const auto& c : cases) {
    // A manager of its own: the failed task leaves its log index lock poisoned.
    TempDir dir;
    NativeHostState state;
    state.manager = test::make_manager(dir);
    NativeSpawnRequest quick;
    quick.command = {"sh", "-c", "echo done"};
    auto finished = create_proc_shell(state.manager, quick);
    ASSERT_TRUE(finished) << finished.error().message();
    test::wait_exited(state.manager, finished->id);
    const fs::path not_a_folder = dir.path() / "tmp-file";
    std::ofstream(not_a_folder) << "x";
    zov::testing::ScopedEnv env({}, {{"TMPDIR", not_a_folder.string()}});
    http::Request request;
    request.method = "GET";
    request.query = c.query;
    request.params = {{"shell_id", finished->id}};
    async::Runtime rt(1);
    auto response = rt.block_on(c.route(state)(std::move(request)));
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, 500u) << c.name;
    const auto body = Json::parse(response->body);
    EXPECT_EQ(body["ok"], false) << c.name;
    EXPECT_TRUE(body["error"].get<std::string>().starts_with("blocking task failed: ")) << c.name << ": " << body.dump();
  }
}

TEST(HostLogs, TerminatePidRefusesNumbersOutsideThePidRange) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{2147483648}}) {
    auto terminated = terminate_pid(manager, pid);
    ASSERT_FALSE(terminated);
    EXPECT_EQ(terminated.error().message(), "invalid pid: " + std::to_string(pid));
  }
}

TEST(HostLogs, PurgeRefusesRunningAndUnknownShellsAndRemovesFinishedOnes) {
  TempDir dir;
  auto manager = test::make_manager(dir);
  NativeSpawnRequest running;
  running.command = {"sleep", "30"};
  auto live = create_proc_shell(manager, running);
  ASSERT_TRUE(live) << live.error().message();
  auto refused = purge_shell(manager, live->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Refusing to purge running shell: " + live->id);
  EXPECT_TRUE(fs::exists(live->record_path));
  auto unknown = purge_shell(manager, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Shell not found: nope");

  NativeSpawnRequest quick;
  quick.command = {"sh", "-c", "echo done"};
  auto finished = create_proc_shell(manager, quick);
  ASSERT_TRUE(finished);
  test::wait_exited(manager, finished->id);
  auto purged = purge_finished_shells(manager);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, std::vector<std::string>{finished->id});
  EXPECT_FALSE(fs::exists(finished->record_path));
  EXPECT_FALSE(fs::exists(finished->stdout_log));
  EXPECT_TRUE(fs::exists(live->stdout_log));
  // Listings read from disk no longer show it.
  auto scanned = scan_metadata_dir(manager.config.metadata_dir);
  ASSERT_TRUE(scanned);
  EXPECT_TRUE(std::ranges::none_of(*scanned, [&](const auto& record) { return record.id == finished->id; }));
  ASSERT_TRUE(terminate_shell(manager, live->id));
}

TEST(HostLogs, PurgingLogsThatWereNeverWrittenSucceeds) {
  TempDir dir;
  NativeShellRecord shell;
  shell.id = "ghost";
  shell.stdout_log = dir.path() / "ghost.stdout.log";
  shell.stderr_log = dir.path() / "ghost.stderr.log";
  shell.record_path = dir.path() / "ghost" / "meta.json";
  EXPECT_TRUE(purge_shell_logs(shell));
}

TEST(HostLogs, TruncationKeepsTheFileAShellWritesTo) {
  TempDir dir;
  const fs::path log = dir.path() / "out.log";
  std::ofstream writer(log, std::ios::app);
  writer << "before\n" << std::flush;
  ASSERT_TRUE(truncate_log_file(log));
  writer << "after\n" << std::flush;
  EXPECT_EQ(test::read_text(log), "after\n");
  EXPECT_TRUE(fs::exists(log_reset_marker_path(log)));
}

TEST(HostStreams, FollowedShellsAreSortedUniqueAndSkipEmptyIds) {
  using Shells = std::set<std::string>;
  NativeHostState state;
  EXPECT_EQ(set_log_subscription(state, "s1", "b"), Shells{});
  set_log_subscription(state, "s2", "a");
  set_log_subscription(state, "s3", "b");
  set_log_subscription(state, "s4", "");
  EXPECT_EQ(followed_shells(state), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(set_log_subscription(state, "s1", "c"), Shells{"b"});
  EXPECT_EQ(take_log_subscription(state, "s2"), Shells{"a"});
  EXPECT_EQ(take_log_subscription(state, "s2"), Shells{});
  EXPECT_EQ(followed_shells(state), (std::vector<std::string>{"b", "c"}));
}

TEST(HostStreams, ASocketFollowsSeveralShellsOnPurposeAndDropsThemOneByOne) {
  using Shells = std::set<std::string>;
  NativeHostState state;
  EXPECT_TRUE(add_log_subscription(state, "s1", "a"));
  EXPECT_TRUE(add_log_subscription(state, "s1", "c"));
  EXPECT_FALSE(add_log_subscription(state, "s1", "a"));
  set_log_subscription(state, "s2", "b");
  EXPECT_EQ(followed_shells(state), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(drop_log_subscription(state, "s1", "b"));
  EXPECT_FALSE(drop_log_subscription(state, "s3", "a"));
  EXPECT_TRUE(drop_log_subscription(state, "s1", "a"));
  EXPECT_EQ(followed_shells(state), (std::vector<std::string>{"b", "c"}));
  // Following one in place of them all, as a plain open does.
  EXPECT_EQ(set_log_subscription(state, "s1", "d"), Shells{"c"});
  EXPECT_TRUE(drop_log_subscription(state, "s1", "d"));
  EXPECT_EQ(take_log_subscription(state, "s1"), Shells{});
  EXPECT_EQ(followed_shells(state), (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace zov::velmor
