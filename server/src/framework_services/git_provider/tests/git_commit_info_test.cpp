/*
 * Tests commit lookup, the short repository summary and repository creation. One commit with a
 * fixed committer date serves as the known answer, and its hash is read through the git command
 * line. The cases separate an error from a successful answer that says there is nothing to
 * describe.
 */
#include "framework_services/git_provider/git_commit_info.hpp"

#include <gtest/gtest.h>

#include "git_test_support.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

// The offset is given in minutes and does not shift the seconds. -90 is split into 1 hour and 30
// minutes under one sign, giving -01:30.
TEST(CommitDates, SecondsThenTheOffset) {
  EXPECT_EQ(commit_date_text(86400, 60), "86400+01:00");
  EXPECT_EQ(commit_date_text(86400, -300), "86400-05:00");
  EXPECT_EQ(commit_date_text(0, 0), "0+00:00");
  EXPECT_EQ(commit_date_text(5, -90), "5-01:30");
}

class GitCommitInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_repo(repo);
    write_file(repo / "a.txt", "a\n");
    git(repo, {"add", "a.txt"});
    // Only the committer date is set, so the date expected below also shows which of the commit's
    // two dates is reported. The second -m becomes a separate paragraph, which the summary must
    // leave out.
    sh(repo, "GIT_COMMITTER_DATE='@86400 -0130' git commit -q -m 'first line' -m 'body'");
    head = rev_parse(repo, "HEAD");
  }
  TempDir dir;
  fs::path repo = dir / "repo";
  std::string head;
};

TEST_F(GitCommitInfoTest, DescribesHeadByDefaultAndNothingForOtherObjects) {
  auto request = request_at(repo);
  request.project_generation = 3;
  auto info = git_commit_info(request);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->commit);
  EXPECT_EQ(info->commit->hash, head);
  EXPECT_EQ(info->commit->short_hash, head.substr(0, 7));
  EXPECT_EQ(info->commit->summary, "first line");
  EXPECT_EQ(info->commit->author, "Test Author");
  EXPECT_EQ(info->commit->date, "86400-01:30");
  EXPECT_EQ(info->project_generation, 3u);
  // Unknown names, too distant an ancestor, a tree, malformed syntax and a file all end as "not
  // found", not as an error.
  for (const char* rev : {"no-such-branch", "HEAD~5", "HEAD^{tree}", "@@{", "HEAD:a.txt"}) {
    auto missing = request_at(repo);
    missing.rev = rev;
    auto answer = git_commit_info(missing);
    ASSERT_TRUE(answer) << rev << ": " << answer.error().message();
    EXPECT_FALSE(answer->commit) << rev;
    EXPECT_FALSE(answer->to_json()["found"].get<bool>());
  }
  // With no rev set, `base` chooses the commit, and an abbreviated hash is enough.
  auto by_base = request_at(repo);
  by_base.base = head.substr(0, 10);
  EXPECT_EQ(git_commit_info(by_base)->commit->hash, head);
}

TEST_F(GitCommitInfoTest, SummariesOfFilesDirectoriesAndRepositoriesWithoutCommits) {
  auto of_file = git_summary((repo / "a.txt").string());
  ASSERT_TRUE(of_file);
  EXPECT_TRUE(of_file->is_repo);
  EXPECT_EQ(of_file->branch, "main");
  EXPECT_EQ(of_file->head_hash, head);
  EXPECT_EQ(of_file->head_short, head.substr(0, 7));
  EXPECT_EQ(of_file->summary, "first line");
  EXPECT_FALSE(git_summary(std::nullopt));
  EXPECT_FALSE(git_summary(std::string(" ")));
  fs::create_directories(dir / "plain");
  // An existing folder outside any repository still gets a summary, with its defaults; a missing
  // or blank path gets none.
  EXPECT_EQ(git_summary((dir / "plain").string()), GitSummary{});

  TempDir empty;
  init_repo(empty.path());
  auto unborn = git_summary(empty.path().string());
  // Before the first commit the branch name is known, but there is no commit to fill the other
  // fields.
  EXPECT_EQ(unborn, (GitSummary{true, "main", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(GitCommitInfoTest, InitCreatesDirectoriesAndReinitialisesSafely) {
  auto fresh = request_at(dir / "new/deeper/repo");
  auto created = git_init(fresh);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->operation, "init");
  EXPECT_EQ(created->root, (dir / "new/deeper/repo").string());
  EXPECT_EQ(git(dir / "new/deeper/repo", {"rev-parse", "--is-inside-work-tree"}), "true\n");
  // Running init on an existing repository has to leave its commits alone, so HEAD is compared
  // afterwards.
  ASSERT_TRUE(git_init(request_at(repo)));
  EXPECT_EQ(rev_parse(repo, "HEAD"), head);
  expect_fsck(repo);
  write_file(dir / "file", "x");
  // The parent is a regular file, so the folder cannot be created and the failure is one of input
  // and output.
  EXPECT_EQ(git_init(request_at(dir / "file/sub")).error().kind, GitErrorKind::Io);
  EXPECT_EQ(git_init(GitProviderRequest{}).error().kind, GitErrorKind::MissingRoot);
}

}  // namespace
}  // namespace zov::server::git
