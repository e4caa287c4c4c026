// Spawning on the three backends, input, live output, subscriptions and the reactor, with real processes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>

#include <fstream>
#include <thread>

#include "scoped_env.hpp"
#include "support.hpp"
#include "velmor/host_records.hpp"
#include "velmor/output.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;
using test::sh;
using test::take_events;
using testing::ScopedEnv;
using test::TempDir;

// Rebuilds what "seq 1 n" prints, for comparing logs byte by byte. For n = 100000 that is 588,895
// bytes.
std::string expected_seq(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
  return out;
}

TEST(Spawn, ProcShellLogsBothStreamsAndItsExit) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // The subscription comes before the spawn, because events are not replayed to a later subscriber
  // and the Spawned one would be missed.
  auto events = subscribe_manager_events(manager);
  // Output written right before the exit must be in the logs once the exit is recorded.
  auto record = spawn_proc_shell(manager, sh("seq 1 100000; printf err >&2; printf tail; exit 3"), {});
  ASSERT_TRUE(record) << record.error().report();
  EXPECT_EQ(record->backend, "proc");
  // A proc shell has no terminal, takes no input and can't be read by callers; its output is
  // reached through the logs and subscriptions.
  EXPECT_FALSE(record->pty_mode);
  EXPECT_FALSE(record->capabilities.stdin_write);
  EXPECT_FALSE(record->capabilities.output_read);
  EXPECT_TRUE(record->capabilities.stderr_subscribe);
  EXPECT_TRUE(fs::exists(record->record_path));

  auto exited = test::wait_exited(manager, record->id);
  EXPECT_EQ(exited.exit_code, 3);
  // The output is far larger than a pipe's usual 64 KiB buffer, so it has to be drained while the
  // child runs. The "tail" at the end checks that the remainder is also taken before the exit is
  // recorded.
  EXPECT_EQ(test::read_text(record->stdout_log), expected_seq(100000) + "tail");
  EXPECT_EQ(test::read_text(record->stderr_log), "err");
  // The exit must have reached the record file too, not just the copy in memory.
  auto on_disk = load_shell_record(record->record_path);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->exit_code, 3);
  EXPECT_EQ(on_disk->status, VelmorNativeShellStatus::exited);

  std::vector<NativeShellEvent> seen;
  // Events may arrive over several polls and take_events hands over only what is there at the
  // moment, so they are gathered until both have come.
  ASSERT_TRUE(test::wait_until([&] {
    for (auto& event : take_events(events)) seen.push_back(event);
    return seen.size() >= 2;
  }));
  EXPECT_EQ(seen[0].kind, NativeShellEventKind::Spawned);
  EXPECT_EQ(seen[1].kind, NativeShellEventKind::Exited);
  EXPECT_EQ(seen[1].shell_id, record->id);
  EXPECT_EQ(seen[1].record.exit_code, 3);
}

// What a shell's log holds past its bound: its last bytes, at their own offsets, the head a hole.
struct KeptLog {
  std::uint64_t size = 0;
  // Offset of the first byte still stored. What lies before it is a hole: it counts in the size
  // but takes no blocks on disk.
  std::uint64_t start = 0;
  std::uint64_t allocated = 0;  // bytes the file takes on disk
  std::string kept;             // from start to the end
};

// Takes the log apart through one descriptor, so that the size, the disk use and the kept bytes
// all belong to the same file.
KeptLog kept_log(const fs::path& path) {
  KeptLog log;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  struct stat st {};
  ::fstat(fd, &st);
  log.size = static_cast<std::uint64_t>(st.st_size);
  // st_blocks counts units of 512 bytes on Linux, whatever the block size of the file system is.
  log.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;
  log.start = log_data_start(fd);
  log.kept.resize(log.size - log.start);
  // pread starts at the kept part's real offset in the file. The whole part has to come back in
  // one call, or the lengths differ and the check fails.
  EXPECT_EQ(::pread(fd, log.kept.data(), log.kept.size(), static_cast<off_t>(log.start)),
            static_cast<ssize_t>(log.kept.size()));
  ::close(fd);
  return log;
}

TEST(Spawn, ALogPastItsBoundKeepsItsLastBytesAtTheirOffsets) {
  constexpr std::uint64_t kKeep = 65536;
  TempDir tmp;
  // The bound is given to the manager through its environment flags, as text.
  auto manager = test::make_manager(tmp, {}, {{"FRAMEWORK_SHELLS_KEEP_LOG_BYTES", std::to_string(kKeep)}});
  const std::string out = expected_seq(200000);  // 1.3 MB
  struct Case {
    std::string name;
    std::function<Result<NativeShellRecord>()> spawn;
  };
  const std::string script = "seq 1 200000; seq 1 200000 >&2";
  // A terminal normally turns each line feed into a carriage return and a line feed. "stty -onlcr"
  // switches that off, so that the PTY log can be compared with the plain seq text byte for byte.
  for (const auto& c : std::vector<Case>{
           {"proc", [&] { return spawn_proc_shell(manager, sh(script), {}); }},
           {"pty", [&] { return spawn_pty_shell(manager, sh("stty -onlcr; seq 1 200000"), {}); }},
       }) {
    auto record = c.spawn();
    ASSERT_TRUE(record) << c.name << ": " << record.error().report();
    // The PTY shell's output is drained by reads before the wait; the proc shell gets along
    // without a reader.
    if (c.name == "pty") (void)test::drain_live_output(manager, record->id);
    (void)test::wait_exited(manager, record->id);
    std::vector<fs::path> logs = {record->stdout_log};
    // Only the proc shell has a second stream to check, which received the same numbers as the
    // first.
    if (c.name == "proc") logs.push_back(record->stderr_log);
    for (const auto& path : logs) {
      const KeptLog log = kept_log(path);
      // The size is still that of the whole output, 1,288,895 bytes, since cutting the head moves
      // no later byte to another offset.
      EXPECT_EQ(log.size, out.size()) << c.name << " " << path;
      EXPECT_GT(log.start, 0u) << c.name;
      EXPECT_EQ(log.start % kLogCutBlock, 0u) << c.name;
      // At least the bound is kept, and up to a quarter more plus one block: 65,536 + 16,384 =
      // 81,920 bytes and a block. The slack exists because the start has to fall on a block
      // boundary and the log may grow somewhat past its bound between cuts.
      EXPECT_GE(log.size - log.start, kKeep) << c.name;
      EXPECT_LE(log.size - log.start, kKeep + kKeep / 4 + kLogCutBlock) << c.name;
      // The space on disk gets a few blocks more of tolerance than the byte count above.
      EXPECT_LE(log.allocated, kKeep + kKeep / 4 + 4 * kLogCutBlock) << c.name;
      // The kept bytes are compared with the same offsets of the full output, which would expose a
      // tail that was shifted or written twice.
      EXPECT_EQ(log.kept, out.substr(log.start)) << c.name;
    }
  }
}

