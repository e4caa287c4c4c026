#include "framework_services/git_provider/remote/git_remote.hpp"

#include <gtest/gtest.h>

#include "framework_services/git_provider/remote/git_transfer.hpp"
#include "git_test_support.hpp"
#include "zov/core/text.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

// A sink that records what a job would be sent, and can play a cancelled job.
struct RecordingSink {
  // Holds accepted events only: one that go_on turns down is never added, so a cancelled job's
  // last event is missing here.
  std::vector<GitProgressEvent> events;
  // Looked up at each event, so a test can replace it after the sink has been built.
  std::function<bool(const GitProgressEvent&)> go_on = [](const GitProgressEvent&) { return true; };
  // The lambda holds this, so a recording has to stay where it was built; a copy's sink would
  // still write to the first object.
  GitProgressSink sink = GitProgressSink::forwarding([this](const GitProgressEvent& event) {
    if (!go_on(event)) return false;
    events.push_back(event);
    return true;
  });
  std::size_t count(std::string_view stage) const {
    return std::ranges::count(events, stage, &GitProgressEvent::stage);
  }
};

// Every test gets its own four repositories, with one first commit holding a.txt and b.txt on
// main.
class GitRemoteTest : public ::testing::Test {
 protected:
  // The order matters: seed needs its commit before it is cloned, and work and other must be
  // cloned from origin so that their main tracks origin/main.
  void SetUp() override {
    init_repo(seed);
    write_file(seed / "a.txt", "a\n");
    write_file(seed / "b.txt", "b\n");
    commit_all(seed, "first");
    git(dir.path(), {"clone", "-q", "--bare", seed.string(), origin.string()});
    git(dir.path(), {"clone", "-q", origin.string(), work.string()});
    git(dir.path(), {"clone", "-q", origin.string(), other.string()});
  }

  // A commit in `other`, pushed to origin.
  std::string upstream_commit(const std::string& file, const std::string& content) {
    // other may be behind by now or hold commits of its own. Fetching and resetting to origin/main
    // makes the new commit a child of origin's tip, so the plain push below is a fast-forward.
    git(other, {"fetch", "-q", "origin"});
    git(other, {"reset", "-q", "--hard", "origin/main"});
    write_file(other / file, content);
    auto id = commit_all(other, "upstream " + file);
    // HEAD:main updates origin's main whichever branch other has checked out.
    git(other, {"push", "-q", "origin", "HEAD:main"});
    return id;
  }

  // For tests that look at the result and not at the events. The sink is taken by reference, so it
  // needs a named local.
  GitResult<GitMutationResult> pull(GitProviderRequest request) {
    auto sink = GitProgressSink::silent();
    return git_pull(request, sink);
  }

  // Must stay first: members are initialised in declaration order and the paths below are built
  // from it.
  TempDir dir;
  fs::path seed = dir / "seed";
  fs::path origin = dir / "origin.git";
  fs::path work = dir / "work";
  fs::path other = dir / "other";
};

