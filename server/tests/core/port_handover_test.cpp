#include "core/port_handover.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "scoped_env.hpp"
#include "zov/core/json.hpp"
#include "velmor/process.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kPort = 18089;

// A child that waits for a signal; ended and reaped with the test. Only its own pid is ever
// signalled: never 0 or -1, which would reach every process of the group or of the user.
struct Sleeper {
  const pid_t pid = ::fork();
  bool reaped = false;
  Sleeper() {
    if (pid < 0) std::abort();
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  ~Sleeper() {
    if (reaped) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::uint64_t start_time() const { return velmor::read_proc_stat(pid)->start_time; }
  // Stops it and returns once it is stopped: a signal sent before then would still reach it.
  void stop() const {
    ::kill(pid, SIGSTOP);
    int status = 0;
    while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
  }
  // The signal that ended it, 0 while it runs.
  int ended_by() {
    int status = 0;
    if (reaped || ::waitpid(pid, &status, WNOHANG) != pid) return 0;
    reaped = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
};

struct Runtime {
  fs::path dir = fs::temp_directory_path() / ("zov-handover-" + std::to_string(::getpid()));
  testing::ScopedEnv env{{"ZOV_", "XDG_RUNTIME_DIR"}, {{"ZOV_RUNTIME_HOME", dir.string()}}};
  fs::path record = dir / ("server-" + std::to_string(kPort) + ".json");
  Runtime() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
  }
  ~Runtime() { fs::remove_all(dir); }
  void write(const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) const {
    std::ofstream(record) << text;
    fs::permissions(record, perms);
  }
  std::string read() const {
    std::ifstream in(record);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

std::string record_of(std::int64_t pid, std::uint64_t start_time) {
  return R"({"pid": )" + std::to_string(pid) + R"(, "startTime": )" + std::to_string(start_time) + "}";
}

TEST(PortHandover, TheRecordedServerIsAskedToStopAndWaitedFor) {
  Runtime runtime;
  Sleeper running;
  runtime.write(record_of(running.pid, running.start_time()));
  auto taken = take_port_over(kPort, std::chrono::seconds(30));
  ASSERT_TRUE(taken) << taken.error().report();
  EXPECT_EQ(running.ended_by(), SIGTERM);
  // This process is the port's record now.
  EXPECT_EQ(Json::parse(runtime.read()), Json::parse(record_of(::getpid(), velmor::read_proc_stat(::getpid())->start_time)));
  forget_port_holder(kPort);
  EXPECT_FALSE(fs::exists(runtime.record));
}

TEST(PortHandover, ARecordThatDoesNotProveItsProcessNamesNoOne) {
  Sleeper running;
  const auto others_may_write = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write;
  const std::vector<std::pair<std::string, fs::perms>> cases = {
      {record_of(running.pid, running.start_time() + 1), fs::perms::owner_read | fs::perms::owner_write},
      {record_of(running.pid, running.start_time()), others_may_write},
      {R"({"pid": )" + std::to_string(running.pid) + "}", fs::perms::owner_read | fs::perms::owner_write},
      {"not json", fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const auto& [text, perms] : cases) {
    Runtime runtime;
    runtime.write(text, perms);
    auto taken = take_port_over(kPort, std::chrono::seconds(1));
    ASSERT_TRUE(taken) << text << ": " << taken.error().report();
    EXPECT_EQ(running.ended_by(), 0) << text;
  }
}

TEST(PortHandover, AServerThatDoesNotStopFailsTheStart) {
  Runtime runtime;
  Sleeper running;
  runtime.write(record_of(running.pid, running.start_time()));
  // Stopped, it takes no SIGTERM: a server stuck in its stop.
  running.stop();
  auto taken = take_port_over(kPort, std::chrono::seconds(1));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "the server running on port 18089 (pid " + std::to_string(running.pid) +
                                         ") did not stop within 1 s");
}

}  // namespace
}  // namespace zov::server