TEST(Spawn, ALogWithNoBoundKeepsEveryByte) {
  TempDir tmp;
  // Zero means no limit, not a log that keeps nothing.
  auto manager = test::make_manager(tmp, {}, {{"FRAMEWORK_SHELLS_KEEP_LOG_BYTES", "0"}});
  auto record = spawn_proc_shell(manager, sh("seq 1 200000"), {});
  ASSERT_TRUE(record) << record.error().report();
  (void)test::wait_exited(manager, record->id);
  const KeptLog log = kept_log(record->stdout_log);
  EXPECT_EQ(log.start, 0u);
  EXPECT_EQ(log.kept, expected_seq(200000));
}

TEST(Spawn, ExitCodesAndSignalDeath) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  struct Case {
    std::string script;
    int code;
    std::optional<std::int32_t> signal;
  };
  // A child that exits by itself has its code and no signal. One killed by a signal has the code
  // -1 and the signal's number, so "exit 255" can't be mistaken for a signal death. $$ is the
  // shell's own pid, which makes the script kill itself.
  for (const auto& c : std::vector<Case>{{"exit 0", 0, std::nullopt}, {"exit 255", 255, std::nullopt},
                                         {"kill -9 $$", -1, 9}, {"kill -TERM $$", -1, 15}, {"kill -SEGV $$", -1, 11}}) {
    auto record = spawn_proc_shell(manager, sh(c.script), {});
    ASSERT_TRUE(record);
    const auto exited = test::wait_exited(manager, record->id);
    EXPECT_EQ(exited.exit_code, c.code) << c.script;
    EXPECT_EQ(exited.exit_signal, c.signal) << c.script;
  }
  // A plain process reads end of file from its stdin at once.
  NativeSpawnRequest cat;
  cat.command = {"cat"};
  auto record = spawn_proc_shell(manager, cat, {});
  ASSERT_TRUE(record);
  // cat ends with 0 only when it reads end of file; with a stdin left open, this wait would see no
  // exit.
  EXPECT_EQ(test::wait_exited(manager, record->id).exit_code, 0);
}

TEST(Spawn, IdsEnvironmentAndRecordFields) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // The child writes down its own environment, which shows what it was really given and not what
  // the record claims.
  auto request = sh("env > \"$OUT\"");
  // The request sets a variable of the framework's own here, and the requested value "mine" must
  // be the one that reaches the child.
  request.env = {{"OUT", (tmp.path() / "env.txt").string()}, {"FRAMEWORK_SHELLS_RUN_ID", "mine"}};
  request.label = "app-worker:";
  request.subgroups = {"demo"};
  request.cwd = tmp.path().string();
  auto record = spawn_proc_shell(manager, request, {});
  ASSERT_TRUE(record) << record.error().report();
  // An id holds the pid of this process followed by a counter. The counter gives 1 for this
  // manager's first shell and 2 for the second one below.
  const std::string suffix = "_" + std::to_string(::getpid()) + "_";
  EXPECT_TRUE(record->id.starts_with("vlm_"));
  EXPECT_NE(record->id.find(suffix), std::string::npos);
  EXPECT_TRUE(record->id.ends_with("_1")) << record->id;
  // The key is listed once even though it was also asked for explicitly, and the list is sorted.
  EXPECT_EQ(std::count(record->env_keys.begin(), record->env_keys.end(), "FRAMEWORK_SHELLS_RUN_ID"), 1);
  EXPECT_TRUE(std::is_sorted(record->env_keys.begin(), record->env_keys.end()));
  // The app id equals the subgroup given in the request, and the label that starts with app-worker
  // marks the shell as an app worker.
  EXPECT_EQ(record->app_id, "demo");
  EXPECT_TRUE(record->is_app_worker);
  EXPECT_EQ(record->runtime_id, manager.config.runtime_id);
  EXPECT_TRUE(record->pid_start_time);
  // The file is complete only after the child has exited, so the wait has to come before the read.
  test::wait_exited(manager, record->id);
  const std::string env = test::read_text(tmp.path() / "env.txt");
  EXPECT_NE(env.find("FRAMEWORK_SHELLS_RUN_ID=mine\n"), std::string::npos);
  EXPECT_NE(env.find("FRAMEWORK_SHELLS_ZEZ_CHILD=1\n"), std::string::npos);
  // A child is told the runtime it shares, never the secret.
  EXPECT_NE(env.find("FRAMEWORK_SHELLS_RUNTIME_ID=" + manager.config.runtime_id + "\n"), std::string::npos);
  EXPECT_EQ(env.find("FRAMEWORK_SHELLS_SECRET="), std::string::npos);
  // The value is searched for as well as the name, so a secret passed on under another name would
  // be found too.
  EXPECT_EQ(env.find(manager.config.secret), std::string::npos);
  EXPECT_NE(env.find("PATH="), std::string::npos);  // the runtime's own environment is kept
  auto text = test::read_text(record->record_path);
  EXPECT_EQ(text.find("FRAMEWORK_SHELLS_SECRET="), std::string::npos);
  EXPECT_EQ(text.find(manager.config.secret), std::string::npos);

  auto second = spawn_proc_shell(manager, sh("exit 0"), {});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->id.ends_with("_2")) << second->id;
  test::wait_exited(manager, second->id);
}

TEST(Spawn, FailuresBeforeAndAtStart) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  NativeSpawnRequest empty;
  empty.log_dir = (tmp.path() / "never").string();
  // The three spawn functions have one signature, so the same request can go through each of them
  // by pointer.
  for (auto* spawn : {&spawn_pty_shell, &spawn_pipe_shell, &spawn_proc_shell}) {
    auto failed = (*spawn)(manager, empty, {});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().ends_with("command cannot be empty"));
  }
  // The command is checked before any folder is made, so a refused request leaves nothing on disk.
  EXPECT_FALSE(fs::exists(tmp.path() / "never"));
  EXPECT_EQ(spawn_pipe_shell(manager, empty, {}).error().message(), "native pipe command cannot be empty");

  auto request = sh("exit 0");
  // This request passes the check of its command and fails only when the child is started, in a
  // folder that doesn't exist.
  request.cwd = (tmp.path() / "missing").string();
  auto failed = spawn_proc_shell(manager, request, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to spawn native proc shell vlm_"));
  EXPECT_EQ(failed.error().causes().at(0), "No such file or directory (os error 2)");
  // No record comes back on failure, so the id is cut from the end of the message.
  const std::string id = failed.error().message().substr(std::string("failed to spawn native proc shell ").size());
  // The log files are created before the start and stay after a failure, while the record is
  // written only for a child that did start.
  EXPECT_TRUE(fs::exists(manager.config.logs_dir / (id + ".stdout.log")));
  EXPECT_FALSE(fs::exists(manager.config.metadata_dir / id / "meta.json"));

  NativeSpawnRequest missing;
  missing.command = {"no-such-program-anywhere"};
  // A program that can't be found is an error of the spawn itself, not a shell that exits at once
  // with a code.
  EXPECT_FALSE(spawn_pty_shell(manager, missing, {}));

  auto relative = sh("exit 0");
  // The leading ~ stands for HOME as it is at the time of the spawn: the manager already existed
  // when the variable was changed, and the logs still land in the new folder.
  relative.log_dir = "~/logs-here";
  ::setenv("HOME", tmp.path().c_str(), 1);
  auto placed = spawn_proc_shell(manager, relative, {});
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->stdout_log.parent_path(), tmp.path() / "logs-here");
  test::wait_exited(manager, placed->id);
}

