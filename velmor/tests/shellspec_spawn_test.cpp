// Spawning from shellspec entries: overlays, PTY modes, readiness probes and applying documents.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "support.hpp"
#include "velmor/shellspec_spawn.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"

namespace zov::velmor {
namespace {

using test::TempDir;

// The key picks the entry under "shells" and becomes its spec id, which error messages quote.
// Documents here name their one shell "s", so the default fits.
ShellspecEntry entry_from(const std::string& json, const std::string& key = "s") {
  auto entry = parse_shellspec_document(Json::parse(json), key);
  EXPECT_TRUE(entry) << entry.error().report();
  return *entry;
}

// A listening loopback socket; its port.
struct Listener {
  Listener() {
    fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, which lets the kernel choose a free one, so tests running side by side
    // do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd.get(), 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    // The port the kernel chose comes back in network byte order and must be turned round before
    // it is pasted into a document.
    port = ntohs(addr.sin_port);
  }
  // Owns the socket: the port stops listening when the Listener goes, or earlier if a test resets
  // it.
  Fd fd;
  std::uint16_t port = 0;
};

TEST(ShellspecSpawn, OverlaysAndRefusals) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto entry = entry_from(R"({"shells":{"s":{"command":["sh","-c","exit 0"],"env":{"A":"1","B":"2"},
      "ui":{"x":1,"y":2},"subgroups":["g"],"log_codecs":{"stdout":"json"}}}})");
  ShellspecSpawnOptions options;
  // The options are laid over the entry's variables one by one: A keeps "1" from the entry, while
  // B changes from "2" to "over".
  options.env = {{"B", "over"}, {"FRAMEWORK_SHELLS_SECRET", "secret-from-options"}};
  // The ui is merged by key as well: x stays 1 and y goes from 2 to 3.
  options.ui = Json{{"y", 3}};
  options.label = "app-worker:demo";
  options.parent_shell_id = "parent";
  auto record = spawn_shell_from_spec(manager, entry, options);
  ASSERT_TRUE(record) << record.error().report();
  EXPECT_EQ(record->label, "app-worker:demo");
  EXPECT_EQ(record->spec_id, "s");
  EXPECT_EQ(record->subgroups, std::vector<std::string>{"g"});
  // The run secret reaches neither the child nor the record: it is dropped from the overrides.
  EXPECT_EQ(record->env_overrides, (EnvMap{{"A", "1"}, {"B", "over"}}));
  EXPECT_EQ(test::read_text(record->record_path).find("secret-from-options"), std::string::npos);
  EXPECT_EQ(record->ui, Json::parse(R"({"x":1,"y":3})"));
  EXPECT_EQ(record->log_codecs, Json::parse(R"({"stdout":"json"})"));
  EXPECT_EQ(record->parent_shell_id, "parent");
  // The app id is not given anywhere; it comes from the label, as the part after "app-worker:".
  EXPECT_EQ(record->app_id, "demo");

  auto off = entry_from(R"({"shells":{"s":{"command":"x","autostart":false}}})");
  EXPECT_EQ(spawn_shell_from_spec(manager, off, {}).error().message(), "shellspec 's' has autostart=false");
  auto odd = entry_from(R"({"shells":{"s":{"command":"x","backend":"docker"}}})");
  EXPECT_EQ(spawn_shell_from_spec(manager, odd, {}).error().message(), "unsupported native shellspec backend 'docker'");
  // The mode is trimmed and put in lower case before it is judged, so the message says 'weird'.
  auto mode = entry_from(R"({"shells":{"s":{"command":"x","backend":"pty","pty_mode":" Weird "}}})");
  EXPECT_EQ(spawn_shell_from_spec(manager, mode, {}).error().message(), "unsupported native PTY mode 'weird'");
  auto listed = list_live_shells(manager);
  // Exited shells still count as live here, so one entry means that none of the three refusals
  // added a shell.
  EXPECT_EQ(listed->size(), 1u);
}

TEST(ShellspecSpawn, PtyModesAreNormalised) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  struct Case {
    std::string mode;
    PtyMode expected;
  };
  // Case and surrounding spaces do not matter, "cooked" is another word for interactive, and an
  // empty mode falls back to interactive too.
  for (const auto& c : std::vector<Case>{{"RAW", PtyMode::raw}, {" Interactive ", PtyMode::interactive},
                                         {"cooked", PtyMode::interactive}, {"", PtyMode::interactive}}) {
    auto entry = entry_from(R"({"shells":{"s":{"command":"true","backend":"pty","pty_mode":")" + c.mode + "\"}}}");
    auto record = spawn_shell_from_spec(manager, entry, {});
    ASSERT_TRUE(record) << c.mode;
    EXPECT_EQ(record->pty_mode, c.expected) << c.mode;
  }
}

