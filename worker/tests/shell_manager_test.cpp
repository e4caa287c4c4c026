// The native shell manager's shutdown: final, and it ends what waits on it.

#include <gtest/gtest.h>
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

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/zov-shell-manager-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

bool exit_recorded(const fs::path& record_path) {
  std::ifstream in(record_path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto record = velmor::parse_persisted_record(text);
  return record && record->status == velmor::VelmorNativeShellStatus::exited;
}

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
  // The runtime goes on watching the shell it started and records its exit in the shell's folder
  // (through a temporary file and a rename); the folder is removed once that record is there.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!exit_recorded(record->record_path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(exit_recorded(record->record_path)) << record->record_path;
}

}  // namespace
}  // namespace zov::worker