TEST(Spawn, PipeShellInputOutputAndEndOfInput) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto events = subscribe_manager_events(manager);
  NativeSpawnRequest cat;
  cat.command = {"cat"};
  auto record = spawn_pipe_shell(manager, cat, {});
  ASSERT_TRUE(record) << record.error().report();
  EXPECT_TRUE(record->capabilities.stdin_write);
  EXPECT_FALSE(record->capabilities.resize);

  auto sent = send_shell_input(manager, record->id, "hi", true);
  ASSERT_TRUE(sent);
  // The count includes the added newline: two letters and one line feed make 3.
  EXPECT_EQ(sent->bytes_written, 3u);
  EXPECT_TRUE(sent->newline_appended);
  // The comparison is with the exact text, so the order of the keys and the absence of blanks are
  // fixed as well.
  EXPECT_EQ(to_compact(serialize_shell_input_result(*sent)),
            R"({"accepted":true,"backend":"pipe","bytes_written":3,"eof_sent":false,"newline_appended":true,"shell_id":")" +
                record->id + "\"}");
  // Empty input without a newline is accepted and writes nothing; it is neither an error nor an
  // end of input.
  auto nothing = send_shell_input(manager, record->id, "", false);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->bytes_written, 0u);
  ASSERT_TRUE(write_shell_stdin(manager, record->id, "more\n"));

  std::string out;
  // cat may answer in several pieces, so they are collected until both lines are there. Each call
  // waits up to 50,000,000 ns, that is 50 ms, and may succeed with no text, which is why the
  // result and the optional inside it are both tested.
  ASSERT_TRUE(test::wait_until([&] {
    auto got = read_shell_output(manager, record->id, 0, 50000000);
    if (got && *got) out += **got;
    return out == "hi\nmore\n";
  })) << out;
  auto state = get_pipe_shell_state(manager, record->id);
  ASSERT_TRUE(state && *state);
  EXPECT_TRUE((*state)->stdin_open);

  // Closing the input gives cat its end of file, which is what lets the wait below finish with
  // exit code 0.
  auto closed = close_owned_shell_input(manager, record->id);
  ASSERT_TRUE(closed) << closed.error().report();
  EXPECT_TRUE(closed->eof_sent);
  // The first close took the capability away, so a second one is refused with an error and isn't
  // quietly accepted.
  auto again = close_shell_input(manager, record->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "native shell " + record->id + " does not expose stdin EOF");
  auto exited = test::wait_exited(manager, record->id);
  EXPECT_EQ(exited.exit_code, 0);
  EXPECT_FALSE(exited.capabilities.stdin_write);
  EXPECT_FALSE(exited.capabilities.stdin_eof);
  // After the exit the message is about the shell not running, and no longer about the closed
  // stdin.
  EXPECT_EQ(send_shell_input(manager, record->id, "x", false).error().message(),
            "native shell " + record->id + " is not running");
  // The flush comes first so that the file holds all that was read before the comparison.
  ASSERT_TRUE(flush_shell_output_log(manager, record->id));
  EXPECT_EQ(test::read_text(record->stdout_log), "hi\nmore\n");

  bool updated = false;
  for (const auto& event : take_events(events)) updated |= event.kind == NativeShellEventKind::Updated;
  EXPECT_TRUE(updated);
  // The two calls treat an unknown id differently: write_shell_input succeeds with false, while
  // write_shell_stdin returns an error.
  EXPECT_FALSE(*write_shell_input(manager, "vlm_unknown", "x"));
  EXPECT_EQ(write_shell_stdin(manager, "vlm_unknown", "x").error().message(),
            "native shell vlm_unknown not found or not live");
}

TEST(Spawn, ClosedInputOfARunningShellRefusesWrites) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // cat ends at the end of file but the sleep keeps the shell alive. The refusal below is
  // therefore about the missing stdin and not about a shell that has stopped.
  auto record = spawn_pipe_shell(manager, sh("cat > /dev/null; sleep 30"), {});
  ASSERT_TRUE(record);
  ASSERT_TRUE(close_shell_input(manager, record->id));
  EXPECT_EQ(send_shell_input(manager, record->id, "x", false).error().message(),
            "native shell " + record->id + " does not expose stdin");
  // The sleep would go on for half a minute, so the shell is ended here, and the wait lets its
  // exit be recorded before the manager goes away.
  ASSERT_TRUE(terminate_shell(manager, record->id));
  test::wait_exited(manager, record->id);
}

TEST(Spawn, PtyModesSeenByTheChild) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  struct Case {
    bool interactive;
    std::vector<std::string> present;
  };
  // stty prints a minus before a flag that is off. A raw PTY has line editing, echo and signal
  // keys off; an interactive one has them on.
  for (const auto& c : std::vector<Case>{{false, {"-icanon", "-echo", "-isig"}}, {true, {"icanon", "echo", "isig"}}}) {
    // The last text has no newline and comes right before the exit, so it is lost if the final
    // read stops too early.
    auto request = sh("stty -a; printf last-bytes");
    request.interactive = c.interactive;
    auto record = spawn_pty_shell(manager, request, {});
    ASSERT_TRUE(record) << record.error().report();
    EXPECT_EQ(record->pty_mode, c.interactive ? PtyMode::interactive : PtyMode::raw);
    EXPECT_TRUE(record->capabilities.resize);
    EXPECT_FALSE(record->capabilities.stderr_log);
    EXPECT_FALSE(record->capabilities.stderr_subscribe);
    const std::string out = test::drain_live_output(manager, record->id);
    // The output is compared word by word, because a search for "echo" in the whole text would
    // also succeed on "-echo".
    std::set<std::string> words;
    std::istringstream split(out);
    for (std::string word; split >> word;) words.insert(word);
    for (const auto& flag : c.present) EXPECT_TRUE(words.contains(flag)) << flag << " in " << out;
    EXPECT_TRUE(out.ends_with("last-bytes")) << out;
    // The log is read after the drain and the flush, and must then equal what the reads returned,
    // byte for byte.
    ASSERT_TRUE(flush_shell_output_log(manager, record->id));
    EXPECT_EQ(test::read_text(record->stdout_log), out);
    // A terminal has a single output stream, so the stderr log exists but stays empty.
    EXPECT_EQ(test::read_text(record->stderr_log), "");
    EXPECT_EQ(test::wait_exited(manager, record->id).exit_code, 0);
  }
}