TEST(ShellspecSpawn, ReadinessProbes) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // Nobody accepts on this socket, and nobody needs to: the kernel completes connections up to the
  // backlog by itself. The spawned shell only sleeps, so the probe asks whether the port answers,
  // not who opened it.
  Listener listener;
  auto tcp = entry_from(R"({"shells":{"s":{"command":"sleep 30","readiness":{"type":"tcp_port","port":)" +
                        std::to_string(listener.port) + "}}}}");
  auto ready = spawn_shell_from_spec(manager, tcp, {});
  ASSERT_TRUE(ready) << ready.error().report();

  // A PTY's output is drained into its log while the probe waits, so the pattern can match.
  auto regex = entry_from(R"({"shells":{"s":{"command":["sh","-c","sleep 0.2; echo server READY on 1; sleep 30"],
      "backend":"pty","readiness":{"type":"stdout_regex","pattern":"READY on \\d","timeout":10}}}})");
  // The raw string holds two backslashes, which JSON reads as one, so the pattern is "READY on
  // \d". The child sleeps first, so the line appears after the spawn and has to be waited for.
  auto matched = spawn_shell_from_spec(manager, regex, {});
  ASSERT_TRUE(matched) << matched.error().report();
  // A plain process shell's stdout is copied into its log by the reactor.
  auto proc_regex = entry_from(R"({"shells":{"s":{"command":["sh","-c","echo up >&2; echo up; sleep 30"],
      "backend":"proc","readiness":{"type":"stdout_regex","pattern":"^up$","timeout":10}}}})");
  ASSERT_TRUE(spawn_shell_from_spec(manager, proc_regex, {}));

  auto bad = entry_from(R"({"shells":{"s":{"command":"sleep 30","readiness":{"type":"stdout_regex","pattern":"("}}}})");
  auto invalid = spawn_shell_from_spec(manager, bad, {});
  ASSERT_FALSE(invalid);
  // The rest of the message depends on the pattern and the regex library, so only its start is
  // fixed.
  EXPECT_TRUE(invalid.error().message().starts_with("invalid readiness regex ")) << invalid.error().message();
  auto unknown = entry_from(R"({"shells":{"s":{"command":"sleep 30","readiness":{"type":"http"}}}})");
  EXPECT_EQ(spawn_shell_from_spec(manager, unknown, {}).error().message(), "unsupported readiness probe 'http'");
  // The accepted shells would sleep for 30 seconds; they are ended before the manager goes.
  ASSERT_TRUE(shutdown_all(manager));
}

TEST(ShellspecSpawn, ARefusedProbeLeavesNoChildRunning) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // One probe type is unknown, and the other is known but has a pattern that does not compile.
  for (const char* readiness : {R"({"type":"output_match","pattern":"x"})", R"({"type":"stdout_regex","pattern":"("})"}) {
    auto entry = entry_from(std::string(R"({"shells":{"s":{"command":"sleep 30","backend":"pipe","readiness":)") +
                            readiness + "}}}");
    ASSERT_FALSE(spawn_shell_from_spec(manager, entry, {}));
  }
  auto live = list_live_shells(manager);
  ASSERT_TRUE(live);
  // Both refused shells are in the table: the child starts before its probe is judged, so a
  // refusal has to end a process that is already there.
  ASSERT_EQ(live->size(), 2u);
  for (const auto& record : *live) {
    test::wait_exited(manager, record.id);
    EXPECT_FALSE(is_pid_alive(record.pid));
  }
}

TEST(ShellspecSpawn, PipeStdoutMatchesWithoutLosingBytesForItsReader) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  // The line the probe waits for is followed by more output the shell's reader must still get whole.
  auto entry = entry_from(R"({"shells":{"s":{"command":["sh","-c",
      "sleep 0.2; echo starting; echo ready now; head -c 300000 /dev/zero | tr '\\0' x; echo; echo end; sleep 30"],
      "backend":"pipe","readiness":{"type":"stdout_regex","pattern":"(?m)^ready now$","timeout":10}}}})");
  // The (?m) lets ^ and $ match at line ends. Without it the pattern would fail, because
  // "starting" comes before the awaited line.
  auto ready = spawn_shell_from_spec(manager, entry, {});
  ASSERT_TRUE(ready) << ready.error().report();
  // The line is already in the log when the spawn returns, before the test has read any output
  // itself.
  EXPECT_NE(test::read_text(ready->stdout_log).find("ready now\n"), std::string::npos);
  // Everything the probe read comes to the reader first, then the rest, in order and exactly once.
  const std::string expected = "starting\nready now\n" + std::string(300000, 'x') + "\nend\n";
  std::string read;
  ASSERT_TRUE(test::wait_until([&] {
    auto got = read_shell_output(manager, ready->id, 0, 50000000);
    if (got && *got) read += **got;
    // At least as long, not equal: bytes delivered twice would also end the wait, and the
    // comparison after it would then show them. The expected text is 9 + 10 + 300000 + 5 = 300024
    // bytes.
    return read.size() >= expected.size();
  }));
  EXPECT_EQ(read, expected);
  // The log may lag behind what the reader has received, so it is flushed before being compared.
  ASSERT_TRUE(flush_shell_output_log(manager, ready->id));
  EXPECT_EQ(test::read_text(ready->stdout_log), expected);
  ASSERT_TRUE(shutdown_all(manager));
}

