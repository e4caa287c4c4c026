// The native shell manager's output readers and input, and its shutdown: final, and it ends what waits on it.

#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "code_zov/shells/native_shell_manager.hpp"
#include "velmor/record.hpp"

namespace zov::worker {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder for one test. Both tests declare it before the manager, so it is destroyed
// after it, and the manager's environment callback, which holds a reference to it, never outlives
// it.
struct TempDir {
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/zov-shell-manager-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  // This form of remove_all throws on a file-system error, and an exception leaving a destructor
  // ends the process. Nothing should still be writing below the folder by then.
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// True once the record parses and its status is exited. A file that can't be opened reads as empty
// text, so the function can be polled before the record is there.
bool exit_recorded(const fs::path& record_path) {
  std::ifstream in(record_path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto record = velmor::parse_persisted_record(text);
  return record && record->status == velmor::VelmorNativeShellStatus::exited;
}

TEST(NativeShellManager, ShutdownClosesReadersAndRefusesLaterWork) {
  TempDir dir;
  const fs::path spec = dir.path / "shells.yaml";
  // The stream is a temporary, closed and flushed at the end of this statement, so the spec is
  // complete on disk before spawn is given its path.
  std::ofstream(spec) << R"({"shells":{"sleep":{"backend":"pipe","command":["sleep","600"]}}})";
  NativeShellManager shells([&] {
    return EnvMap{{"FRAMEWORK_SHELLS_BASE_DIR", (dir.path / "velmor").string()},
                  {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "manager-test"},
                  {"FRAMEWORK_SHELLS_SECRET", "manager-test-secret"},
                  {"HOME", dir.path.string()}};
  });
  ShellSpawnRequest request;
  request.path = spec.string();
  request.entry = "sleep";
  request.label = "watchexec:code_zov:m";
  request.spec_id = "sleep";
  auto record = shells.spawn(request);
  ASSERT_TRUE(record) << record.error().message();
  auto token = shells.subscribe(record->id);
  ASSERT_TRUE(token) << token.error().message();
  auto nothing = shells.read_now(*token);
  ASSERT_TRUE(nothing) << nothing.error().message();
  // Nothing to read is a success holding an empty optional, distinct from the failure a closed
  // reader gives. The sleep command prints nothing.
  EXPECT_FALSE(*nothing);
  // The outer optional tells whether the read returned at all, the Result inside how it ended. The
  // reader thread writes it, and this thread looks at it only after the join.
  std::optional<Result<std::string>> read;
  std::thread reader([&] { read = shells.read(*token); });
  // The pause gives the thread time to be waiting inside read. With a silent shell, only the
  // shutdown can wake it within the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  shells.shutdown();
  reader.join();
  // The read must have come back, and come back as a failure.
  ASSERT_TRUE(read && !*read);
  EXPECT_EQ(read->error().message(), "closed intelligence reader");
  // A later waiting read needs the runtime; one without waiting refuses the closed reader first.
  EXPECT_EQ(shells.read(*token).error().message(), "native shell manager stopping");
  EXPECT_EQ(shells.read_now(*token).error().message(), "closed intelligence reader");
  EXPECT_EQ(shells.wait_fd(*token).error().message(), "closed intelligence reader");
  // Calls that concern the manager or a shell, not a reader, fail with the manager's own text.
  EXPECT_EQ(shells.list().error().message(), "native shell manager stopping");
  EXPECT_EQ(shells.get_owned_shell(record->id).error().message(), "native shell manager stopping");
  EXPECT_EQ(shells.spawn(request).error().message(), "native shell manager stopping");
  // The shell itself is not ended by the shutdown.
  EXPECT_EQ(::kill(static_cast<pid_t>(record->pid), 0), 0);
  ::kill(static_cast<pid_t>(record->pid), SIGKILL);
  // The runtime goes on watching the shell it started and records its exit in the shell's folder
  // (through a temporary file and a rename); the folder is removed once that record is there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop ends on the record or on the deadline without telling which; the check after it
  // decides.
  while (!exit_recorded(record->record_path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(exit_recorded(record->record_path)) << record->record_path;
}

TEST(NativeShellManager, ReadsWhatIsReadyAndWritesSmallInputAtOnce) {
  TempDir dir;
  const fs::path spec = dir.path / "shells.yaml";
  std::ofstream(spec) << R"({"shells":{"cat":{"backend":"pipe","command":["cat"]}}})";
  NativeShellManager shells([&] {
    return EnvMap{{"FRAMEWORK_SHELLS_BASE_DIR", (dir.path / "velmor").string()},
                  {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "manager-test"},
                  {"FRAMEWORK_SHELLS_SECRET", "manager-test-secret"},
                  {"HOME", dir.path.string()}};
  });
  ShellSpawnRequest request;
  request.path = spec.string();
  request.entry = "cat";
  request.label = "watchexec:code_zov:c";
  request.spec_id = "cat";
  auto record = shells.spawn(request);
  ASSERT_TRUE(record) << record.error().message();
  auto token = shells.subscribe(record->id);
  ASSERT_TRUE(token) << token.error().message();
  // The descriptor is fetched while nothing is ready, so that the poll below can wait for the
  // first output.
  auto fd = shells.wait_fd(*token);
  ASSERT_TRUE(fd) << fd.error().message();
  auto nothing = shells.read_now(*token);
  ASSERT_TRUE(nothing && !*nothing);

  auto written = shells.write_now(record->id, "echo me");
  ASSERT_TRUE(written) << written.error().message();
  // write_now has three outcomes: an error, true when the input was written, and false when it
  // wasn't taken. The asserts therefore test the Result first and the flag after it.
  EXPECT_TRUE(*written);
  std::string echoed;
  // A pipe may hand over the seven bytes of "echo me" in several pieces, so they are gathered
  // until all are there.
  while (echoed.size() < 7) {
    pollfd p{*fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30'000), 1);
    auto bytes = shells.read_now(*token);
    ASSERT_TRUE(bytes) << bytes.error().message();
    // A wake-up without bytes is no failure; the loop just polls again.
    if (*bytes) echoed += **bytes;
  }
  EXPECT_EQ(echoed, "echo me");
  // More than the kernel takes whole is left to the write that may wait.
  auto large = shells.write_now(record->id, std::string(PIPE_BUF + 1, 'x'));
  ASSERT_TRUE(large) << large.error().message();
  // One byte more than PIPE_BUF, the largest write POSIX keeps whole on a pipe, is turned down
  // with false, not with an error.
  EXPECT_FALSE(*large);

  ASSERT_TRUE(shells.terminate(record->id));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Starts as a success so that the loop below is entered; the first failed read ends it. Output
  // still unread would come back as further successes before that.
  Result<std::optional<std::string>> last = std::optional<std::string>{};
  while (last && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    last = shells.read_now(*token);
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "intelligence stdout closed");
  auto after = shells.write_now(record->id, "late");
  ASSERT_TRUE(after) << after.error().message();
  // Once the shell has ended, late input is answered with false as well, so a caller can't tell
  // this case from input that was too large by the flag alone.
  EXPECT_FALSE(*after);
  // The token is unsubscribed before it is released, and release must still know it and return
  // true.
  shells.unsubscribe(*token);
  EXPECT_TRUE(shells.release(*token));
}

}  // namespace
}  // namespace zov::worker