TEST(Spawn, PtyInputReachesTheChild) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto request = sh("read line; echo got:$line");
  request.interactive = true;
  auto record = spawn_pty_shell(manager, request, {});
  ASSERT_TRUE(record);
  ASSERT_TRUE(send_shell_input(manager, record->id, "abc", true));
  const std::string out = test::drain_live_output(manager, record->id);
  // With echo on, the typed line appears in the output too. The "got:" prefix proves that the
  // child itself read the input.
  EXPECT_NE(out.find("got:abc"), std::string::npos) << out;
  // Ending a PTY's input only changes the entry: the terminal stays open.
  auto other = spawn_pty_shell(manager, sh("sleep 30"), {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(close_owned_shell_input(manager, other->id));
  auto state = get_pipe_shell_state(manager, other->id);
  ASSERT_TRUE(state && *state);
  // The state reports the input as closed while the child goes on running, unlike a pipe shell,
  // whose child sees an end of file.
  EXPECT_FALSE((*state)->stdin_open);
  EXPECT_EQ((*state)->status, VelmorNativeShellStatus::running);
  ASSERT_TRUE(terminate_shell(manager, other->id));
  test::wait_exited(manager, other->id);
}

TEST(Spawn, APtysPromptMarksLeaveItsOutputAndTellItsPrompt) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // A prompt, a line read at it, then the end of that command.
  auto request = sh("printf '\\033]133;A\\007$ '; read line; printf '\\033]133;C\\007got:%s\\n' \"$line\"");
  // The script prints a mark made of ESC, "]133;A" and BEL ahead of the "$ ", and one with C after
  // the line was read. These are the usual terminal marks around a prompt and its command.
  request.interactive = true;
  auto record = spawn_pty_shell(manager, request, {});
  ASSERT_TRUE(record);
  std::string out;
  // The prompt text may arrive in pieces, so reads of up to 5 seconds each go on until it is
  // complete. A read that brings nothing fails the test and so ends the loop.
  while (out.find("$ ") == std::string::npos) {
    auto chunk = read_shell_output(manager, record->id, 5, 0);
    ASSERT_TRUE(chunk && *chunk);
    out += **chunk;
  }
  auto at_prompt = shell_prompt_state(manager, record->id);
  ASSERT_TRUE(at_prompt && *at_prompt);
  // "marked" tells that a mark was seen at all, and "free" that the shell is waiting at its
  // prompt.
  EXPECT_TRUE((*at_prompt)->marked && (*at_prompt)->free);
  ASSERT_TRUE(send_shell_input(manager, record->id, "abc", true));
  auto typed = shell_prompt_state(manager, record->id);
  ASSERT_TRUE(typed && *typed);
  // No output was read since the input was sent, so it is the sending itself that ends the free
  // state, without waiting for the mark with C.
  EXPECT_FALSE((*typed)->free);
  out += test::drain_live_output(manager, record->id);
  // The marks are taken out of what callers read, and the check of the log below shows that they
  // don't reach the file either.
  EXPECT_EQ(out.find("133;"), std::string::npos) << out;
  EXPECT_NE(out.find("got:abc"), std::string::npos) << out;
  ASSERT_TRUE(flush_shell_output_log(manager, record->id));
  EXPECT_EQ(test::read_text(record->stdout_log), out);
  // A pipe shell has none.
  auto pipe = spawn_pipe_shell(manager, sh("true"), {});
  ASSERT_TRUE(pipe);
  auto none = shell_prompt_state(manager, pipe->id);
  ASSERT_TRUE(none);
  // For a pipe shell the call succeeds with no state, so the result and the optional have to be
  // told apart.
  EXPECT_FALSE(*none);
  test::wait_exited(manager, record->id);
  test::wait_exited(manager, pipe->id);
}

TEST(Spawn, AReadThatFindsOnlyPromptMarksWaitsOnForOutput) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // The marks alone, then a line only once something is typed.
  auto request = sh("stty -echo; printf '\\033]133;D;0\\007\\033]133;A\\007'; read line; printf 'after-%s' \"$line\"");
  request.interactive = true;
  auto record = spawn_pty_shell(manager, request, {});
  ASSERT_TRUE(record);
  Result<std::optional<std::string>> read = std::optional<std::string>{};
  // The read may wait up to 30 seconds and must run beside this thread, which has to send the
  // input that the child is waiting for.
  std::thread reader([&] { read = read_shell_output(manager, record->id, 30, 0); });
  // Typed only once the read has taken the marks in.
  ASSERT_TRUE(test::wait_until([&] {
    // The state becomes marked only when a read takes the marks in, so this proves that the reader
    // has got past them and is still waiting.
    auto state = shell_prompt_state(manager, record->id);
    return state && *state && (*state)->marked;
  }));
  ASSERT_TRUE(send_shell_input(manager, record->id, "go", true));
  reader.join();
  // A read that returned as soon as it found the marks would have no text to give and would fail
  // here.
  ASSERT_TRUE(read && *read);
  // The read may return after the first piece of the line, so the rest is drained and both parts
  // are compared together.
  EXPECT_EQ(**read + test::drain_live_output(manager, record->id), "after-go");
  test::wait_exited(manager, record->id);
}

TEST(Spawn, ReadingOutputEdgeCases) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto proc = spawn_proc_shell(manager, sh("sleep 30"), {});
  ASSERT_TRUE(proc);
  // Reading a proc shell is no error: the call succeeds with no text, and so does the query for
  // its state below.
  auto none = read_shell_output(manager, proc->id, 0, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*get_pipe_shell_state(manager, proc->id));
  // The long wait is not used for an unknown id. The call returns at once, or the test would hang
  // for weeks.
  auto unknown = read_shell_output(manager, "vlm_unknown", 3000000, 0);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // Far more than one call may return: each call stops at 64 chunks of 64 KiB.
  auto big = spawn_pipe_shell(manager, sh("head -c 6000000 /dev/zero"), {});
  ASSERT_TRUE(big);
  std::size_t total = 0;
  std::size_t largest = 0;
  // The pieces are only counted, and the largest is remembered. The total must be exact, so a byte
  // lost or returned twice keeps the wait from succeeding.
  ASSERT_TRUE(test::wait_until([&] {
    auto got = read_shell_output(manager, big->id, 0, 50000000);
    if (got && *got) {
      total += (*got)->size();
      largest = std::max(largest, (*got)->size());
    }
    return total == 6000000;
  }));
  // One call may return at most 64 * 65,536 = 4,194,304 bytes, which is less than the 6,000,000
  // written, so at least two calls are needed.
  EXPECT_LE(largest, 64u * 65536u);
  test::wait_exited(manager, big->id);
  ASSERT_TRUE(terminate_shell(manager, proc->id));
  test::wait_exited(manager, proc->id);
}

