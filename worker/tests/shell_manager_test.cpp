// The native shell manager's shutdown: final, and it ends what waits on it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "code_zov/shells/native_shell_manager.hpp"

namespace zov::worker {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/zov-shell-manager-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(NativeShellManager, ShutdownClosesReadersAndRefusesLaterWork) {
  TempDir dir;
  const fs::path spec = dir.path / "shells.yaml";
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
  std::optional<Result<std::string>> read;
  std::thread reader([&] { read = shells.read(*token); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  shells.shutdown();
  reader.join();
  ASSERT_TRUE(read && !*read);
  EXPECT_EQ(read->error().message(), "closed intelligence reader");
  EXPECT_EQ(shells.list().error().message(), "native shell manager stopping");
  EXPECT_EQ(shells.get_owned_shell(record->id).error().message(), "native shell manager stopping");
  EXPECT_EQ(shells.spawn(request).error().message(), "native shell manager stopping");
  // The shell itself is not ended by the shutdown.
  EXPECT_EQ(::kill(static_cast<pid_t>(record->pid), 0), 0);
  ::kill(static_cast<pid_t>(record->pid), SIGKILL);
}

}  // namespace
}  // namespace zov::worker
