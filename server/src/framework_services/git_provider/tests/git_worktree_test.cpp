#include "framework_services/git_provider/git_worktree.hpp"

#include <gtest/gtest.h>

#include <set>

#include "git_test_support.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

using Change = GitWorktreeChange;

class GitWorktreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_repo(repo);
    write_file(repo / ".gitignore", "*.log\n");
    write_file(repo / "old.txt", "a file that will move\nwith a few lines\nof content\n");
    write_file(repo / "keep.txt", "keep\n");
    write_file(repo / "dir/inner.txt", "inner\n");
    base = commit_all(repo, "base");
    git(repo, {"branch", "start"});
  }

  GitProviderRequest request() { return request_at(repo); }

  TempDir dir;
  fs::path repo = dir / "repo";
  std::string base;
};

TEST_F(GitWorktreeTest, AgainstHeadOneStatusListing) {
  git(repo, {"mv", "old.txt", "new.txt"});
  write_file(repo / "keep.txt", "changed\n");
  write_file(repo / "fresh/deep.txt", "untracked\n");
  write_file(repo / "noise.log", "ignored\n");
  auto changes = git_worktree_changes(request());
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_TRUE(changes->is_repository);
  EXPECT_FALSE(changes->truncated);
  EXPECT_EQ(changes->base, "HEAD");
  const std::vector<Change> expected = {
      {"fresh/deep.txt", "??", std::nullopt}, {"keep.txt", "M", std::nullopt}, {"new.txt", "R", "old.txt"}};
  auto sorted = changes->changes;
  std::ranges::sort(sorted, {}, &Change::path);
  EXPECT_EQ(sorted, expected);
}

TEST_F(GitWorktreeTest, AgainstAnotherBaseEachCandidatePathIsComparedAlone) {
  git(repo, {"mv", "old.txt", "new.txt"});
  write_file(repo / "noise.log", "ignored\n");
  auto with_base = request();
  with_base.base = "start";
  auto changes = git_worktree_changes(with_base);
  ASSERT_TRUE(changes) << changes.error().message();
  // The staged new path is tracked, so it is added against the base, never paired with the old one.
  const std::vector<Change> expected = {{"new.txt", "A", std::nullopt}, {"old.txt", "D", std::nullopt}};
  EXPECT_EQ(changes->changes, expected);

  // An unknown base falls back to HEAD; a repository without commits has no HEAD at all.
  with_base.base = "no-such-branch";
  EXPECT_EQ(git_worktree_changes(with_base)->changes, expected);
  TempDir empty;
  init_repo(empty.path());
  auto unborn = request_at(empty.path());
  unborn.base = "main";
  EXPECT_EQ(git_worktree_changes(unborn).error().kind, GitErrorKind::NoHead);
  unborn.base.reset();
  write_file(empty / "n.txt", "n\n");
  EXPECT_EQ(git_worktree_changes(unborn)->changes, (std::vector<Change>{{"n.txt", "??", std::nullopt}}));
}

// Against a base the codes are those of `git diff --name-status <base>` (which reads the index to
// know what is tracked) plus "??" for every untracked file.
TEST_F(GitWorktreeTest, AgainstAnotherBaseTheCodesAreGitsDiffPlusUntrackedFiles) {
  write_file(repo / "committed.txt", "added after the base\n");
  write_file(repo / "keep.txt", "changed after the base\n");
  fs::remove(repo / "dir/inner.txt");
  commit_all(repo, "after the base");
  write_file(repo / "staged.txt", "staged\n");
  write_file(repo / "staged_then_removed.txt", "gone again\n");
  git(repo, {"add", "staged.txt", "staged_then_removed.txt"});
  fs::remove(repo / "staged_then_removed.txt");
  write_file(repo / "loose/deep.txt", "untracked\n");
  write_file(repo / "committed.txt", "and edited on disk\n");
  write_file(repo / "noise.log", "ignored\n");

  std::set<std::pair<std::string, std::string>> expected;
  for (const auto& line : split_lines(git(repo, {"diff", "--name-status", "--no-renames", "start"}))) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    expected.insert({line.substr(tab + 1), line.substr(0, tab)});
  }
  for (const auto& path : split_lines(git(repo, {"ls-files", "--others", "--exclude-standard"}))) {
    expected.insert({path, "??"});
  }
  ASSERT_TRUE(expected.contains({"committed.txt", "A"}));
  ASSERT_TRUE(expected.contains({"staged.txt", "A"}));

  auto with_base = request();
  with_base.base = "start";
  auto changes = git_worktree_changes(with_base);
  ASSERT_TRUE(changes) << changes.error().message();
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& change : changes->changes) listed.insert({change.path, change.code});
  EXPECT_EQ(listed, expected);

  std::atomic<bool> cancel{false};
  ChangeSink keep_all = [](const Change&) { return true; };
  auto streamed = collect_worktree_changes(with_base, cancel, keep_all);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->changes, changes->changes);
  for (const auto& [path, code] : expected) {
    auto one = with_base;
    one.relative_path = path;
    auto change = collect_path_changes(one);
    ASSERT_TRUE(change && *change) << path;
    EXPECT_EQ((*change)->code, code) << path;
  }
}