TEST(Spawn, ExactlyOneFullChunkIsReadWhole) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // 65,536 bytes fill an empty pipe exactly; the marker tells that all of them are in it.
  const auto marker = tmp.path() / "written";
  auto shell = spawn_pipe_shell(manager, sh("head -c 65536 /dev/zero; touch '" + marker.string() + "'; sleep 30"), {});
  ASSERT_TRUE(shell);
  // Nothing is read until the marker exists. The later sleep keeps the pipe open, so the first
  // read meets a full pipe and not an end of file.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(marker); }));
  // The full read is followed by another, which finds nothing ready and ends the call normally.
  auto got = read_shell_output(manager, shell->id, 0, 0);
  ASSERT_TRUE(got) << got.error().report();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->size(), 65536u);
  // The pipe is empty but still open, which gives a successful call with no text.
  auto after = read_shell_output(manager, shell->id, 0, 0);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  ASSERT_TRUE(terminate_shell(manager, shell->id));
  test::wait_exited(manager, shell->id);
}

TEST(Spawn, AHugeWaitIsCappedAndStillEndsWithOutput) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // 3,000,000 s is more milliseconds than poll takes: the wait is capped at 2,147,483,647 ms, not
  // wrapped into a short or negative one, so the call waits for the late output and returns it.
  auto shell = spawn_pipe_shell(manager, sh("sleep 0.3; printf late; sleep 30"), {});
  ASSERT_TRUE(shell);
  // Together the two arguments make 3,000,000,999 ms, above the cap. The sleep after the output
  // keeps the stream open, so it is the text that ends the wait and not the child's exit.
  auto got = read_shell_output(manager, shell->id, 3000000, 999999999);
  ASSERT_TRUE(got) << got.error().report();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, "late");
  ASSERT_TRUE(terminate_shell(manager, shell->id));
  test::wait_exited(manager, shell->id);
}

TEST(Spawn, Subscriptions) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto pty = spawn_pty_shell(manager, sh("sleep 30"), {});
  ASSERT_TRUE(pty);
  // A queue without room could never deliver anything, so a capacity of zero is refused with an
  // error.
  EXPECT_EQ(subscribe_shell_output(manager, pty->id, OutputStream::stdout_stream, 0).error().message(),
            "native output subscription capacity must be greater than zero");
  // The error stream of a PTY child goes to the same terminal, so there is nothing separate to
  // subscribe to.
  EXPECT_EQ(subscribe_shell_output(manager, pty->id, OutputStream::stderr_stream, 4).error().message(),
            "native shell " + pty->id + " does not expose Stderr subscription");
  // An unknown id is not an error here but a success without a subscription.
  EXPECT_FALSE(*subscribe_shell_output(manager, "vlm_unknown", OutputStream::stdout_stream, 4));

  // The child waits for the subscribers, then writes three separate chunks.
  const auto go = tmp.path() / "go";
  // The child polls for the file and the pauses of 0.3 s keep its three letters from being read as
  // one chunk.
  auto proc = spawn_proc_shell(manager, sh("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; "
                                          "printf a; sleep 0.3; printf b; sleep 0.3; printf c"), {});
  ASSERT_TRUE(proc);
  // The queue has room for one chunk and isn't read until the child has written everything, so it
  // has to overflow.
  auto slow = subscribe_shell_output(manager, proc->id, OutputStream::stdout_stream, 1);
  auto steady = subscribe_shell_output(manager, proc->id, OutputStream::stdout_stream, 16);
  ASSERT_TRUE(slow && *slow && steady && *steady);
  std::ofstream(go).put('x');
  std::vector<ShellOutputChunk> chunks;
  for (int i = 0; i < 3; ++i) {
    auto chunk = select_subscription_output(**steady);
    ASSERT_TRUE(chunk);
    chunks.push_back(*chunk);
  }
  EXPECT_EQ(chunks[0].data, "a");
  EXPECT_EQ(chunks[0].dropped_before, 0u);
  // The "a" fills the slow queue, so "b" finds no room there and that subscriber is dropped. The
  // chunk "b" therefore carries the count 1, and "c" carries 1 again because nobody else was
  // dropped.
  EXPECT_EQ(chunks[1].data, "b");
  EXPECT_EQ(chunks[1].dropped_before, 1u);
  EXPECT_EQ(chunks[2].dropped_before, 1u);
  // The chunk that was already queued is still delivered to the dropped subscriber, and only then
  // does its subscription end.
  auto first = select_subscription_output(**slow);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "a");
  EXPECT_FALSE(select_subscription_output(**slow));
  // The slow one ended for falling behind, which its reader can tell from an end of the output.
  EXPECT_TRUE((*slow)->overflowed());
  EXPECT_FALSE((*steady)->overflowed());

  // Cancelling wakes a blocked waiter.
  auto waiting = subscribe_shell_output(manager, pty->id, OutputStream::stdout_stream, 4);
  ASSERT_TRUE(waiting && *waiting);
  // The variable starts with a chunk in it, so an empty value after the join proves that the
  // waiter returned and found nothing.
  std::optional<ShellOutputChunk> result = ShellOutputChunk{};
  std::thread waiter([&] { result = select_subscription_output(**waiting); });
  // The pause gives the thread time to block inside the call; the shell itself prints nothing that
  // could wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*waiting)->cancel_sender.cancel();
  waiter.join();
  EXPECT_FALSE(result);
  // A cancelled subscription did not fall behind, so it must not look like an overflow.
  EXPECT_FALSE((*waiting)->overflowed());
  ASSERT_TRUE(terminate_shell(manager, pty->id));
  test::wait_exited(manager, pty->id);
}

