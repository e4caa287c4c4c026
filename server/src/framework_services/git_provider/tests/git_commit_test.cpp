/*
 * Tests committing, with its signature, staging and merge handling, and reading the history back.
 * Each test starts from an empty repository, builds its state with the git command line and
 * compares the outcome with what git itself reports. Several tests rely on the order of steps
 * inside a commit: paths are staged first, the message is checked next, and the whole index is
 * then committed. The merge tests also look at the state files in the git folder, since these
 * decide whether the next commit gets a second parent.
 */
#include "framework_services/git_provider/git_commit.hpp"

#include <gtest/gtest.h>

#include <set>

#include "framework_services/git_provider/git_merge_state.hpp"
#include "git_test_support.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

class GitCommitTest : public ::testing::Test {
 protected:
  void SetUp() override { init_repo(repo); }

  GitProviderRequest commit_request(std::optional<std::string> message) {
    auto request = request_at(repo);
    request.message = std::move(message);
    return request;
  }
  std::string cat_head() { return git(repo, {"cat-file", "-p", "HEAD"}); }

  TempDir dir;
  fs::path repo = dir / "repo";
};

TEST_F(GitCommitTest, TheFirstCommitHasNoParentAndTheDefaultSignature) {
  write_file(repo / "a.txt", "a\n");
  git(repo, {"add", "a.txt"});
  auto result = git_commit(commit_request("  first line\n\nbody  \n"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->operation, "commit");
  EXPECT_TRUE(result->changed_paths.empty());
  const auto object = cat_head();
  // write-tree turns the current index into a tree, so the match shows that the commit recorded
  // exactly what was staged.
  EXPECT_NE(object.find("tree " + git(repo, {"write-tree"})), std::string::npos) << object;
  EXPECT_EQ(object.find("parent "), std::string::npos);
  EXPECT_NE(object.find("author ZOV <zov@localhost> "), std::string::npos);
  EXPECT_NE(object.find("committer ZOV <zov@localhost> "), std::string::npos);
  // The message is trimmed at both ends while its inner blank line stays. No final newline is
  // added, so the object ends in "body".
  EXPECT_TRUE(object.ends_with("\n\nfirst line\n\nbody")) << object;
  EXPECT_EQ(git(repo, {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  expect_fsck(repo);
}

TEST_F(GitCommitTest, AConfiguredIdentityAndTheParentAreUsed) {
  write_file(repo / "a.txt", "a\n");
  const auto first = commit_all(repo, "first");
  git(repo, {"config", "user.name", "Ada"});
  git(repo, {"config", "user.email", "ada@example.com"});
  // Nothing is staged here: a commit with the same tree as its parent is accepted.
  auto same_tree = git_commit(commit_request("nothing changed"));
  ASSERT_TRUE(same_tree);
  const auto object = cat_head();
  EXPECT_NE(object.find("parent " + first + "\n"), std::string::npos);
  EXPECT_NE(object.find("author Ada <ada@example.com> "), std::string::npos);
  EXPECT_EQ(rev_parse(repo, "HEAD^{tree}"), rev_parse(repo, "HEAD~1^{tree}"));
}

TEST_F(GitCommitTest, TheDefaultSignatureSignsUnlessBothNameAndEmailAreConfigured) {
  write_file(repo / "a.txt", "a\n");
  commit_all(repo, "first");
  git(repo, {"config", "user.name", "Ada"});
  // A configured name is not combined with the default address; with either one missing, the whole
  // default signature is used.
  ASSERT_TRUE(git_commit(commit_request("a name alone")));
  EXPECT_NE(cat_head().find("author ZOV <zov@localhost> "), std::string::npos);
  git(repo, {"config", "user.email", "ada@example.com"});
  ASSERT_TRUE(git_commit(commit_request("both")));
  EXPECT_NE(cat_head().find("author Ada <ada@example.com> "), std::string::npos);
}

TEST_F(GitCommitTest, PathsAreStagedBeforeTheMessageIsChecked) {
  write_file(repo / "a.txt", "a\n");
  commit_all(repo, "first");
  write_file(repo / "a.txt", "changed\n");
  write_file(repo / "b.txt", "b\n");
  auto blank = commit_request(" \t\n");
  blank.paths = std::vector<std::string>{"a.txt"};
  EXPECT_EQ(git_commit(blank).error().kind, GitErrorKind::MissingMessage);
  // The refused commit still left a.txt in the index, because staging had already happened when
  // the message was checked.
  EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "a.txt\n");
  auto empty_list = commit_request("m");
  // A list holding nothing but blanks is an error. It is not read as a request to commit whatever
  // is already staged.
  empty_list.paths = std::vector<std::string>{" "};
  EXPECT_EQ(git_commit(empty_list).error().kind, GitErrorKind::MissingPaths);
  auto outside = commit_request("m");
  outside.path = "../x";
  EXPECT_EQ(git_commit(outside).error().kind, GitErrorKind::InvalidPath);

  auto with_path = commit_request("with b");
  with_path.relative_path = "b.txt";
  ASSERT_TRUE(git_commit(with_path));
  // Only b.txt was requested, yet a.txt is included: it stayed staged from the refused attempt,
  // and a commit takes the whole index.
  EXPECT_EQ(git(repo, {"show", "--name-only", "--format=", "HEAD"}), "a.txt\nb.txt\n");
  EXPECT_EQ(rev_parse(repo, "HEAD^{tree}"), git(repo, {"write-tree"}).substr(0, 40));
  expect_fsck(repo);
}

TEST_F(GitCommitTest, DetachedHeadMovesItselfAndConflictsFail) {
  write_file(repo / "a.txt", "a\n");
  commit_all(repo, "first");
  git(repo, {"checkout", "-q", "--detach"});
  write_file(repo / "a.txt", "b\n");
  git(repo, {"add", "a.txt"});
  ASSERT_TRUE(git_commit(commit_request("detached")));
  EXPECT_EQ(git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "HEAD\n");
  // The new commit moved HEAD alone; main still points to the first commit.
  EXPECT_NE(rev_parse(repo, "HEAD"), rev_parse(repo, "main"));

  git(repo, {"checkout", "-q", "main"});
  git(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / "a.txt", "other\n");
  commit_all(repo, "other");
  git(repo, {"checkout", "-q", "main"});
  write_file(repo / "a.txt", "main\n");
  commit_all(repo, "main");
  EXPECT_NE(git_result(repo, {"merge", "-q", "other"}).exit_code, 0);
  // An index with unmerged entries cannot be written as a tree, so no commit can be made from it.
  EXPECT_EQ(git_commit(commit_request("conflicted")).error().kind, GitErrorKind::Git);
}

// `repo` stopped in a merge of "other" into main on a conflict in c.txt.
void stop_in_a_merge(const fs::path& repo) {
  // c.txt is changed on both branches and conflicts, while d.txt exists on the other branch alone
  // and merges without one. That leaves exactly one conflicted file, the number the error message
  // is expected to give.
  write_file(repo / "c.txt", "base\n");
  commit_all(repo, "base");
  git(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / "c.txt", "other\n");
  write_file(repo / "d.txt", "other\n");
  commit_all(repo, "other");
  git(repo, {"checkout", "-q", "main"});
  write_file(repo / "c.txt", "main\n");
  commit_all(repo, "main");
  EXPECT_NE(git_result(repo, {"merge", "-q", "other"}).exit_code, 0);
}

// The names in the repository's git folder, its state files among them.
std::set<std::string> git_folder(const fs::path& repo) {
  // A set makes two folders comparable whatever order the directory is read in. Names alone are
  // compared, not contents.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(repo / ".git")) names.insert(entry.path().filename().string());
  return names;
}

TEST_F(GitCommitTest, ACommitDuringAMergeConcludesItAsGitCommitDoes) {
  // The twin goes through the same steps but is concluded by git's own commit, which makes it the
  // reference for the files that should remain.
  const fs::path twin = dir / "twin";
  init_repo(twin);
  for (const auto& at : {repo, twin}) {
    stop_in_a_merge(at);
    // Editing the file does not settle the conflict: the index keeps its unmerged entries until
    // the file is added, so the first commit below is refused.
    write_file(at / "c.txt", "resolved\n");
  }
  // Conflicts left: refused, and the merge stays as it was.
  const auto before = git_folder(repo);
  auto refused = git_commit(commit_request("too early"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "A merge is in progress and 1 file has conflicts left: resolve and stage each, then commit to conclude "
            "the merge (git merge --abort gives it up).");
  // The refusal must not remove any of the merge's state files, or the merge could no longer be
  // concluded or aborted.
  EXPECT_EQ(git_folder(repo), before);
  EXPECT_EQ(rev_parse(repo, "HEAD"), rev_parse(repo, "main"));

  // Read before the commit moves main, because it is expected as the first parent.
  const auto main_before = rev_parse(repo, "HEAD");
  for (const auto& at : {repo, twin}) git(at, {"add", "c.txt"});
  auto made = git_commit(commit_request("Merge other"));
  ASSERT_TRUE(made) << made.error().message();
  git(twin, {"commit", "-q", "--no-edit"});
  // rev-list prints the commit followed by its parents in order: the old tip of main first, then
  // the merged branch.
  EXPECT_EQ(git(repo, {"rev-list", "--parents", "-n", "1", "HEAD"}),
            rev_parse(repo, "HEAD") + " " + main_before + " " + rev_parse(repo, "other") + "\n");
  EXPECT_EQ(git(repo, {"merge-base", "--is-ancestor", "other", "HEAD"}), "");
  // The git folder holds what git's own commit leaves.
  EXPECT_EQ(git_folder(repo), git_folder(twin));
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(repo, {"status"}).find("merging"), std::string::npos);
  EXPECT_EQ(git(repo, {"show", "-s", "--format=%s", "HEAD"}), "Merge other\n");
  expect_fsck(repo);
}

// What a merge commit that could not clear the merge's state leaves: a MERGE_HEAD naming a commit HEAD holds.
TEST_F(GitCommitTest, AMergeHeadThatHeadHoldsIsNoMergeAndTheNextCommitHasOneParent) {
  stop_in_a_merge(repo);
  write_file(repo / "c.txt", "resolved\n");
  git(repo, {"add", "c.txt"});
  ASSERT_TRUE(git_commit(commit_request("Merge other")));
  const auto merged = rev_parse(repo, "HEAD");
  // The merge is already concluded here, and the file is put back by hand. It names the tip of
  // other, which HEAD now has among its ancestors.
  write_file(repo / ".git" / "MERGE_HEAD", rev_parse(repo, "other") + "\n");
  auto opened = discover_repository(repo);
  ASSERT_TRUE(opened && *opened);
  auto merge = merge_in_progress((*opened)->get());
  ASSERT_TRUE(merge);
  // The outer result shows that the check worked, the inner one that it found no merge.
  EXPECT_FALSE(*merge);

  write_file(repo / "c.txt", "after\n");
  git(repo, {"add", "c.txt"});
  auto made = git_commit(commit_request("after"));
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->warning);
  // A single parent is expected: taking the leftover file at its word would have added other a
  // second time.
  EXPECT_EQ(git(repo, {"rev-list", "--parents", "-n", "1", "HEAD"}), rev_parse(repo, "HEAD") + " " + merged + "\n");
}

TEST_F(GitCommitTest, HistoryFollowsRevListAndThePathFilter) {
  // Asking for history before the first commit is an error of its own kind and not an empty list.
  EXPECT_EQ(git_history(request_at(repo)).error().kind, GitErrorKind::NoHead);
  write_file(repo / "a.txt", "a\n");
  commit_all(repo, "add a");
  for (int i = 0; i < 5; ++i) {
    write_file(repo / "other.txt", std::to_string(i));
    commit_all(repo, "other " + std::to_string(i));
  }
  write_file(repo / "d/a.txt", "nested\n");
  commit_all(repo, "nested");
  write_file(repo / "a.txt", "changed\n");
  commit_all(repo, "change a");
  // The CLI would re-encode a name that is not UTF-8, so the commit object is written raw.
  sh(repo, "printf 'tree %s\\nparent %s\\nauthor Bad\\377 <bad@example.com> 1 +0000\\ncommitter C <c@x> 1 +0000\\n\\nbad name\\n'"
           " $(git write-tree) $(git rev-parse HEAD) | git hash-object -t commit -w --stdin | xargs git update-ref HEAD");

  auto all = git_history(request_at(repo));
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& commit : all->commits) ids.push_back(commit.id + "\n");
  std::string joined;
  for (const auto& id : ids) joined += id;
  // The ids are joined one per line, as rev-list prints them, so one comparison covers both the
  // set of commits and their order.
  EXPECT_EQ(joined, git(repo, {"rev-list", "HEAD"}));
  // The name holds the byte 0xff and is not valid UTF-8, so it is left out, while the address of
  // the same author is still reported.
  EXPECT_FALSE(all->commits.front().author_name);
  EXPECT_EQ(all->commits.front().author_email, "bad@example.com");
  // Index 1 because the commit with the unreadable name is the newest one.
  EXPECT_EQ(all->commits[1].summary, "change a");
  EXPECT_EQ(all->commits[1].short_id, all->commits[1].id.substr(0, 7));

  auto filtered = request_at(repo);
  filtered.path = "a.txt";
  auto a_only = git_history(filtered);
  std::string a_ids;
  for (const auto& commit : a_only->commits) a_ids += commit.id + "\n";
  // The filter is a path from the root of the repository, so the commit that added d/a.txt does
  // not match "a.txt".
  EXPECT_EQ(a_ids, git(repo, {"log", "--format=%H", "--", "a.txt"}));
  // A folder matches the commits that touch anything below it.
  filtered.path = "d";
  EXPECT_EQ(git_history(filtered)->commits.size(), 1u);

  auto limited = request_at(repo);
  // A limit of zero is raised to one; it means neither "nothing" nor "no limit".
  limited.limit = 0;
  EXPECT_EQ(git_history(limited)->commits.size(), 1u);
  limited.limit = 3;
  EXPECT_EQ(git_history(limited)->commits.size(), 3u);
}

TEST_F(GitCommitTest, HistoryCapsAtFiveHundred) {
  // Commits to the same reference within one fast-import stream follow on from each other, so this
  // makes a single chain of 520 without starting git for each commit.
  sh(repo, "for i in $(seq 1 520); do echo \"commit refs/heads/main\nmark :$i\ncommitter C <c@x> $i +0000\ndata 2\nc\n\"; done"
           " | git fast-import --quiet");
  auto request = request_at(repo);
  // Without a limit 100 commits are returned. The 1000 asked for next is cut to 500, and the 520
  // available are enough to make that cut visible.
  EXPECT_EQ(git_history(request)->commits.size(), 100u);
  request.limit = 1000;
  EXPECT_EQ(git_history(request)->commits.size(), 500u);
}

}  // namespace
}  // namespace zov::server::git
