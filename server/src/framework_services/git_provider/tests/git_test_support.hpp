#pragma once
// Temporary repositories built with the git CLI, which also serves as the oracle. Every test
// binary that links this runs under a private HOME with no system git configuration.

#include <filesystem>
#include <string>
#include <vector>

#include "framework_services/git_provider/git_frame.hpp"
#include "process.hpp"

namespace zov::server::git::testing {

namespace fs = std::filesystem;

// The private HOME of this test process.
fs::path test_home();

// A fresh directory, removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Runs git in `dir`; fails the test unless it exits 0. Returns its standard output.
std::string git(const fs::path& dir, const std::vector<std::string>& args);
// The same, for code where `git` also names the namespace.
inline std::string run_git(const fs::path& dir, const std::vector<std::string>& args) { return git(dir, args); }
zov::testing::ProcessResult git_result(const fs::path& dir, const std::vector<std::string>& args);
// Runs /bin/sh -c `script` in `dir` and returns its output; fails the test on a non-zero exit.
std::string sh(const fs::path& dir, const std::string& script);

void write_file(const fs::path& path, std::string_view content);
std::string read_file(const fs::path& path);

// `git init -b main` at `dir` (created).
void init_repo(const fs::path& dir);
// Stages everything and commits; returns the new commit id.
std::string commit_all(const fs::path& repo, const std::string& message);
std::string rev_parse(const fs::path& repo, const std::string& rev);
// `git fsck --full` must pass.
void expect_fsck(const fs::path& repo);

GitProviderRequest request_at(const fs::path& root);

// A child process that runs beside a test, in a process group of its own that is killed at the
// end of its scope.
class BackgroundProcess {
 public:
  // Standard output goes to a pipe read by `read_line`; standard error to `stderr_path` when given.
  explicit BackgroundProcess(const std::vector<std::string>& argv, const std::string& stderr_path = "/dev/null");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  // The next line of standard output, or "" after `timeout_ms` or at its end.
  std::string read_line(int timeout_ms = 20000);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// A port on 127.0.0.1 that was free a moment ago.
int free_port();
// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(int port, int timeout_ms = 20000);
// Waits until the file exists.
bool wait_for_file(const fs::path& path, int timeout_ms = 20000);

// Output of git split on NUL bytes (for -z formats), empty items dropped.
std::vector<std::string> split_nul(const std::string& text);
std::vector<std::string> split_lines(const std::string& text);

}  // namespace zov::server::git::testing