TEST(Spawn, ForwardedOutputTakesWhatIsQueuedBehindItWithTheLatestDropCount) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  const auto go = tmp.path() / "go";
  auto proc = spawn_proc_shell(manager, sh("while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; "
                                          "printf a; sleep 0.3; printf b; sleep 0.3; printf c"), {});
  ASSERT_TRUE(proc);
  // The order of these three matters. The slow one overflows and creates the drop count, and the
  // witness is subscribed last so that its chunks arrive after the forwarded one's.
  auto slow = subscribe_shell_output(manager, proc->id, OutputStream::stdout_stream, 1);
  auto forwarded = subscribe_shell_output(manager, proc->id, OutputStream::stdout_stream, 16);
  auto witness = subscribe_shell_output(manager, proc->id, OutputStream::stdout_stream, 16);
  ASSERT_TRUE(slow && *slow && witness && *witness && forwarded && *forwarded);
  std::ofstream(go).put('x');
  // A chunk reaches the subscribers in the order they came: once the witness, the last, has "c",
  // so has the forwarded one.
  std::string seen;
  // The witness is read until it has all three letters, after which they are also waiting in the
  // forwarded queue.
  while (seen.size() < 3) {
    auto chunk = select_subscription_output(**witness);
    ASSERT_TRUE(chunk);
    seen += chunk->data;
  }
  ForwardPace pace;
  // One call takes the three waiting chunks and returns them joined, so the reader gets "abc"
  // instead of just "a".
  auto chunk = select_forwarded_output(**forwarded, pace);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data, "abc");
  EXPECT_EQ(chunk->dropped_before, 1u);  // the slow subscriber was cut off at "b"
  // The pace keeps count of the bytes handed out: three letters, three bytes.
  EXPECT_EQ(pace.burst_bytes, 3u);
  test::wait_exited(manager, proc->id);
}
TEST(Spawn, DescriptorsAreNotInheritedAndLogsAppend) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto pty = spawn_pty_shell(manager, sh("sleep 30"), {});
  auto pipe = spawn_pipe_shell(manager, sh("sleep 30"), {});
  ASSERT_TRUE(pty && pipe);
  // A socket opened without close-on-exec, as Asio opens its own, stays in this process too.
  const int inheritable = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inheritable, 0);
  ASSERT_EQ(::listen(inheritable, 1), 0);
  // $$ is the shell's own pid, so the listing is of the descriptors that the shell was started
  // with.
  auto lister = spawn_proc_shell(manager, sh("ls /proc/$$/fd"), {});
  ::close(inheritable);
  ASSERT_TRUE(lister);
  test::wait_exited(manager, lister->id);
  // The child holds its three streams and nothing else.
  std::set<int> held;
  std::istringstream listing(test::read_text(lister->stdout_log));
  // The names in that folder are plain numbers, so they can be read as integers up to the end of
  // the text.
  for (int fd; listing >> fd;) held.insert(fd);
  EXPECT_EQ(held, (std::set<int>{0, 1, 2}));

  // A log truncated by somebody else gets no hole of NUL bytes from the writer.
  const auto go = tmp.path() / "go";
  auto writer = spawn_proc_shell(manager, sh("printf aaaaaaaa; while [ ! -e '" + go.string() +
                                            "' ]; do sleep 0.02; done; printf b"), {});
  ASSERT_TRUE(writer);
  // The first write has to be in the file before the truncation, or it could land afterwards and
  // change the result.
  ASSERT_TRUE(test::wait_until([&] { return test::read_text(writer->stdout_log) == "aaaaaaaa"; }));
  fs::resize_file(writer->stdout_log, 0);
  std::ofstream(go).put('x');
  test::wait_exited(manager, writer->id);
  // A writer that went on at its old offset 8 would leave eight NUL bytes before the "b". The
  // write has to go to the present end of the file, which is 0.
  EXPECT_EQ(test::read_text(writer->stdout_log), "b");
  for (const auto& id : {pty->id, pipe->id}) {
    ASSERT_TRUE(terminate_shell(manager, id));
    test::wait_exited(manager, id);
  }
}

TEST(Spawn, NothingStartsOnceStopped) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // The stop comes before the first spawn, so the listing below also shows that a refused request
  // leaves no entry behind.
  stop_spawning(manager);
  auto refused = spawn_proc_shell(manager, sh("exit 0"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "velmor runtime is stopping: no new shell may start");
  auto listed = list_live_shells(manager);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST(Spawn, ServerChildrenShareTheGroupWorkerPtyChildrenLeadASession) {
  TempDir tmp;
  // The process group and the session of the test itself, in the same form that the ids lambda
  // returns below.
  const std::string own = std::to_string(::getpgrp()) + " " + std::to_string(::getsid(0));
  // The loop runs a manager with both worker options off and then one with both on. The PTY
  // child's group and session must differ between them, and the proc child's must not.
  for (bool worker : {false, true}) {
    auto manager = test::make_manager(tmp, {.pty_session_leader = worker, .pty_flush_before_delivery = worker});
    auto pty = spawn_pty_shell(manager, sh("sleep 30"), {});
    auto proc = spawn_proc_shell(manager, sh("sleep 30"), {});
    ASSERT_TRUE(pty && proc);
    auto ids = [](std::uint32_t pid) {
      // The equals signs make ps leave out its headings, and the stream extraction then drops the
      // padding before the numbers.
      auto text = test::run_capture("ps -o pgid=,sid= -p " + std::to_string(pid));
      std::istringstream in(text);
      std::string pgid, sid;
      in >> pgid >> sid;
      return pgid + " " + sid;
    };
    // If ps prints nothing, both parts are empty and the lambda returns a single blank, so that
    // value counts as not ready yet.
    ASSERT_TRUE(test::wait_until([&] { return !ids(pty->pid).empty() && ids(pty->pid) != " "; }));
    // A session leader has its own pid as its group and as its session.
    const std::string leader = std::to_string(pty->pid) + " " + std::to_string(pty->pid);
    EXPECT_EQ(ids(pty->pid), worker ? leader : own);
    EXPECT_EQ(ids(proc->pid), own);
    for (const auto& id : {pty->id, proc->id}) {
      ASSERT_TRUE(terminate_shell(manager, id));
      test::wait_exited(manager, id);
    }
  }
}

TEST(Spawn, WorkerPtyOutputIsLoggedBeforeSubscribersSeeIt) {
  TempDir tmp;
  auto manager = test::make_manager(tmp, {.pty_session_leader = true, .pty_flush_before_delivery = true});
  auto pty = spawn_pty_shell(manager, sh("printf hello; sleep 30"), {});
  ASSERT_TRUE(pty);
  // The first read comes after this subscription, so the text printed in the meantime still passes
  // through it.
  auto subscription = subscribe_shell_output(manager, pty->id, OutputStream::stdout_stream, 8);
  ASSERT_TRUE(subscription && *subscription);
  std::string read;
  ASSERT_TRUE(test::wait_until([&] {
    auto got = read_shell_output(manager, pty->id, 0, 50000000);
    if (got && *got) read += **got;
    return read == "hello";
  }));
  auto chunk = select_subscription_output(**subscription);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->data, "hello");
  // The log is read without a flush call before it, unlike in the other PTY tests: with this
  // option the bytes are already in the file when a subscriber gets them.
  EXPECT_EQ(test::read_text(pty->stdout_log), "hello");
  ASSERT_TRUE(terminate_shell(manager, pty->id));
  test::wait_exited(manager, pty->id);
}

