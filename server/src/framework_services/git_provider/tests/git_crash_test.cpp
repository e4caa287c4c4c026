// A process killed (SIGKILL) in the middle of a commit, a stage, a pull, a push or a clone leaves
// repositories that pass `git fsck --full`, with references at their old or their new commits.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "framework_services/git_provider/git_commit.hpp"
#include "framework_services/git_provider/git_mutations.hpp"
#include "framework_services/git_provider/remote/git_remote.hpp"
#include "git_test_support.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

// Runs `loop` in a child process, kills it after `delay`, and reaps it.
void kill_midway(const std::function<void()>& loop, std::chrono::milliseconds delay) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    loop();
    _exit(0);
  }
  std::this_thread::sleep_for(delay);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

class GitCrashTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    init_repo(seed);
    for (int i = 0; i < 50; ++i) write_file(seed / ("f" + std::to_string(i)), std::string(4000, 'a' + i % 26));
    commit_all(seed, "first");
    git(dir.path(), {"clone", "-q", "--bare", seed.string(), origin.string()});
    git(dir.path(), {"clone", "-q", origin.string(), work.string()});
  }
  void expect_sound(const fs::path& repo) {
    expect_fsck(repo);
    EXPECT_EQ(git_result(repo, {"rev-parse", "--verify", "-q", "HEAD^{commit}"}).exit_code, 0);
  }
  std::chrono::milliseconds delay() const { return std::chrono::milliseconds(GetParam()); }

  TempDir dir;
  fs::path seed = dir / "seed";
  fs::path origin = dir / "origin.git";
  fs::path work = dir / "work";
};

TEST_P(GitCrashTest, CommitAndStage) {
  kill_midway(
      [&] {
        for (int i = 0;; ++i) {
          write_file(work / "a.txt", std::string(20000, 'a' + i % 26) + std::to_string(i));
          auto request = request_at(work);
          request.paths = std::vector<std::string>{"a.txt", "f" + std::to_string(i % 50)};
          request.message = "commit " + std::to_string(i);
          (void)git_commit(request);
          (void)git_stage(request);
        }
      },
      delay());
  fs::remove(work / ".git/index.lock");
  expect_sound(work);
}

TEST_P(GitCrashTest, PullAndPush) {
  git(seed, {"push", "-q", origin.string(), "HEAD:refs/heads/main"});
  kill_midway(
      [&] {
        for (int i = 0;; ++i) {
          write_file(work / ("p" + std::to_string(i)), std::string(30000, 'p') + std::to_string(i));
          auto request = request_at(work);
          request.paths = std::vector<std::string>{"p" + std::to_string(i)};
          request.message = "push " + std::to_string(i);
          (void)git_commit(request);
          auto sink = GitProgressSink::silent();
          (void)git_push(request_at(work), sink);
          auto back = request_at(work);
          back.target = "HEAD~1";
          (void)git_reset_hard(back);
          (void)git_pull(request_at(work), sink);
        }
      },
      delay());
  fs::remove(work / ".git/index.lock");
  expect_sound(work);
  expect_fsck(origin);
}

TEST_P(GitCrashTest, Clone) {
  kill_midway(
      [&] {
        for (int i = 0;; ++i) {
          GitProviderRequest request;
          request.url = origin.string();
          request.destination = (dir / ("clone" + std::to_string(i))).string();
          auto sink = GitProgressSink::silent();
          (void)git_clone(request, sink);
        }
      },
      delay());
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (!entry.path().filename().string().starts_with("clone")) continue;
    // A clone cut short may hold no commit yet; whatever it holds must be sound.
    if (git_result(entry.path(), {"rev-parse", "--verify", "-q", "HEAD"}).exit_code == 0) expect_fsck(entry.path());
  }
}

INSTANTIATE_TEST_SUITE_P(Delays, GitCrashTest, ::testing::Values(30, 120, 400));

}  // namespace
}  // namespace zov::server::git
