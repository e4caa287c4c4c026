/*
 * Gives the git tests their temporary folders, repositories and helper processes. While the
 * program loads, a static object points HOME and the git settings at a private folder and starts
 * libgit2, before a test can use either. The repository helpers go through git_result, which runs
 * the CLI, and mostly record a failure without stopping the test. The helpers that wait poll
 * against a steady-clock deadline.
 */
#include "git_test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that a child sees
// the private HOME too.
extern char** environ;

namespace zov::server::git::testing {
namespace {

// mkdtemp writes the name over the six X's in place, hence the mutable string. canonical resolves
// symlinks, so the path compares equal with one resolved elsewhere. An empty TMPDIR counts as
// unset.
fs::path make_temp_dir(const char* prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::canonical(pattern);
}

// Set before any test touches libgit2, which reads HOME once when it starts.
struct PrivateHome {
  fs::path dir;
  PrivateHome() : dir(make_temp_dir("zov-git-test-home-")) {
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_AUTHOR_NAME", "Test Author", 1);
    setenv("GIT_AUTHOR_EMAIL", "author@example.com", 1);
    setenv("GIT_COMMITTER_NAME", "Test Committer", 1);
    setenv("GIT_COMMITTER_EMAIL", "committer@example.com", 1);
    // Either of these two would turn git away from the repository named by -C.
    unsetenv("GIT_DIR");
    unsetenv("GIT_WORK_TREE");
    unsetenv("SSH_AUTH_SOCK");
    fs::create_directories(dir / ".config");
    fs::create_directories(dir / "no-system-config");
    // Comes after the variables above, as HOME is read at this start.
    ensure_libgit2();
    // The CLI skips /etc/gitconfig through GIT_CONFIG_NOSYSTEM; libgit2 is pointed at an empty place.
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_SYSTEM, (dir / "no-system-config").c_str());
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_PROGRAMDATA, (dir / "no-system-config").c_str());
  }
  ~PrivateHome() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Built on the first call, so a static object of another source file may ask for it at any point
// of start-up.
PrivateHome& private_home() {
  static PrivateHome home;
  return home;
}

// Starts the private HOME before main runs any test.
const bool kHomeReady = (private_home(), true);

}  // namespace

fs::path test_home() { return private_home().dir; }

TempDir::TempDir() : path_(make_temp_dir("zov-git-test-")) {}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken rights away from the folder; without them its content could not be
  // removed. Only the folder itself is changed, not what is nested in it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

// Does not judge the exit code, for callers that expect git to fail.
zov::testing::ProcessResult git_result(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return zov::testing::run_process(argv);
}

std::string git(const fs::path& dir, const std::vector<std::string>& args) {
  auto result = git_result(dir, args);
  std::string joined;
  for (const auto& arg : args) joined += " " + arg;
  EXPECT_EQ(result.exit_code, 0) << "git" << joined << " in " << dir;
  return result.output;
}

std::string sh(const fs::path& dir, const std::string& script) {
  // The folder is passed as $0, so quotes or spaces in it need no escaping. Of commands joined by
  // ";" just the last one's exit status is seen.
  auto result = zov::testing::run_process({"/bin/sh", "-c", "cd \"$0\" && " + script, dir.string()});
  EXPECT_EQ(result.exit_code, 0) << script;
  return result.output;
}

// Replaces the old content, and closes the file on return, so the next command reads all of it.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void init_repo(const fs::path& dir) {
  fs::create_directories(dir);
  // Names the branch outright, so that no configured default matters.
  git(dir, {"init", "-q", "-b", "main"});
}

std::string commit_all(const fs::path& repo, const std::string& message) {
  git(repo, {"add", "-A"});
  // --allow-empty makes a commit even when nothing has changed.
  git(repo, {"commit", "-q", "--allow-empty", "-m", message});
  return rev_parse(repo, "HEAD");
}

std::string rev_parse(const fs::path& repo, const std::string& rev) {
  auto out = git(repo, {"rev-parse", "--verify", "-q", rev});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void expect_fsck(const fs::path& repo) {
  auto result = git_result(repo, {"fsck", "--full", "--no-progress"});
  EXPECT_EQ(result.exit_code, 0) << "git fsck --full failed in " << repo << ": " << result.output;
}

GitProviderRequest request_at(const fs::path& root) {
  GitProviderRequest request;
  request.root = root.string();
  return request;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& stderr_path) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 1 does not inherit close-on-exec, so the child keeps just that one
  // end of the pipe.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // A group of its own: `git daemon` runs the daemon as a child, which must go down with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // 0 makes the child's pid the id of its group, which the destructor relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Does not search PATH, so argv[0] has to be a path.
  const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read would never report the end of the output.
  close(pipe_fds[1]);
  out_ = pipe_fds[0];
  if (rc != 0) {
    // The pid is not specified after a failed spawn, and the destructor must not signal a group by
    // it.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0];
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) {
    // The negative pid signals the whole group; waitpid then reaps the child, so no zombie is
    // left.
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
}

// Text after the newline waits in buffered_ for the next call: from "a\nb" this returns "a" and
// keeps "b". A blank line also reads as "", and an unfinished last line is not returned.
std::string BackgroundProcess::read_line(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (buffered_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd fd{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // go on.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t got = read(out_, chunk, sizeof chunk);
    if (got <= 0) return "";
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
  const auto end = buffered_.find('\n');
  std::string line = buffered_.substr(0, end);
  buffered_.erase(0, end + 1);
  return line;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one, which getsockname then reads back.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

bool wait_for_port(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket for each try, as the state of one whose connect failed is unspecified.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Tells only that the file exists, not that its writer has finished.
bool wait_for_file(const fs::path& path, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  for (const char c : text) {
    if (c == '\0') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  // Keeps a last item that has no NUL after it.
  if (!item.empty()) out.push_back(item);
  return out;
}

// Keeps empty lines, unlike split_nul: "a\n\nb\n" gives "a", "" and "b", with nothing added for
// the final newline.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace zov::server::git::testing