// A follower re-reads the log when told of a chunk: what it was told of must be there already,
// whether the reactor reads the stream (proc) or callers do (pipe).
TEST(Spawn, OutputIsInTheLogWhenSubscribersSeeIt) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // The lines come 2 ms apart, so reading, logging and delivering overlap many times. The sleep at
  // the end keeps the stream from closing during the check.
  const auto script = sh("i=0; while [ $i -lt 300 ]; do echo line $i; i=$((i+1)); sleep 0.002; done; sleep 30");
  for (auto spawn : {spawn_proc_shell, spawn_pipe_shell}) {
    auto shell = spawn(manager, script, {});
    ASSERT_TRUE(shell);
    // The queue has room for more chunks than the 300 lines can make, so the subscriber isn't cut
    // off while it compares files.
    auto subscription = subscribe_shell_output(manager, shell->id, OutputStream::stdout_stream, 1024);
    ASSERT_TRUE(subscription && *subscription);
    // Two threads use this flag, one setting it and one polling it, so it has to be atomic.
    std::atomic<bool> done = false;
    std::thread caller([&] {  // a pipe shell's output moves only while someone reads it
      while (!done && shell->backend == "pipe") (void)read_shell_output(manager, shell->id, 0, 20000000);
    });
    std::string seen;  // from wherever the subscription began
    while (!seen.ends_with("line 299\n")) {
      auto chunk = select_subscription_output(**subscription);
      if (!chunk) break;
      seen += chunk->data;
      // The log is checked after every chunk, at the moment its delivery is known. A substring
      // search is used because the subscription may have missed the first lines, so the text seen
      // needn't start where the file does.
      if (test::read_text(shell->stdout_log).find(seen) == std::string::npos) break;
    }
    // The flag has to be set before the join, or the thread reading the pipe shell would go on
    // forever. For the proc shell its loop has ended at once.
    done = true;
    caller.join();
    EXPECT_TRUE(seen.ends_with("line 299\n")) << shell->backend << ": the log lacks what was told: " << seen;
    ASSERT_TRUE(terminate_shell(manager, shell->id));
    test::wait_exited(manager, shell->id);
  }
}

TEST(Spawn, SecretStaysOutOfRecordsAndEvents) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto events = subscribe_manager_events(manager);
  auto record = spawn_proc_shell(manager, sh("exit 0"), {});
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->env.contains("FRAMEWORK_SHELLS_SECRET"));
  EXPECT_FALSE(std::count(record->env_keys.begin(), record->env_keys.end(), "FRAMEWORK_SHELLS_SECRET"));
  test::wait_exited(manager, record->id);
  // The record travels inside each event, so every copy handed to subscribers is checked as well
  // as the returned one.
  for (const auto& event : take_events(events)) EXPECT_FALSE(event.record.env.contains("FRAMEWORK_SHELLS_SECRET"));
  EXPECT_EQ(test::read_text(record->record_path).find(manager.config.secret), std::string::npos);
}

TEST(Spawn, TheRunSecretReachesNoChildAndOtherSecretsStayWithTheirChild) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto events = subscribe_manager_events(manager);
  const std::string given = "caller-given-secret-7f3a";
  const std::string token = "worker-token-0c1d";
  // The script prints both variables with a bar between them, so the log shows for each whether
  // the child received it.
  auto request = sh("printf '%s|%s' \"$FRAMEWORK_SHELLS_SECRET\" \"$ZV_APP_WORKER_TOKEN\"");
  request.env = {{"FRAMEWORK_SHELLS_SECRET", given}, {"ZV_APP_WORKER_TOKEN", token}, {"A", "1"}};
  // The create path records the request's env as the overrides.
  auto record = create_proc_shell(manager, request);
  ASSERT_TRUE(record) << record.error().report();
  // The two secrets are left out of the recorded overrides, while the harmless variable next to
  // them is kept.
  EXPECT_EQ(record->env_overrides, (EnvMap{{"A", "1"}}));
  EXPECT_FALSE(record->env.contains("FRAMEWORK_SHELLS_SECRET"));
  EXPECT_FALSE(record->env.contains("ZV_APP_WORKER_TOKEN"));
  auto exited = test::wait_exited(manager, record->id);
  // Not even a caller hands the run secret on; a token meant for the child reaches it.
  EXPECT_EQ(test::read_text(record->stdout_log), "|" + token);
  const std::string meta = test::read_text(record->record_path);
  for (const auto& secret : {given, token, manager.config.secret}) EXPECT_EQ(meta.find(secret), std::string::npos);
  EXPECT_EQ(meta.find("\"FRAMEWORK_SHELLS_SECRET\""), std::string::npos);
  auto reloaded = load_shell_record(record->record_path);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->env_overrides, (EnvMap{{"A", "1"}}));
  // The record as returned, as updated at the exit and as loaded from disk are each turned into a
  // payload, because a secret could come back at any of these steps.
  for (const auto& shell : {*record, exited, *reloaded}) {
    const std::string payload = shell_payload_from_entry(shell).dump();
    for (const auto& secret : {given, token, manager.config.secret})
      EXPECT_EQ(payload.find(secret), std::string::npos);
  }
  const auto seen = take_events(events);
  // One event for the start and one for the exit; the exact count makes sure that the loop below
  // doesn't run over an empty list.
  EXPECT_EQ(seen.size(), 2u);
  for (const auto& event : seen) {
    EXPECT_FALSE(event.record.env_overrides.contains("ZV_APP_WORKER_TOKEN"));
    EXPECT_FALSE(event.record.env.contains("FRAMEWORK_SHELLS_SECRET"));
  }
}

TEST(Spawn, TheUsersOwnProgramsGetNoneOfTheFrameworksVariables) {
  TempDir tmp;
  NativeManagerOptions options;
  options.user_children = true;
  auto manager = test::make_manager(tmp, options);
  ScopedEnv inherited({"FRAMEWORK_SHELLS_", "FWSCHILD", "ZOV_", "ZV_", "KEPT_"},
                      {{"ZOV_SERVER_TOKEN", "t"}, {"ZV_APP_WORKER_TOKEN", "w"}, {"FRAMEWORK_SHELLS_BASE_DIR", "/b"},
                       {"FWSCHILD", "1"}, {"KEPT_BY_THE_SHELL", "yes"}});
  auto request = sh("env > \"$OUT\"");
  // The profile id has one of the framework's prefixes but is asked for by the request, which sets
  // it apart from the inherited variables above.
  request.env = {{"OUT", (tmp.path() / "env.txt").string()}, {"ZOV_RUN_PROFILE_ID", "asked-for"}};
  auto record = spawn_proc_shell(manager, request, {});
  ASSERT_TRUE(record) << record.error().report();
  test::wait_exited(manager, record->id);
  std::vector<std::string> framework;
  std::istringstream lines(test::read_text(tmp.path() / "env.txt"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("FRAMEWORK_SHELLS_") || line.starts_with("FWSCHILD") || line.starts_with("ZOV_") ||
        line.starts_with("ZV_"))
      framework.push_back(line);
  // What the spawn itself asks for still reaches the program; the rest of the user's environment too.
  EXPECT_EQ(framework, std::vector<std::string>{"ZOV_RUN_PROFILE_ID=asked-for"});
  EXPECT_NE(test::read_text(tmp.path() / "env.txt").find("KEPT_BY_THE_SHELL=yes\n"), std::string::npos);
}

TEST(Spawn, LogsAndRecordsAreTheUsersAlone) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto record = spawn_pty_shell(manager, sh("echo private"), {});
  ASSERT_TRUE(record) << record.error().report();
  test::wait_exited(manager, record->id);
  auto mode = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask removes the file type and keeps the permission bits together with setuid, setgid
    // and sticky, so an unexpected special bit would show as well.
    return st.st_mode & 07777;
  };
  // 0600 lets only the owner read and write a file, and 0700 lets only the owner enter a folder.
  // Both the record's own folder and the shared log folder are held to that.
  EXPECT_EQ(mode(record->stdout_log), 0600u);
  EXPECT_EQ(mode(record->record_path), 0600u);
  EXPECT_EQ(mode(record->record_path.parent_path()), 0700u);
  EXPECT_EQ(mode(manager.config.logs_dir), 0700u);
}