TEST_F(GitWorktreeTest, ConflictsTypeChangesAndLimits) {
  git(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / "keep.txt", "other\n");
  commit_all(repo, "other");
  git(repo, {"checkout", "-q", "main"});
  write_file(repo / "keep.txt", "main\n");
  commit_all(repo, "main");
  EXPECT_NE(git_result(repo, {"merge", "-q", "other"}).exit_code, 0);
  fs::remove(repo / "dir/inner.txt");
  fs::create_symlink("../keep.txt", repo / "dir/inner.txt");
  auto changes = git_worktree_changes(request());
  const std::vector<Change> expected = {{"dir/inner.txt", "T", std::nullopt}, {"keep.txt", "U", std::nullopt}};
  EXPECT_EQ(changes->changes, expected);

  auto limited = request();
  limited.limit = 1;
  auto one = git_worktree_changes(limited);
  EXPECT_EQ(one->changes.size(), 1u);
  EXPECT_TRUE(one->truncated);
  limited.limit = 0;
  auto none = git_worktree_changes(limited);
  EXPECT_TRUE(none->changes.empty());
  EXPECT_TRUE(none->truncated);
}

TEST_F(GitWorktreeTest, OutsideARepositoryTheReplyIsEmpty) {
  fs::create_directories(dir / "plain");
  auto changes = git_worktree_changes(request_at(dir / "plain"));
  ASSERT_TRUE(changes);
  EXPECT_FALSE(changes->is_repository);
  EXPECT_EQ(changes->root, (dir / "plain").string());
  EXPECT_EQ(git_worktree_changes(GitProviderRequest{}).error().kind, GitErrorKind::MissingRoot);
}

TEST_F(GitWorktreeTest, TheSinkSeesEveryChangeFirstAndCancellingStopsQuietly) {
  write_file(repo / "keep.txt", "changed\n");
  write_file(repo / "b.txt", "new\n");
  write_file(repo / "c.txt", "new\n");
  std::atomic<bool> cancel{false};
  std::vector<std::string> seen;
  ChangeSink sink = [&](const Change& change) {
    seen.push_back(change.path);
    return true;
  };
  auto all = collect_worktree_changes(request(), cancel, sink);
  ASSERT_EQ(all->changes.size(), 3u);
  EXPECT_EQ(seen.size(), 3u);

  ChangeSink refuse_second = [&](const Change&) { return seen.size() < 4 && (seen.push_back("x"), true); };
  auto refused = collect_worktree_changes(request(), cancel, refuse_second);
  EXPECT_EQ(refused.error(), GitServiceError::git("comparison cancelled"));

  ChangeSink cancel_after_first = [&](const Change&) {
    cancel = true;
    return true;
  };
  for (const char* base : {"HEAD", "start"}) {
    cancel = false;
    auto with_base = request();
    with_base.base = base;
    auto partial = collect_worktree_changes(with_base, cancel, cancel_after_first);
    ASSERT_TRUE(partial) << base;
    EXPECT_EQ(partial->changes.size(), 1u) << base;
    EXPECT_FALSE(partial->truncated);
  }
}

TEST_F(GitWorktreeTest, PathChangesOfOnePath) {
  git(repo, {"mv", "old.txt", "new.txt"});
  write_file(repo / "keep.txt", "changed\n");
  auto one = [&](const std::string& path, std::optional<std::string> base = std::nullopt) {
    auto r = request();
    r.relative_path = path;
    r.base = std::move(base);
    return collect_path_changes(r);
  };
  EXPECT_EQ(one("new.txt").value(), (Change{"new.txt", "A", std::nullopt}));
  EXPECT_EQ(one("old.txt").value(), (Change{"old.txt", "D", std::nullopt}));
  EXPECT_EQ(one("keep.txt", "start").value(), (Change{"keep.txt", "M", std::nullopt}));
  EXPECT_EQ(one("dir/inner.txt").value(), std::nullopt);
  EXPECT_EQ(one("../x").error().kind, GitErrorKind::InvalidPath);
  EXPECT_EQ(one(" ").error().kind, GitErrorKind::MissingPath);
}

TEST_F(GitWorktreeTest, HeadBlobMatchesCatFile) {
  write_file(repo / "bin.dat", std::string("ok\0\xff\xfe end", 10));
  const auto head = commit_all(repo, "binary");
  write_file(repo / "keep.txt", "edited on disk\n");
  auto blob = [&](const std::string& path, std::optional<std::string> rev = std::nullopt) {
    auto r = request();
    r.path = path;
    r.rev = std::move(rev);
    return git_head_blob(r);
  };
  auto text = blob("keep.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->content->value, git(repo, {"cat-file", "-p", "HEAD:keep.txt"}));
  EXPECT_EQ(text->head, head);
  EXPECT_EQ(blob("keep.txt", "no-such-branch")->content->value, "keep\n");
  EXPECT_EQ(blob("old.txt", base)->content->value, git(repo, {"cat-file", "-p", base + ":old.txt"}));
  EXPECT_EQ(blob("bin.dat")->content->value, utf8_lossy(git(repo, {"cat-file", "-p", "HEAD:bin.dat"})));
  auto directory = blob("dir");
  EXPECT_FALSE(directory->content);
  EXPECT_EQ(directory->head, head);
  EXPECT_FALSE(blob("missing.txt")->content);
  EXPECT_EQ(blob("../x").error().kind, GitErrorKind::InvalidPath);

  TempDir empty;
  init_repo(empty.path());
  auto unborn = request_at(empty.path());
  unborn.path = "f";
  auto nothing = git_head_blob(unborn);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->content);
  EXPECT_FALSE(nothing->head);
}

