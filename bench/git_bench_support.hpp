#pragma once
// Shared by the git benchmarks: running the git CLI and timing rounds.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace zov::bench {

using Clock = std::chrono::steady_clock;

// Runs `argv` in `dir` with standard output to `out` (a file, or /dev/null); false when it failed.
inline bool run_in(const std::filesystem::path& dir, const std::vector<std::string>& argv,
                   const std::string& out = "/dev/null", const std::string& in = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> raw;
  for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The median of `rounds` timed runs of `job`, in milliseconds.
// The median time of `job`, `before` (untimed) run ahead of each round when given.
inline double median_ms(int rounds, const std::function<void()>& job, const std::function<void()>& before = {}) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    if (before) before();
    const auto start = Clock::now();
    job();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

inline void print_row(const char* name, double ours, const char* peer_name, double peer) {
  std::printf("%-44s %10.2f ms   %-40s %10.2f ms   ratio %.2fx\n", name, ours, peer_name, peer, peer / ours);
}

}  // namespace zov::bench