TEST_F(GitRemoteTest, PullFastForwardsAndReportsItsEvents) {
  const auto incoming = upstream_commit("b.txt", "b from upstream\n");
  // The incoming commit touches b.txt alone, so this uncommitted edit must neither block the pull
  // nor be lost by it.
  write_file(work / "a.txt", "local edit of a file nobody else touched\n");
  RecordingSink recording;
  auto result = git_pull(request_at(work), recording.sink);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->operation, "pull");
  EXPECT_TRUE(result->changed_paths.empty());
  EXPECT_EQ(rev_parse(work, "HEAD"), incoming);
  // HEAD must still be attached to main; a pull that moved HEAD itself would pass the commit check
  // above but leave it detached.
  EXPECT_EQ(git(work, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  EXPECT_EQ(read_file(work / "b.txt"), "b from upstream\n");
  EXPECT_EQ(read_file(work / "a.txt"), "local edit of a file nobody else touched\n");
  EXPECT_EQ(git(work, {"status", "--porcelain"}), " M a.txt\n");
  EXPECT_EQ(recording.count("merge"), 1u);
  EXPECT_EQ(recording.events.back(), (GitProgressEvent{"fast-forward", "merge", 1, 1}));
  // The move must also be logged on the branch, not just made.
  EXPECT_NE(git(work, {"reflog", "-1", "main"}).find("Fast-Forward"), std::string::npos);
  expect_fsck(work);

  // With nothing new on origin, a pull succeeds and leaves HEAD alone.
  auto again = pull(request_at(work));
  ASSERT_TRUE(again);
  EXPECT_EQ(rev_parse(work, "HEAD"), incoming);
}

TEST_F(GitRemoteTest, PullRefusesDivergedBranchesAndLocalChangesInTheWay) {
  upstream_commit("a.txt", "a from upstream\n");
  const auto before = rev_parse(work, "HEAD");

  write_file(work / "a.txt", "unstaged local change\n");
  auto blocked = pull(request_at(work));
  // The error lists just the paths in the way, and the message joins them to its text.
  EXPECT_EQ(blocked.error(), GitServiceError::local_changes({"a.txt"}));
  EXPECT_EQ(blocked.error().message(), "git pull would overwrite local changes: a.txt");
  EXPECT_EQ(rev_parse(work, "HEAD"), before);
  EXPECT_EQ(read_file(work / "a.txt"), "unstaged local change\n");
  // Puts a.txt back, so that the next refusal can come from new.txt alone.
  git(work, {"checkout", "-q", "--", "a.txt"});

  // origin is now two commits ahead of work, with changes to a.txt and new.txt. An untracked file
  // has no entry in the index, so this covers a different check from the edit of a tracked file.
  upstream_commit("new.txt", "new upstream file\n");
  write_file(work / "new.txt", "untracked local file\n");
  auto in_the_way = pull(request_at(work));
  EXPECT_EQ(in_the_way.error(), GitServiceError::local_changes({"new.txt"}));
  EXPECT_EQ(rev_parse(work, "HEAD"), before);
  EXPECT_EQ(read_file(work / "new.txt"), "untracked local file\n");
  // With this file gone the tree is clean again, and divergence is the one reason left to refuse.
  fs::remove(work / "new.txt");

  write_file(work / "c.txt", "local commit\n");
  // Now both sides have commits on top of the first one: one in work, two in origin.
  const auto local = commit_all(work, "local");
  auto diverged = pull(request_at(work));
  EXPECT_EQ(diverged.error(),
            GitServiceError::unsupported("non-fast-forward pull is not implemented in the ZOV Git provider"));
  EXPECT_EQ(rev_parse(work, "HEAD"), local);
  expect_fsck(work);
}

TEST_F(GitRemoteTest, PullWithAConflictInTheIndexMovesNothing) {
  const auto incoming = upstream_commit("b.txt", "b from upstream\n");
  // Conflict stages for a.txt, a file the incoming commit does not touch.
  const auto blob = rev_parse(work, "HEAD:a.txt");
  // The line with mode 0 drops the normal a.txt entry; the next three add it as stages 1, 2 and 3,
  // which is how the index records an unresolved conflict. All three use the same blob, as only
  // the presence of the stages matters.
  sh(work, "printf '0 0000000000000000000000000000000000000000\\ta.txt\\n"
           "100644 " + blob + " 1\\ta.txt\\n100644 " + blob + " 2\\ta.txt\\n100644 " + blob +
               " 3\\ta.txt\\n' | git update-index --index-info");
  // Proves that the conflict is really there; otherwise the pull would be a plain fast-forward.
  ASSERT_NE(git(work, {"ls-files", "-u"}), "");
  const auto head = rev_parse(work, "HEAD");
  auto result = pull(request_at(work));
  EXPECT_FALSE(result);
  // Branch, HEAD and b.txt are all checked, since a pull that moved the ref before finding that it
  // could not check out would leave them out of step.
  EXPECT_EQ(rev_parse(work, "HEAD"), head);
  EXPECT_EQ(rev_parse(work, "main"), head);
  EXPECT_EQ(read_file(work / "b.txt"), "b\n");
  EXPECT_NE(rev_parse(work, "HEAD"), incoming);
}

TEST_F(GitRemoteTest, PullKeepsAnotherBranchsCommits) {
  // origin's topic is a fast-forward of HEAD (main), but the local topic holds commits of its own.
  git(other, {"checkout", "-q", "-b", "topic"});
  // This commit sits on top of the shared first commit, so measured against main alone it looks
  // like a fast-forward.
  write_file(other / "t.txt", "upstream topic\n");
  commit_all(other, "upstream topic");
  git(other, {"push", "-q", "origin", "topic"});
  git(work, {"checkout", "-q", "-b", "topic"});
  write_file(work / "mine.txt", "local topic work\n");
  const auto topic = commit_all(work, "local topic work");
  git(work, {"checkout", "-q", "main"});
  const auto head = rev_parse(work, "HEAD");
  auto request = request_at(work);
  // Asks for topic while main is checked out. The pull has to compare with the local topic, or it
  // would overwrite the commit made there.
  request.branch = "topic";
  auto refused = pull(request);
  EXPECT_EQ(refused.error(),
            GitServiceError::unsupported("non-fast-forward pull is not implemented in the ZOV Git provider"));
  EXPECT_EQ(rev_parse(work, "topic"), topic);
  EXPECT_EQ(rev_parse(work, "HEAD"), head);
  EXPECT_EQ(git(work, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  // The upstream topic's file must not reach the work tree either.
  EXPECT_FALSE(fs::exists(work / "t.txt"));
}

TEST_F(GitRemoteTest, PullEdgeCases) {
  // With no branch in the request and HEAD on none, there is nothing to pull into. HEAD stays
  // detached for the requests below, so each of them names its branch.
  git(work, {"checkout", "-q", "--detach"});
  EXPECT_EQ(pull(request_at(work)).error().kind, GitErrorKind::NoHead);
  auto glob = request_at(work);
  // In a refspec * is a pattern, so it must be refused as a name before it could match every
  // branch.
  glob.branch = "*";
  EXPECT_EQ(pull(glob).error(), GitServiceError::git("invalid branch name: *"));
  auto missing_branch = request_at(work);
  missing_branch.branch = "no-such-branch";
  EXPECT_EQ(pull(missing_branch).error().kind, GitErrorKind::Git);
  auto missing_remote = request_at(work);
  missing_remote.remote = "nowhere";
  // Named so that the unknown remote is what fails, not the detached HEAD.
  missing_remote.branch = "main";
  EXPECT_EQ(pull(missing_remote).error().kind, GitErrorKind::Git);

  // A repository without commits has a HEAD that names a branch not yet born. That is reported as
  // a Git error, unlike the detached case.
  TempDir empty;
  init_repo(empty.path());
  git(empty.path(), {"remote", "add", "origin", origin.string()});
  EXPECT_EQ(pull(request_at(empty.path())).error().kind, GitErrorKind::Git);
}

TEST_F(GitRemoteTest, PushFastForwardsOnlyAndCanBeCancelled) {
  write_file(work / "c.txt", "pushed\n");
  const auto local = commit_all(work, "to push");
  RecordingSink recording;
  auto pushed = git_push(request_at(work), recording.sink);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(rev_parse(origin, "main"), local);
  EXPECT_EQ(recording.count("negotiate"), 1u);
  // The last event names the full ref, and its counts are one of one because a single branch was
  // pushed.
  EXPECT_EQ(recording.events.back(), (GitProgressEvent{"refs/heads/main: updated", "update", 1, 1}));
  expect_fsck(origin);

  // origin gains a commit that work has not fetched, while work adds one of its own; pushing would
  // drop the upstream commit, so it must fail.
  const auto upstream = upstream_commit("b.txt", "moved ahead\n");
  write_file(work / "d.txt", "behind\n");
  commit_all(work, "behind");
  auto sink = GitProgressSink::silent();
  EXPECT_EQ(git_push(request_at(work), sink).error().kind, GitErrorKind::Git);
  EXPECT_EQ(rev_parse(origin, "main"), upstream);

  // A branch new to origin, so that any trace of the cancelled push would show up as a new ref.
  git(work, {"checkout", "-q", "-b", "fresh"});
  RecordingSink cancelled;
  cancelled.go_on = [](const GitProgressEvent&) { return false; };
  auto request = request_at(work);
  EXPECT_EQ(git_push(request, cancelled.sink).error(), GitServiceError::git("git job cancelled"));
  // rev-parse --verify -q exits with 1, printing nothing, when the name does not exist.
  EXPECT_EQ(git_result(origin, {"rev-parse", "--verify", "-q", "fresh"}).exit_code, 1);
}

// libgit2 does not push into a repository with a working tree: the refusal says what is so and what
// to do, whether the branch pushed is the one checked out there or another, by path or file:// URL.
TEST_F(GitRemoteTest, PushIntoARepositoryWithAWorkingTreeSaysWhatToDo) {
  struct Case {
    std::string url;
    std::string branch;
    std::string advice;
  };
  const std::string where = seed.string();
  // The advice depends on the branch: main is checked out in seed, so a terminal push needs
  // another branch checked out there first, while topic can be pushed from a terminal as it is.
  const std::vector<Case> cases = {
      {where, "main",
       " Make seed a bare repository (git clone --bare), or check out another branch there and push from a terminal "
       "with git push seed main."},
      {"file://" + where, "topic", " Push from a terminal with git push seed topic, or make seed a bare repository "
                                   "(git clone --bare)."},
  };
  git(work, {"branch", "topic"});
  for (const auto& one : cases) {
    git(work, {"remote", "add", "seed", one.url});
    auto request = request_at(work);
    request.remote = "seed";
    request.branch = one.branch;
    auto sink = GitProgressSink::silent();
    auto pushed = git_push(request, sink);
    ASSERT_FALSE(pushed) << one.url;
    // The message gives the plain path for both forms of the URL, and names the branch checked out
    // in seed, not the one being pushed.
    EXPECT_EQ(pushed.error(), GitServiceError::unsupported("seed is not a bare repository: it has a working tree at " +
                                                           where + ", with main checked out, and Push here writes only "
                                                           "into a bare repository." + one.advice));
    // Frees the name seed for the next case.
    git(work, {"remote", "remove", "seed"});
  }
}

TEST_F(GitRemoteTest, FetchUpdatesRemoteTrackingBranchesOnlyAndReportsItsTransfer) {
  const auto incoming = upstream_commit("b.txt", "b from upstream\n");
  auto request = request_at(work);
  // A depth is accepted but has no effect: the check below finds that the repository has not
  // become shallow.
  request.depth = 1;
  RecordingSink recording;
  auto fetched = git_fetch(request, recording.sink);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->operation, "fetch");
  EXPECT_EQ(rev_parse(work, "origin/main"), incoming);
  // Fetch moves origin/main only; the local main waits for a pull.
  EXPECT_NE(rev_parse(work, "main"), incoming);
  EXPECT_EQ(git_result(work, {"rev-parse", "--is-shallow-repository"}).output, "false\n");
  ASSERT_GT(recording.count("fetch"), 0u);
  EXPECT_GT(recording.events.back().total, 0u);
}

TEST_F(GitRemoteTest, ACancelledFetchMovesNoTrackingBranch) {
  const auto before = rev_parse(work, "origin/main");
  upstream_commit("b.txt", "b from upstream\n");
  RecordingSink cancelled;
  // Refuses the very first event, so the tracking branch must not have been updated before then.
  cancelled.go_on = [](const GitProgressEvent&) { return false; };
  EXPECT_FALSE(git_fetch(request_at(work), cancelled.sink));
  EXPECT_EQ(rev_parse(work, "origin/main"), before);
}

TEST_F(GitRemoteTest, CloneDestinationsBranchesAndDepth) {
  upstream_commit("b.txt", "second\n");
  // topic points at the same commit as main, so only the name of HEAD can tell which branch a
  // clone took.
  git(other, {"push", "-q", "origin", "HEAD:refs/heads/topic"});
  auto request = GitProviderRequest{};
  // Spaces around the URL are trimmed, and a branch of spaces alone counts as not given, so the
  // clone lands on origin's default branch, main.
  request.url = "  " + origin.string() + "  ";
  // A leading ~ stands for the test home directory. The process id keeps runs that go on at the
  // same time out of each other's way.
  request.destination = "~/src/clone-" + std::to_string(::getpid());
  request.depth = 1;
  request.branch = "  ";
  RecordingSink recording;
  auto cloned = git_clone(request, recording.sink);
  ASSERT_TRUE(cloned) << cloned.error().message();
  const auto destination = test_home() / "src" / ("clone-" + std::to_string(::getpid()));
  EXPECT_EQ(cloned->root, destination.string());
  EXPECT_EQ(cloned->operation, "clone");
  EXPECT_EQ(git(destination, {"rev-list", "--count", "HEAD"}), "2\n");  // depth is not honoured
  EXPECT_EQ(git(destination, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  EXPECT_GT(recording.count("checkout"), 0u);
  expect_fsck(destination);
  fs::remove_all(test_home() / "src");

  auto branch = GitProviderRequest{};
  branch.url = origin.string();
  // Without a destination, path says where to clone to, and root is passed over.
  branch.path = (dir / "branch-clone").string();
  branch.root = "ignored";
  branch.branch = "topic";
  auto sink = GitProgressSink::silent();
  ASSERT_TRUE(git_clone(branch, sink));
  EXPECT_EQ(git(dir / "branch-clone", {"symbolic-ref", "HEAD"}), "refs/heads/topic\n");
  EXPECT_EQ(git_clone(branch, sink).error().kind, GitErrorKind::Git);  // not an empty directory

  GitProviderRequest missing;
  // The URL is checked first: this request lacks a destination too, yet it is the URL that is
  // reported.
  EXPECT_EQ(git_clone(missing, sink).error().kind, GitErrorKind::MissingUrl);
  missing.url = origin.string();
  missing.root = (dir / "r").string();
  // A root beside an empty destination does not make up for it.
  missing.destination = "";
  EXPECT_EQ(git_clone(missing, sink).error().kind, GitErrorKind::MissingDestination);
}

TEST_F(GitRemoteTest, ACancelledCloneStopsAtTheNextTransferEvent) {
  // Gives the transfer enough objects to report more than once. Letters repeat after 26 files, so
  // f26 has the content of f0 and the 30 files make 26 different blobs.
  for (int i = 0; i < 30; ++i) write_file(seed / ("f" + std::to_string(i)), std::string(20000, 'a' + i % 26));
  commit_all(seed, "bulk");
  git(seed, {"push", "-q", origin.string(), "HEAD:main"});
  RecordingSink recording;
  int seen = 0;
  // Counts fetch events only, as || stops early for other stages. The first fetch event makes seen
  // 1 and goes on; the second makes it 2 and is refused.
  recording.go_on = [&](const GitProgressEvent& event) { return event.stage != "fetch" || ++seen < 2; };
  GitProviderRequest request;
  request.url = "file://" + origin.string();
  request.destination = (dir / "cancelled").string();
  auto cloned = git_clone(request, recording.sink);
  ASSERT_FALSE(cloned);
  EXPECT_EQ(cloned.error().kind, GitErrorKind::Git);
  // Whether a cancelled clone leaves a directory is left open, but one that it does leave must
  // pass fsck.
  if (fs::exists(dir / "cancelled/.git")) expect_fsck(dir / "cancelled");
}

// Repeats the base setup, then puts a git daemon in front of origin, so that work talks to it over
// a socket.
class GitDaemonTest : public GitRemoteTest {
 protected:
  void SetUp() override {
    GitRemoteTest::SetUp();
    // The daemon serves fetches by default but takes pushes only when they are enabled.
    git(origin, {"config", "daemon.receivepack", "true"});
    // Another process can take the free port before the daemon binds it, so a daemon that does not
    // answer is dropped and a new port tried, up to five times.
    for (int attempt = 0; attempt < 5 && !daemon; ++attempt) {
      port = free_port();
      daemon = std::make_unique<BackgroundProcess>(std::vector<std::string>{
          "/usr/bin/git", "daemon", "--listen=127.0.0.1", "--port=" + std::to_string(port), "--export-all",
          "--reuseaddr", "--enable=receive-pack", "--base-path=" + dir.path().string(), dir.path().string()});
      if (!wait_for_port(port, 5000)) daemon.reset();
    }
    // A fatal failure in SetUp keeps the test body from running without a server.
    ASSERT_TRUE(daemon);
    // The base path is the temporary directory, so /origin.git is origin itself.
    url = "git://127.0.0.1:" + std::to_string(port) + "/origin.git";
    // Only work is switched over; other keeps pushing by path.
    git(work, {"remote", "set-url", "origin", url});
  }

  int port = 0;
  std::unique_ptr<BackgroundProcess> daemon;
  std::string url;
};

TEST_F(GitDaemonTest, CloneAndPullOverTheGitProtocol) {
  GitProviderRequest request;
  request.url = url;
  request.destination = (dir / "daemon-clone").string();
  auto sink = GitProgressSink::silent();
  ASSERT_TRUE(git_clone(request, sink));
  EXPECT_EQ(rev_parse(dir / "daemon-clone", "HEAD"), rev_parse(origin, "main"));
  const auto incoming = upstream_commit("b.txt", "over git://\n");
  RecordingSink recording;
  ASSERT_TRUE(git_pull(request_at(work), recording.sink));
  EXPECT_EQ(rev_parse(work, "HEAD"), incoming);
  EXPECT_GT(recording.count("fetch"), 0u);
}

TEST_F(GitDaemonTest, AHookRefusalFailsThePushWithTheRemotesText) {
  write_file(origin / "hooks/pre-receive", "#!/bin/sh\necho 'policy says no' >&2\nexit 1\n");
  // Git skips a hook that is not executable, and the push would then go through.
  fs::permissions(origin / "hooks/pre-receive", fs::perms::owner_all);
  write_file(work / "c.txt", "refused\n");
  commit_all(work, "refused");
  const auto before = rev_parse(origin, "main");
  RecordingSink recording;
  auto pushed = git_push(request_at(work), recording.sink);
  ASSERT_FALSE(pushed);
  // The error carries the status given for the ref, not the line the hook itself printed.
  EXPECT_EQ(pushed.error(), GitServiceError::git("pre-receive hook declined"));
  ASSERT_FALSE(recording.events.empty());
  // A refused ref still gets its update event, with the refusal in place of "updated".
  EXPECT_EQ(recording.events.back(), (GitProgressEvent{"refs/heads/main: pre-receive hook declined", "update", 1, 1}));
  EXPECT_EQ(rev_parse(origin, "main"), before);
}

}  // namespace
}  // namespace zov::server::git

namespace zov::server::git {
namespace {

using namespace testing;

// C strings would cut these texts short, so they are refused before libgit2 sees them.
TEST_F(GitRemoteTest, TextsWithANulByteAreRefused) {
  // The explicit length keeps the NUL and the x after it; built from the literal alone, the string
  // would end at "main".
  const std::string nul("main\0x", 6);
  auto sink = GitProgressSink::silent();
  auto pull_branch = request_at(work);
  pull_branch.branch = nul;
  EXPECT_EQ(git_pull(pull_branch, sink).error(), GitServiceError::git("branch name contains a NUL byte"));
  auto push_remote = request_at(work);
  push_remote.remote = std::string("origin\0x", 8);
  EXPECT_EQ(git_push(push_remote, sink).error(), GitServiceError::git("remote name contains a NUL byte"));
  GitProviderRequest clone;
  clone.url = origin.string() + std::string("\0x", 2);
  clone.destination = (dir / "nul-clone").string();
  EXPECT_EQ(git_clone(clone, sink).error(), GitServiceError::git("clone URL contains a NUL byte"));
  // With a good URL the branch is the only text left to refuse.
  clone.url = origin.string();
  clone.branch = nul;
  EXPECT_EQ(git_clone(clone, sink).error(), GitServiceError::git("branch name contains a NUL byte"));
  // Both clones were refused before anything was created on disk.
  EXPECT_FALSE(fs::exists(dir / "nul-clone"));
}

}  // namespace
}  // namespace zov::server::git

namespace zov::server::git {
namespace {

using namespace testing;

std::string text_line(const std::string& out) { return std::string(trim(out)); }

// Bytes that do not compress: the pack that carries them is as large as they are.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  // The same seed gives the same bytes, so a failure can be repeated. Xorshift never leaves zero,
  // so the starting state must not be zero; the small seeds used here keep it so.
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ seed;
  for (auto& byte : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<char>(x);
  }
  return bytes;
}

// The byte counts of the "push" events, in order.
std::vector<std::uint64_t> pushed_bytes(const RecordingSink& recording) {
  std::vector<std::uint64_t> counts;
  for (const auto& event : recording.events) {
    if (event.stage != "push") continue;
    // The count is read from just after the last " (" up to the first character that is not a
    // digit: a detail ending in " (4096 bytes)" would give 4096. Each push event must therefore
    // hold such a part.
    const auto open = event.detail.rfind(" (");
    counts.push_back(std::stoull(event.detail.substr(open + 2)));
  }
  return counts;
}

// libgit2 gives the progress of a push to a repository on this machine a byte count it never sets.
TEST_F(GitRemoteTest, APushToARepositoryOnThisMachineCountsTheBytesOfItsPack) {
  constexpr std::size_t kSize = 3'000'000;
  struct Case {
    std::string remote_url;
  };
  const std::vector<Case> cases = {{origin.string()}, {"file://" + origin.string()}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote_url);
    git(work, {"remote", "set-url", "origin", c.remote_url});
    // The seed n differs between the cases; the same bytes twice would be a blob that origin
    // already has, and the second pack would be nearly empty.
    write_file(work / ("big" + std::to_string(n) + ".bin"), noise(kSize, n));
    ++n;
    const auto local = commit_all(work, "big");
    RecordingSink recording;
    auto pushed = git_push(request_at(work), recording.sink);
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(rev_parse(origin, "main"), local);
    const auto counts = pushed_bytes(recording);
    ASSERT_FALSE(counts.empty());
    // Counts may repeat but must not go down.
    EXPECT_TRUE(std::ranges::is_sorted(counts));
    // The last count must lie between 3,000,000 and 3,004,096: the file does not shrink in the
    // pack, and the 4096 leaves room for the commit, the tree and the pack's own framing.
    EXPECT_GE(counts.back(), kSize);
    EXPECT_LE(counts.back(), kSize + 4096);
  }
}

// A push writes no configuration for the branch: one without an upstream keeps none, and what a
// branch had configured stays as it was.
TEST_F(GitRemoteTest, APushWritesNoUpstreamConfiguration) {
  const auto mirror = dir / "mirror.git";
  git(dir.path(), {"clone", "-q", "--bare", origin.string(), mirror.string()});
  git(work, {"remote", "add", "mirror", mirror.string()});
  // Lists every setting of one branch. git config exits with 1 when nothing matches, and the
  // output is then empty, which is the expected answer for fresh.
  const auto configured = [&](const std::string& branch) {
    return git_result(work, {"config", "--get-regexp", "^branch\\." + branch + "\\."}).output;
  };
  struct Case {
    std::string branch;
    std::vector<std::vector<std::string>> setup;  // git commands run in the work tree first
    std::string remote;
  };
  const std::vector<Case> cases = {
      {"fresh", {{"branch", "fresh"}}, "origin"},
      {"elsewhere", {{"branch", "elsewhere"}}, "mirror"},
      // A configured upstream, pushed elsewhere.
      {"main", {}, "mirror"},
      // Half a configuration stays half.
      {"half", {{"branch", "half"}, {"config", "branch.half.remote", "mirror"}}, "origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    for (const auto& command : c.setup) git(work, command);
    // Read after the setup commands, so that what they configure counts as already there.
    const auto before = configured(c.branch);
    auto request = request_at(work);
    request.remote = c.remote;
    request.branch = c.branch;
    auto sink = GitProgressSink::silent();
    auto pushed = git_push(request, sink);
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(rev_parse(c.remote == "origin" ? origin : mirror, c.branch), rev_parse(work, c.branch));
    EXPECT_EQ(configured(c.branch), before);
  }
  EXPECT_EQ(configured("fresh"), "");
  EXPECT_EQ(git_result(work, {"config", "branch.fresh.remote"}).exit_code, 1);
  // main was pushed to mirror above, yet its upstream is still the one from the clone.
  EXPECT_EQ(text_line(git(work, {"rev-parse", "--abbrev-ref", "main@{u}"})), "origin/main");
}

TEST_F(GitRemoteTest, ABranchTrackingOneOfAnotherNamePullsAndPushesThatOne) {
  const auto mirror = dir / "mirror.git";
  git(dir.path(), {"clone", "-q", "--bare", origin.string(), mirror.string()});
  git(work, {"remote", "add", "mirror", mirror.string()});
  git(work, {"fetch", "-q", "mirror"});
  // The local name differs from the upstream's, so a pull that went by name would look for a
  // feature branch that origin does not have.
  git(work, {"checkout", "-q", "-b", "feature", "--track", "origin/main"});
  const auto incoming = upstream_commit("b.txt", "b from upstream\n");
  auto pulled = pull(request_at(work));
  ASSERT_TRUE(pulled) << pulled.error().message();
  EXPECT_EQ(rev_parse(work, "feature"), incoming);
  EXPECT_EQ(git(work, {"symbolic-ref", "HEAD"}), "refs/heads/feature\n");

  write_file(work / "c.txt", "pushed\n");
  const auto local = commit_all(work, "to the upstream");
  auto sink = GitProgressSink::silent();
  auto pushed = git_push(request_at(work), sink);
  ASSERT_TRUE(pushed) << pushed.error().message();
  EXPECT_EQ(rev_parse(origin, "main"), local);
  // The push went to origin's main and must not have created a feature branch beside it.
  EXPECT_EQ(git_result(origin, {"rev-parse", "--verify", "-q", "feature"}).exit_code, 1);

  // Another remote than the upstream's has the branch of the same name.
  auto request = request_at(work);
  // The upstream setting belongs to origin. For mirror it does not apply, so the push goes to
  // feature there and leaves mirror's main alone.
  request.remote = "mirror";
  ASSERT_TRUE(git_push(request, sink));
  EXPECT_EQ(rev_parse(mirror, "feature"), local);
  EXPECT_NE(rev_parse(mirror, "main"), local);
  EXPECT_EQ(text_line(git(work, {"rev-parse", "--abbrev-ref", "feature@{u}"})), "origin/main");
}

}  // namespace
}  // namespace zov::server::git