TEST(Manager, EventsAndPoisonedLocks) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // This shell starts before the subscription, so its Spawned event must not appear in the list
  // below, although its exit may.
  auto early = spawn_proc_shell(manager, sh("exit 0"), {});
  ASSERT_TRUE(early);
  auto events = subscribe_manager_events(manager);
  test::wait_exited(manager, early->id);
  auto a = spawn_proc_shell(manager, sh("sleep 30"), {});
  auto b = spawn_proc_shell(manager, sh("sleep 30"), {});
  ASSERT_TRUE(a && b);
  std::vector<std::string> spawned;
  for (const auto& event : take_events(events)) {
    EXPECT_EQ(event.shell_id, event.record.id);
    if (event.kind == NativeShellEventKind::Spawned) spawned.push_back(event.shell_id);
  }
  // The order must be that of the spawns, with nothing from the earlier shell.
  EXPECT_EQ(spawned, (std::vector<std::string>{a->id, b->id}));
  auto live = list_live_shells(manager);
  ASSERT_TRUE(live);
  // The shell that has exited still counts, as its entry stays in the manager beside the two
  // running ones.
  ASSERT_EQ(live->size(), 3u);
  EXPECT_TRUE(std::is_sorted(live->begin(), live->end(), [](auto& x, auto& y) { return x.id < y.id; }));
  ASSERT_TRUE(shutdown_all(manager));
  // The shutdown marks the records; the reactor reaps the children (no zombie outlives the test).
  ASSERT_TRUE(test::wait_until([&] { return !read_proc_stat(a->pid) && !read_proc_stat(b->pid); }));

  // A thread that unwinds while holding the manager lock poisons it for good.
  std::thread([&] {
    try {
      auto held = manager.shells->lock(kManagerLockPoisoned);
      // The guard is destroyed while the exception unwinds, which is what poisons the lock. The
      // catch is inside the thread, because an exception leaving a thread function ends the whole
      // process.
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  }).join();
  // Listing, spawning and looking up all report the lock's message, although the thread that held
  // it is long gone.
  EXPECT_EQ(list_live_shells(manager).error().message(), "native manager lock poisoned");
  EXPECT_EQ(spawn_proc_shell(manager, sh("exit 0"), {}).error().message(), "native manager lock poisoned");
  EXPECT_EQ(get_shell_record(manager, a->id).error().message(), "native manager lock poisoned");
}

TEST(Manager, ALiveShellWinsOverARecordFileWithItsId) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto shell = spawn_proc_shell(manager, sh("sleep 30"), {});
  ASSERT_TRUE(shell);
  // Somebody rewrites the file: the listing and the lookup still show the live copy.
  NativeShellRecord stale = *shell;
  // Both the label and the status are changed, so either field would show if the file's copy were
  // used.
  stale.label = "from-the-file";
  stale.status = VelmorNativeShellStatus::exited;
  ASSERT_TRUE(write_shell_record(stale, shell->record_path));
  auto found = get_shell_record(manager, shell->id);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->label, "test");
  EXPECT_EQ((*found)->status, VelmorNativeShellStatus::running);
  // The shell belongs to this manager, so meeting its record on disk must not turn it into an
  // adopted one.
  EXPECT_FALSE((*found)->adopted);
  auto listed = list_shells(manager);
  ASSERT_TRUE(listed);
  // The live entry and the file share an id and must appear as one shell, not two.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().label, "test");
  EXPECT_EQ(listed->front().status, VelmorNativeShellStatus::running);
  ASSERT_TRUE(terminate_shell(manager, shell->id));
  test::wait_exited(manager, shell->id);
}

TEST(Manager, WithoutFlagsOnlyTheReactorThreadStarts) {
  TempDir tmp;
  // The configuration is resolved from this map, with a temporary base folder.
  auto config = resolve_runtime_config({{"FRAMEWORK_SHELLS_BASE_DIR", (tmp.path() / "base").string()},
                                        {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "fp"},
                                        {"FRAMEWORK_SHELLS_SECRET", "s"}});
  ASSERT_TRUE(config);
  auto threads = [] {
    // Linux lists one folder here for each thread of the process, so the number of entries is the
    // number of threads.
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  };
  struct Case {
    EnvMap flags;
    long started;
  };
  // The second case sets both flags and still expects a single new thread.
  const std::vector<Case> cases = {
      {{}, 1},
      {{{"FRAMEWORK_SHELLS_ZEZ_CHILD", "1"}, {"FRAMEWORK_SHELLS_DISABLE_ZEZ_SOCKETIO_PEER", "1"}}, 1},
  };
  for (const auto& c : cases) {
    // Counted in a child process of one thread, where no other test's thread can come or go.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const long before = threads();
      NativeChildSettings settings;
      settings.runtime_id = config->runtime_id;
      settings.run_id = "r";
      settings.env_flags = c.flags;
      auto manager = create_native_manager(*config, settings, true);
      // Counted while the manager is still alive, since its thread belongs to it.
      const long started = threads() - before;
      ::_exit(before == 1 && started == c.started ? 0 : 10 + static_cast<int>(started));
    }
    // The child leaves by _exit, so it runs none of the test program's exit handlers. Its code is
    // 0 for the expected count and otherwise 10 plus the number started: two threads would give
    // 12.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.flags.size() << " flags";
  }
}

TEST(Spawn, AChildWhoseRecordCannotBeWrittenIsKilledAndReaped) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  fs::remove_all(manager.config.metadata_dir);
  // A plain file now stands where the folder was, so the record's folder can't be created. The
  // child has already been started by then and has to be cleaned up.
  std::ofstream(manager.config.metadata_dir) << "not a folder";
  NativeSpawnRequest request;
  // The odd duration makes this command line easy to tell from any other sleep in the process
  // list.
  request.command = {"sleep", "4243.5"};
  auto failed = spawn_pty_shell(manager, request, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to create record dir ")) << failed.error().message();
  // The pattern is tied to both ends of the line, so it doesn't match the grep command or the
  // shell that carries the same text.
  EXPECT_EQ(test::run_capture("ps -e -o args= | grep -c '^sleep 4243.5$'"), "0\n");
  // A killed child stays as a zombie, with a state starting with Z, until its parent waits for it.
  // None may be left among this process's children.
  EXPECT_EQ(test::run_capture("ps -o stat= --ppid " + std::to_string(::getpid()) + " | grep -c '^Z'"), "0\n");
  // The failed spawn must not leave an entry in the manager either.
  EXPECT_TRUE(list_live_shells(manager)->empty());
}

}  // namespace
}  // namespace zov::velmor
