/*
 * Starts child programs with posix_spawn and collects their standard output through a pipe.
 * run_process reads until the pipe closes and only then waits for the child; run_python builds on
 * it and splits the output into lines. Failures are recorded as test failures while the caller
 * still gets a result back.
 */
#include "process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zov::testing {
namespace {

// The pointers borrow from the given strings, which must outlive the result and stay unchanged;
// the null at the end is what the spawn call needs to find the end of the list.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env) {
  int pipe_fds[2];
  // Close-on-exec keeps both original ends out of the child; the copy that dup2 makes as its
  // standard output does not inherit the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {-1, {}};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  auto args = c_strings(argv);
  auto envp = env ? c_strings(*env) : std::vector<char*>{};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    return {-1, {}};
  }
  std::string output;
  char buffer[65536];
  // End of file arrives only once no write end is open, which is why the parent closed its own
  // above. Reading comes before waiting, because a child that fills the pipe would block and never
  // exit.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::move(output)};
}

std::vector<std::string> run_python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_process(argv);
  EXPECT_EQ(result.exit_code, 0) << "python failed for script:\n" << script;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < result.output.size()) {
    auto end = result.output.find('\n', start);
    // A last line without a newline still counts, while a final newline adds no empty line:
    // "a\n\nb\n" gives "a", "" and "b".
    if (end == std::string::npos) end = result.output.size();
    lines.push_back(result.output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace zov::testing