TEST_F(GitWorktreeTest, ACachedBlobIsTheStagedText) {
  write_file(repo / "keep.txt", "staged\n");
  write_file(repo / "added.txt", "new and staged\n");
  git(repo, {"add", "keep.txt", "added.txt"});
  write_file(repo / "keep.txt", "staged\nthen edited on disk\n");
  write_file(repo / "loose.txt", "untracked\n");
  git(repo, {"rm", "-q", "--cached", "old.txt"});
  auto staged = [&](const std::string& path) {
    auto r = request();
    r.path = path;
    r.cached = true;
    r.rev = "no-such-branch";  // the index is read, not a revision
    return git_head_blob(r);
  };
  EXPECT_EQ(staged("keep.txt")->content->value, git(repo, {"show", ":keep.txt"}));
  EXPECT_EQ(staged("added.txt")->content->value, "new and staged\n");
  EXPECT_EQ(staged("dir/inner.txt")->content->value, "inner\n");
  EXPECT_FALSE(staged("loose.txt")->content);
  EXPECT_FALSE(staged("old.txt")->content);
  EXPECT_FALSE(staged("dir")->content);
  EXPECT_EQ(staged("../x").error().kind, GitErrorKind::InvalidPath);

  TempDir empty;
  init_repo(empty.path());
  write_file(empty.path() / "f", "first\n");
  git(empty.path(), {"add", "f"});
  auto unborn = request_at(empty.path());
  unborn.path = "f";
  unborn.cached = true;
  EXPECT_EQ(git_head_blob(unborn)->content->value, "first\n");
}

TEST_F(GitWorktreeTest, AHeadBlobNoFrameCanCarryCannotBeWritten) {
  write_file(repo / "huge.bin", std::string(33'554'433, 'h'));
  commit_all(repo, "huge");
  auto r = request();
  r.path = "huge.bin";
  auto blob = git_head_blob(r);
  ASSERT_TRUE(blob);
  EXPECT_FALSE(blob->content);
  EXPECT_EQ(blob->oversized_bytes, 33'554'433u);
  EXPECT_FALSE(blob->to_reply());
}

TEST_F(GitWorktreeTest, PathIndexMatchesLsFiles) {
  write_file(repo / "u/v.txt", "untracked\n");
  write_file(repo / "noise.log", "ignored\n");
  write_file(repo / "z.txt", "untracked\n");
  auto index = git_path_index(request());
  ASSERT_TRUE(index);
  std::set<std::string> expected;
  for (const auto& path : split_lines(git(repo, {"ls-files"}))) expected.insert(path);
  for (const auto& path : split_lines(git(repo, {"ls-files", "-o", "--exclude-standard"}))) expected.insert(path);
  EXPECT_EQ(index->paths, std::vector<std::string>(expected.begin(), expected.end()));
  EXPECT_EQ(index->source, "git-index");
  EXPECT_FALSE(index->truncated);

  auto limited = request();
  limited.limit = 4;  // exactly the index: .gitignore, dir/inner.txt, keep.txt, old.txt
  fs::remove(repo / "u/v.txt");
  fs::remove(repo / "z.txt");
  auto exact = git_path_index(limited);
  EXPECT_EQ(exact->paths.size(), 4u);
  EXPECT_TRUE(exact->truncated);
  limited.limit = 5;
  write_file(repo / "z.txt", "untracked\n");
  auto filled_by_untracked = git_path_index(limited);
  EXPECT_EQ(filled_by_untracked->paths.size(), 5u);
  EXPECT_FALSE(filled_by_untracked->truncated);
  limited.limit = 0;
  auto zero = git_path_index(limited);
  EXPECT_EQ(zero->paths, std::vector<std::string>{".gitignore"});
  EXPECT_TRUE(zero->truncated);

  fs::create_directories(dir / "plain");
  auto outside = git_path_index(request_at(dir / "plain"));
  EXPECT_EQ(outside->source, "not-repository");
  EXPECT_FALSE(outside->is_repository);
}

TEST_F(GitWorktreeTest, APathIndexListsAConflictedFileOnce) {
  git(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / "keep.txt", "other\n");
  commit_all(repo, "other");
  git(repo, {"checkout", "-q", "main"});
  write_file(repo / "keep.txt", "main\n");
  commit_all(repo, "main");
  EXPECT_NE(git_result(repo, {"merge", "-q", "other"}).exit_code, 0);
  auto index = git_path_index(request());
  EXPECT_EQ(std::ranges::count(index->paths, "keep.txt"), 1);
}

}  // namespace
}  // namespace zov::server::git
