/*
 * Gives tests an isolated manager and bounded ways to observe the shells it runs. A temporary
 * directory supplies the base path and part of the secret for the manager, which the polling
 * helpers then query by shell id. Waiting goes through one deadline loop, except that draining
 * live output keeps its own. Running out of time does not throw: callers get whatever was
 * collected so far.
 */
#include "support.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zov::velmor::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

NativeManager make_manager(const TempDir& dir, NativeManagerOptions options, const EnvMap& extra) {
  EnvMap env{{"FRAMEWORK_SHELLS_BASE_DIR", (dir.path() / "base").string()},
             {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "testfingerprint"},
             {"FRAMEWORK_SHELLS_SECRET", "test-secret-" + dir.path().filename().string()},
             {"FRAMEWORK_SHELLS_RUN_ID", "run-test"},
             {"FRAMEWORK_SHELLS_KEEP_FINISHED", "1000000"}};
  // Applied last, so an entry in `extra` replaces a default of the same name.
  for (const auto& [name, value] : extra) env[name] = value;
  auto manager = init_native_manager(env, options);
  if (!manager) {
    ADD_FAILURE() << manager.error().report();
    std::abort();
  }
  return *manager;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline catches a condition met during the final sleep, and means a
  // zero limit still tests once.
  return done();
}

void cut_log_head(const std::filesystem::path& path, std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // On failure this returns from the function, so fallocate never sees a bad descriptor.
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)), 0) << path;
  ::close(fd);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream out;
  out << file.rdbuf();
  return out.str();
}

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

NativeSpawnRequest sh(const std::string& script) {
  NativeSpawnRequest request;
  request.command = {"/bin/sh", "-c", script};
  request.label = "test";
  return request;
}

std::vector<NativeShellEvent> take_events(EventReceiver& receiver) {
  std::vector<NativeShellEvent> out;
  // Stops at the first empty receive; items of another alternative are consumed and dropped.
  while (auto got = receiver.try_recv())
    if (auto* event = std::get_if<NativeShellEvent>(&*got)) out.push_back(*event);
  return out;
}

NativeShellRecord wait_exited(const NativeManager& manager, const std::string& id) {
  NativeShellRecord record;
  const bool exited = wait_until([&] {
    auto found = get_shell_record(manager, id);
    // A failed lookup and an absent record both mean "poll again".
    if (!found || !*found) return false;
    record = **found;
    return record.status == VelmorNativeShellStatus::exited;
  });
  EXPECT_TRUE(exited) << id << " did not exit";
  // After a timeout this is the last record seen, or a default one if none was found.
  return record;
}

std::string drain_live_output(const NativeManager& manager, const std::string& id) {
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = read_shell_output(manager, id, 0, 100000000);
    if (!got) {
      ADD_FAILURE() << got.error().report();
      break;
    }
    if (*got) {
      all += **got;
      continue;
    }
    // Status is checked only after an empty read. Output may still arrive between that read and
    // the exit, hence the further read below.
    auto record = get_shell_record(manager, id);
    if (record && *record && (*record)->status == VelmorNativeShellStatus::exited) {
      // One more read: output written right before the exit.
      auto last = read_shell_output(manager, id, 0, 50000000);
      if (last && *last) {
        all += **last;
        continue;
      }
      break;
    }
  }
  return all;
}

std::string read_owned_until(const NativeManager& manager, const ShellPipeOwner& owner, const std::string& text) {
  std::string read;
  wait_until([&] {
    auto got = owner.read(manager, 0, 50000000);
    if (got && *got) read += **got;
    // Searches the accumulated text because a match may span reads: "rea" then "dy" still finds
    // "ready".
    return read.find(text) != std::string::npos;
  });
  return read;
}

}  // namespace zov::velmor::test