TEST(ShellspecSpawn, FailedReadinessEndsTheWholeTree) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  Listener closed;
  const auto port = closed.port;
  // Closing the socket leaves a port number that was just free and where nobody listens, so the
  // probe has to run into its 0.3 second timeout.
  closed.fd.reset();
  auto entry = entry_from(R"({"shells":{"s":{"command":["sh","-c","sleep 30 & sleep 30 & wait"],
      "readiness":{"type":"tcp_port","port":)" + std::to_string(port) + R"(,"timeout":0.3}}}})");
  auto failed = spawn_shell_from_spec(manager, entry, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "shellspec 's' failed readiness (tcp_port)");
  auto live = list_live_shells(manager);
  ASSERT_EQ(live->size(), 1u);
  const auto pid = live->front().pid;
  // Checked without waiting: the shell's process must be gone by the time the failed spawn
  // returns.
  EXPECT_FALSE(is_pid_alive(pid));
  // Lists the parent of every process and looks for the shell's pid as a whole word, so 123 does
  // not match 1234. Empty output means that neither background sleep still has it as parent.
  EXPECT_TRUE(test::run_capture("ps -e -o ppid= | grep -w " + std::to_string(pid)).empty());
  test::wait_exited(manager, live->front().id);

  // A timeout this small becomes zero nanoseconds and must fail at once. It is positive, so it
  // does not count as unset.
  auto tiny = entry_from(R"({"shells":{"s":{"command":"sleep 30","readiness":{"type":"tcp_port","port":1,"timeout":1e-10}}}})");
  EXPECT_EQ(spawn_shell_from_spec(manager, tiny, {}).error().message(), "shellspec 's' failed readiness (tcp_port)");
  // Zero, negative and NaN timeouts give the default of 30 seconds; positive ones are taken as
  // seconds, so 2.5 is 2500 milliseconds.
  EXPECT_EQ(readiness_timeout(0), std::chrono::seconds(30));
  EXPECT_EQ(readiness_timeout(-1), std::chrono::seconds(30));
  EXPECT_EQ(readiness_timeout(NAN), std::chrono::seconds(30));
  EXPECT_EQ(readiness_timeout(1e-10), std::chrono::nanoseconds(0));
  EXPECT_EQ(readiness_timeout(2.5), std::chrono::milliseconds(2500));
}

TEST(ShellspecSpawn, ApplyingDocuments) {
  TempDir tmp;
  auto manager = test::make_manager(tmp);
  auto entries = prepare_shellspec_apply(Json::parse(R"({"shells":{
      "a":{"command":"sleep 30"},
      "b":{"command":"sleep 30","autostart":false},
      "c":{"command":"true"}}})"),
                                         {});
  ASSERT_TRUE(entries);
  auto first = apply_shellspec(manager, *entries, false);
  ASSERT_TRUE(first) << first.error().report();
  // An entry with autostart off is passed over in silence here, while spawning it directly is an
  // error. The results keep the order a, c.
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].spec_id, "a");
  EXPECT_EQ((*first)[1].spec_id, "c");
  // The second apply must find "c" ended; if it were still running, it would not be started again.
  test::wait_exited(manager, (*first)[1].id);

  // Running shells are found by their spec id; an exited one starts again.
  auto second = apply_shellspec(manager, *entries, false);
  ASSERT_TRUE(second);
  // Only shells started by this call are returned, so the running "a" is not among them.
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].spec_id, "c");

  // Has no spec id, so it belongs to no entry of the document and is what pruning should end.
  NativeSpawnRequest stray;
  stray.command = {"sleep", "30"};
  auto created = create_proc_shell(manager, stray);
  ASSERT_TRUE(created);
  auto pruned = apply_shellspec(manager, *entries, true);
  ASSERT_TRUE(pruned);
  test::wait_exited(manager, created->id);
  // Pruning spares "a", whose spec id is among the entries, though this apply did not start it.
  EXPECT_TRUE(is_pid_alive((*first)[0].pid));
  ASSERT_TRUE(shutdown_all(manager));
}

}  // namespace
}  // namespace zov::velmor
