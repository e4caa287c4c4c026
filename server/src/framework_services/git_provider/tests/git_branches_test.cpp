/*
 * Tests branch listing, creation and checkout, and adding and listing remotes, on a clone that has
 * both a local main and its origin counterparts. The starting state is set up with the git command
 * line, the operation under test runs from a request, and the command line is then asked what
 * really changed. Refusals are checked twice: by the kind of the error and by the repository still
 * being as it was.
 */
#include "framework_services/git_provider/git_branches.hpp"

#include <gtest/gtest.h>

#include "git_test_support.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

class GitBranchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The upstream needs its commit before it is cloned; a clone of an empty repository would have
    // no main and no origin/main.
    init_repo(upstream);
    write_file(upstream / "a.txt", "a\n");
    write_file(upstream / "b.txt", "b\n");
    commit_all(upstream, "first");
    git(dir.path(), {"clone", "-q", upstream.string(), repo.string()});
  }

  GitProviderRequest named(const std::string& name) {
    auto request = request_at(repo);
    request.name = name;
    return request;
  }

  TempDir dir;
  fs::path upstream = dir / "upstream";
  fs::path repo = dir / "repo";
};

TEST_F(GitBranchesTest, ListsLocalBranchesFirstAndMarksTheCurrentOne) {
  git(repo, {"branch", "feature"});
  git(repo, {"branch", "main-2"});
  auto list = git_branch_list(request_at(repo));
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->current, "main");
  std::vector<std::tuple<std::string, bool, bool>> items;
  for (const auto& b : list->branches) items.emplace_back(b.name, b.current, b.remote);
  // Local branches come first and remote ones after them, each group sorted by name. The current
  // branch is marked but not moved to the front.
  const std::vector<std::tuple<std::string, bool, bool>> expected = {
      {"feature", false, false}, {"main", true, false}, {"main-2", false, false},
      {"origin/HEAD", false, true}, {"origin/main", false, true}};
  EXPECT_EQ(items, expected);

  git(repo, {"checkout", "-q", "--detach"});
  auto detached = git_branch_list(request_at(repo));
  // With a detached HEAD there is no branch to name, so the first seven digits of the commit stand
  // in its place and no entry is marked.
  EXPECT_EQ(detached->current, rev_parse(repo, "HEAD").substr(0, 7));
  EXPECT_TRUE(std::ranges::none_of(detached->branches, &GitBranchItem::current));

  TempDir empty;
  init_repo(empty.path());
  auto unborn = git_branch_list(request_at(empty.path()));
  // In a repository without commits HEAD already names main, although that branch does not exist
  // yet and is missing from the list.
  EXPECT_EQ(unborn->current, "main");
  EXPECT_TRUE(unborn->branches.empty());
}

TEST_F(GitBranchesTest, CreateDoesNotSwitchAndNeedsForceToOverwrite) {
  const auto first = rev_parse(repo, "HEAD");
  write_file(repo / "a.txt", "second\n");
  commit_all(repo, "second");
  // The spaces around the name are trimmed. The target is the older commit, so the new branch can
  // be told apart from one made at HEAD.
  auto created = named(" topic ");
  created.target = first;
  ASSERT_TRUE(git_branch_create(created));
  EXPECT_EQ(rev_parse(repo, "topic"), first);
  EXPECT_EQ(git(repo, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  EXPECT_NE(git(repo, {"reflog", "show", "topic"}).find("branch: Created from"), std::string::npos);

  // No target is set here, so the forced call further down moves topic from the first commit to
  // HEAD.
  auto again = named("topic");
  auto refused = git_branch_create(again);
  EXPECT_EQ(refused.error().kind, GitErrorKind::Git);
  EXPECT_FALSE(refused.error().text.empty());
  again.force = true;
  ASSERT_TRUE(git_branch_create(again));
  EXPECT_EQ(rev_parse(repo, "topic"), rev_parse(repo, "HEAD"));
  // A name that is blank after trimming counts as missing, while "bad..name" is present but breaks
  // git's rules for reference names.
  EXPECT_EQ(git_branch_create(named(" ")).error().kind, GitErrorKind::MissingName);
  EXPECT_EQ(git_branch_create(named("bad..name")).error().kind, GitErrorKind::Git);
  // Force does not extend to the branch that is checked out: moving it would leave the index and
  // the files behind.
  auto overwrite_current = named("main");
  overwrite_current.force = true;
  EXPECT_EQ(git_branch_create(overwrite_current).error().kind, GitErrorKind::Git);
  expect_fsck(repo);
}

TEST_F(GitBranchesTest, CheckoutKeepsUntouchedEditsAndRefusesConflictingOnes) {
  git(repo, {"checkout", "-q", "-b", "topic"});
  write_file(repo / "b.txt", "topic version\n");
  commit_all(repo, "topic");
  git(repo, {"checkout", "-q", "main"});

  // a.txt is the same on both branches: its local edit carries over byte for byte.
  write_file(repo / "a.txt", "local edit \r\n\xff\n");
  ASSERT_TRUE(git_branch_checkout(named("topic")));
  EXPECT_EQ(git(repo, {"symbolic-ref", "HEAD"}), "refs/heads/topic\n");
  // The carriage return and the byte 0xff, which is not valid UTF-8, would show any conversion of
  // line endings or text encoding.
  EXPECT_EQ(read_file(repo / "a.txt"), "local edit \r\n\xff\n");
  EXPECT_EQ(read_file(repo / "b.txt"), "topic version\n");

  // b.txt differs between the branches: a local edit of it stops the checkout, nothing moves.
  write_file(repo / "b.txt", "conflicting edit\n");
  auto refused = git_branch_checkout(named("main"));
  EXPECT_EQ(refused.error().kind, GitErrorKind::Git);
  // The refusal has to come before anything is written: HEAD, the conflicting file and the
  // unrelated edit in a.txt are all checked.
  EXPECT_EQ(git(repo, {"symbolic-ref", "HEAD"}), "refs/heads/topic\n");
  EXPECT_EQ(read_file(repo / "b.txt"), "conflicting edit\n");
  EXPECT_EQ(read_file(repo / "a.txt"), "local edit \r\n\xff\n");

  // An untracked file in the way is not overwritten either.
  git(repo, {"checkout", "-q", "-f", "main"});
  // The forced checkout has dropped the local edits and left topic, which git would not delete
  // while it was checked out.
  git(repo, {"branch", "-D", "-q", "topic"});
  git(repo, {"checkout", "-q", "-b", "adds"});
  write_file(repo / "c.txt", "committed\n");
  commit_all(repo, "adds c");
  git(repo, {"checkout", "-q", "main"});
  write_file(repo / "c.txt", "untracked\n");
  // c.txt is tracked on adds but unknown to main, so switching would replace content that git has
  // no copy of.
  EXPECT_EQ(git_branch_checkout(named("adds")).error().kind, GitErrorKind::Git);
  EXPECT_EQ(read_file(repo / "c.txt"), "untracked\n");
  expect_fsck(repo);
}

TEST_F(GitBranchesTest, CheckoutDetachesForCommitsAndRemoteBranches) {
  const auto head = rev_parse(repo, "HEAD");
  ASSERT_TRUE(git_branch_checkout(named(head)));
  // `symbolic-ref -q` exits with 1 when HEAD holds a commit id instead of a branch name.
  EXPECT_EQ(git_result(repo, {"symbolic-ref", "-q", "HEAD"}).exit_code, 1);
  EXPECT_EQ(rev_parse(repo, "HEAD"), head);
  // A remote branch is checked out as its commit; no local branch is made or chosen for it.
  ASSERT_TRUE(git_branch_checkout(named("origin/main")));
  EXPECT_EQ(git_result(repo, {"symbolic-ref", "-q", "HEAD"}).exit_code, 1);
  auto by_branch = request_at(repo);
  // The branch can be given in this field instead of `name`.
  by_branch.branch = "main";
  ASSERT_TRUE(git_branch_checkout(by_branch));
  EXPECT_EQ(git(repo, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  EXPECT_EQ(git_branch_checkout(named("nope")).error().kind, GitErrorKind::Git);
  EXPECT_EQ(git_branch_checkout(request_at(repo)).error().kind, GitErrorKind::MissingName);
}

TEST_F(GitBranchesTest, RemotesAreAddedAndListedSortedByName) {
  auto add = request_at(repo);
  add.remote_name = " backup ";
  add.fetch_url = " https://example.com/fetch.git ";
  // fetch_url takes precedence, so this address must not turn up in the configuration.
  add.url = "https://example.com/ignored.git";
  add.push_url = " ssh://push.example.com/x.git ";
  ASSERT_TRUE(git_remote_add(add));
  EXPECT_EQ(git(repo, {"config", "remote.backup.url"}), "https://example.com/fetch.git\n");
  // The name and the fetch address are trimmed, but the push address is stored with its spaces.
  EXPECT_EQ(git(repo, {"config", "remote.backup.pushurl"}), " ssh://push.example.com/x.git \n");
  EXPECT_EQ(git(repo, {"config", "remote.backup.fetch"}), "+refs/heads/*:refs/remotes/backup/*\n");

  auto blank_push = request_at(repo);
  blank_push.name = "alpha";
  blank_push.url = "https://example.com/alpha.git";
  blank_push.push_url = "  ";
  ASSERT_TRUE(git_remote_add(blank_push));
  // A push address of spaces alone is treated as not given, so no key is written; git config exits
  // with 1 for a missing key.
  EXPECT_EQ(git_result(repo, {"config", "remote.alpha.pushurl"}).exit_code, 1);
  // The same request again fails because the remote now exists.
  EXPECT_EQ(git_remote_add(blank_push).error().kind, GitErrorKind::Git);

  auto list = git_remote_list(request_at(repo));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->remotes.size(), 3u);
  EXPECT_EQ(list->remotes[0].name, "alpha");
  // Without a push address of its own, a remote is listed with its fetch address in that place.
  EXPECT_EQ(list->remotes[0].push_url, "https://example.com/alpha.git");
  EXPECT_EQ(list->remotes[1].name, "backup");
  EXPECT_EQ(list->remotes[1].push_url, " ssh://push.example.com/x.git ");
  EXPECT_EQ(list->remotes[2].name, "origin");
  EXPECT_EQ(list->remotes[2].fetch_url, upstream.string());

  auto missing = request_at(repo);
  // The name is checked before the address, so a request lacking both reports the name. `remote`
  // is one more field that can supply it.
  EXPECT_EQ(git_remote_add(missing).error().kind, GitErrorKind::MissingName);
  missing.remote = "x";
  EXPECT_EQ(git_remote_add(missing).error().kind, GitErrorKind::MissingUrl);
}

}  // namespace
}  // namespace zov::server::git

namespace zov::server::git {
namespace {

// The lengths are passed because a plain literal would end at its first NUL: "x\0y" has 3 bytes.
// As a C string it would read as "x", and a branch of that name would be created instead.
TEST_F(GitBranchesTest, TextsWithANulByteAreRefused) {
  EXPECT_EQ(git_branch_create(named(std::string("x\0y", 3))).error(), GitServiceError::git("branch name contains a NUL byte"));
  auto target = named("t");
  target.target = std::string("HEAD\0~1", 7);
  EXPECT_EQ(git_branch_create(target).error(), GitServiceError::git("revision contains a NUL byte"));
  auto remote = request_at(repo);
  remote.name = "r";
  remote.url = std::string("https://a\0b", 11);
  EXPECT_EQ(git_remote_add(remote).error(), GitServiceError::git("remote URL contains a NUL byte"));
  // The refused remote left nothing behind in the configuration.
  EXPECT_EQ(git(repo, {"remote"}), "origin\n");
}

}  // namespace
}  // namespace zov::server::git
