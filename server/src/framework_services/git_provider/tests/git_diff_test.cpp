#include "framework_services/git_provider/git_diff.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "git_test_support.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

// The hunks of `git diff` output, without the end-of-file notices.
std::vector<GitDiffHunk> cli_hunks(const std::string& patch) {
  std::vector<GitDiffHunk> hunks;
  for (const auto& line : split_lines(patch)) {
    if (line.starts_with("@@ ")) {
      GitDiffHunk hunk;
      unsigned a = 0, b = 1, c = 0, d = 1;
      if (std::sscanf(line.c_str(), "@@ -%u,%u +%u,%u @@", &a, &b, &c, &d) != 4) {
        b = d = 1;
        if (std::sscanf(line.c_str(), "@@ -%u +%u,%u @@", &a, &c, &d) != 3 &&
            std::sscanf(line.c_str(), "@@ -%u,%u +%u @@", &a, &b, &c) != 3) {
          std::sscanf(line.c_str(), "@@ -%u +%u @@", &a, &c);
        }
      }
      hunk.old_start = a, hunk.old_lines = b, hunk.new_start = c, hunk.new_lines = d;
      hunks.push_back(hunk);
      continue;
    }
    if (hunks.empty() || line.starts_with("\\")) continue;
    const char* type = line[0] == '+' ? "add" : line[0] == '-' ? "del" : "context";
    hunks.back().lines.push_back({type, line.substr(1)});
  }
  return hunks;
}

std::vector<GitDiffHunk> without_eof_notices(std::vector<GitDiffHunk> hunks) {
  for (auto& hunk : hunks) {
    std::erase_if(hunk.lines, [](const auto& line) { return line.text.find("No newline at end of file") != std::string::npos; });
  }
  return hunks;
}

void expect_same_hunks(const std::vector<GitDiffHunk>& ours, const std::vector<GitDiffHunk>& cli) {
  ASSERT_EQ(ours.size(), cli.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].old_start, cli[i].old_start);
    EXPECT_EQ(ours[i].old_lines, cli[i].old_lines);
    EXPECT_EQ(ours[i].new_start, cli[i].new_start);
    EXPECT_EQ(ours[i].new_lines, cli[i].new_lines);
    EXPECT_EQ(ours[i].lines, cli[i].lines) << "hunk " << i;
  }
}

// "added\tdeleted" of `git diff --numstat`.
std::string numstat(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"diff", "--numstat"});
  const auto out = git(repo, args);
  return out.substr(0, out.find('\t', out.find('\t') + 1));
}

std::string counts(const GitDiffHunks& hunks) {
  return std::to_string(hunks.summary.added) + "\t" + std::to_string(hunks.summary.deleted);
}

std::string numbered_lines(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

class GitDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_repo(repo);
    write_file(repo / "m.txt", numbered_lines(1, 40));
    write_file(repo / "gone.txt", "one\ntwo\nthree\n");
    write_file(repo / "a1.txt", "plain\n");
    write_file(repo / "a[1].txt", "brackets\n");
    write_file(repo / "dir/x.txt", "x\n");
    write_file(repo / "dir/y.txt", "y\n");
    base = commit_all(repo, "base");
  }

  GitProviderRequest hunks_request(const std::string& path) {
    auto request = request_at(repo);
    request.relative_path = path;
    return request;
  }

  TempDir dir;
  fs::path repo = dir / "repo";
  std::string base;
};

TEST_F(GitDiffTest, HunksMatchTheCliForWorktreeCachedAndBase) {
  std::string edited = numbered_lines(1, 40);
  edited.replace(edited.find("line 3\n"), 7, "line three\nline 3.5\n");
  edited.replace(edited.find("line 30\n"), 8, "");
  write_file(repo / "m.txt", edited);
  auto worktree = git_diff_hunks(hunks_request("m.txt"));
  ASSERT_TRUE(worktree) << worktree.error().message();
  expect_same_hunks(worktree->hunks, cli_hunks(git(repo, {"diff", "-U3", "--", "m.txt"})));
  EXPECT_EQ(counts(*worktree), numstat(repo, {"--", "m.txt"}));
  EXPECT_EQ(worktree->summary.status, "modified");
  EXPECT_TRUE(worktree->summary.tracked);
  EXPECT_FALSE(worktree->summary.suppression);
  EXPECT_EQ(worktree->root, repo.string());
  EXPECT_EQ(worktree->base, "HEAD");

  git(repo, {"add", "m.txt"});
  write_file(repo / "m.txt", numbered_lines(1, 41));
  auto request = hunks_request("m.txt");
  request.cached = true;
  auto cached = git_diff_hunks(request);
  expect_same_hunks(cached->hunks, cli_hunks(git(repo, {"diff", "-U3", "--cached", "--", "m.txt"})));
  EXPECT_EQ(counts(*cached), numstat(repo, {"--cached", "--", "m.txt"}));

  write_file(repo / "m.txt", numbered_lines(1, 40) + "tail\n");
  commit_all(repo, "tail");
  write_file(repo / "m.txt", numbered_lines(2, 40) + "tail\n");
  request = hunks_request("m.txt");
  request.base = base;
  auto against_base = git_diff_hunks(request);
  expect_same_hunks(against_base->hunks, cli_hunks(git(repo, {"diff", "-U3", base, "--", "m.txt"})));
  EXPECT_EQ(counts(*against_base), numstat(repo, {base, "--", "m.txt"}));
}

TEST_F(GitDiffTest, LinesOverEightKilobytesSuppressTheBody) {
  const std::string fits(8191, 'x');
  write_file(repo / "wide.txt", "a\n" + fits + "\nb\n");
  commit_all(repo, "wide");
  write_file(repo / "wide.txt", "changed\n" + fits + "\nb\n");
  auto shown = git_diff_hunks(hunks_request("wide.txt"));
  EXPECT_FALSE(shown->summary.suppression);
  EXPECT_EQ(shown->hunks.size(), 1u);

  write_file(repo / "wide.txt", "a\n" + fits + "y\nb\n");
  auto suppressed = git_diff_hunks(hunks_request("wide.txt"));
  ASSERT_TRUE(suppressed->summary.suppression);
  EXPECT_EQ(suppressed->summary.suppression->reason, "oversizedDiffLine");
  EXPECT_EQ(suppressed->summary.suppression->line_byte_limit, 8192u);
  EXPECT_TRUE(suppressed->hunks.empty());
  EXPECT_EQ(counts(*suppressed), numstat(repo, {"--", "wide.txt"}));

  auto request = request_at(repo);
  request.path = "wide.txt";
  auto diff = git_diff(request);
  ASSERT_EQ(diff->files.size(), 1u);
  EXPECT_EQ(diff->files[0].to_json()["displayText"], "Diff omitted: contains a line over 8 KB");
  EXPECT_EQ(diff->files[0].patch.value, "");
}

TEST_F(GitDiffTest, FinalNewlineMarkersCountOnTheSideThatLacksIt) {
  // Both sides end without a newline in the same last line: the marker is context.
  write_file(repo / "n.txt", "x\nz");
  commit_all(repo, "no newline");
  write_file(repo / "n.txt", "y\nz");
  auto both = git_diff_hunks(hunks_request("n.txt"));
  EXPECT_EQ(counts(*both), numstat(repo, {"--", "n.txt"}));
  EXPECT_EQ(both->hunks.back().lines.back().type, "context");
  expect_same_hunks(without_eof_notices(both->hunks), cli_hunks(git(repo, {"diff", "--", "n.txt"})));

  // Only the old side lacks it: libgit2's marker says a newline was added, one more added line.
  write_file(repo / "n.txt", "x\nz\n");
  auto old_side = git_diff_hunks(hunks_request("n.txt"));
  EXPECT_EQ(numstat(repo, {"--", "n.txt"}), "1\t1");
  EXPECT_EQ(counts(*old_side), "2\t1");
  expect_same_hunks(without_eof_notices(old_side->hunks), cli_hunks(git(repo, {"diff", "--", "n.txt"})));

  // Only the new side lacks it: the marker says the newline went, one more deleted line.
  commit_all(repo, "newline");
  write_file(repo / "n.txt", "x\nz");
  auto new_side = git_diff_hunks(hunks_request("n.txt"));
  EXPECT_EQ(counts(*new_side), "1\t2");
}

TEST_F(GitDiffTest, WholeFileChangesAndBinaryFiles) {
  write_file(repo / "new.txt", "1\n2\n3\n");
  auto untracked = git_diff_hunks(hunks_request("new.txt"));
  EXPECT_EQ(untracked->summary.status, "untracked");
  EXPECT_EQ(untracked->summary.suppression->display_text, "Untracked file");
  EXPECT_EQ(untracked->summary.suppression->reason, "wholeFileStatusOnly");
  EXPECT_EQ(untracked->summary.added, 3u);
  EXPECT_FALSE(untracked->summary.tracked);
  EXPECT_TRUE(untracked->hunks.empty());

  fs::remove(repo / "gone.txt");
  auto deleted = git_diff_hunks(hunks_request("gone.txt"));
  EXPECT_EQ(deleted->summary.suppression->display_text, "Deleted file");
  EXPECT_EQ(deleted->summary.deleted, 3u);
  EXPECT_TRUE(deleted->summary.tracked);

  write_file(repo / "bin.dat", std::string("\0\1\2binary", 9));
  commit_all(repo, "binary");
  write_file(repo / "bin.dat", std::string("\0\3\2binary!", 10));
  auto binary = git_diff_hunks(hunks_request("bin.dat"));
  EXPECT_FALSE(binary->summary.suppression);
  EXPECT_TRUE(binary->hunks.empty());
  EXPECT_EQ(counts(*binary), "0\t0");
  auto request = request_at(repo);
  request.path = "bin.dat";
  auto diff = git_diff(request);
  EXPECT_NE(diff->files.at(0).patch.value.find("Binary files a/bin.dat and b/bin.dat differ"), std::string::npos);
}

TEST_F(GitDiffTest, PathsMatchLiterallyAndADirectoryCoversItsFiles) {
  write_file(repo / "a1.txt", "plain changed\n");
  write_file(repo / "a[1].txt", "brackets changed\n");
  write_file(repo / "dir/x.txt", "x changed\n");
  write_file(repo / "dir/y.txt", "y changed\n");
  auto request = request_at(repo);
  request.paths = std::vector<std::string>{"a[1].txt", "dir"};
  auto diff = git_diff(request);
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(diff->paths, (std::vector<std::string>{"a[1].txt", "dir"}));
  ASSERT_EQ(diff->files.size(), 2u);
  EXPECT_EQ(diff->files[0].patch.value.find("a1.txt"), std::string::npos);
  EXPECT_NE(diff->files[1].patch.value.find("dir/x.txt"), std::string::npos);
  EXPECT_NE(diff->files[1].patch.value.find("dir/y.txt"), std::string::npos);
  auto hunks = git_diff_hunks(hunks_request("a[1].txt"));
  ASSERT_EQ(hunks->hunks.size(), 1u);
  EXPECT_EQ(hunks->hunks[0].lines.back().text, "brackets changed");
}

TEST_F(GitDiffTest, WithoutPathsEveryChangedFileIsListedInByteOrder) {
  write_file(repo / "m.txt", "rewritten\n");
  write_file(repo / "B-new.txt", "untracked\n");
  write_file(repo / "z/deep.txt", "untracked too\n");
  fs::remove(repo / "gone.txt");
  auto diff = git_diff(request_at(repo));
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->paths, (std::vector<std::string>{"B-new.txt", "gone.txt", "m.txt", "z/deep.txt"}));
  ASSERT_EQ(diff->files.size(), 4u);
  EXPECT_EQ(diff->files[0].status, "untracked");
  EXPECT_EQ(diff->files[1].status, "deleted");
  EXPECT_NE(diff->files[2].patch.value.find("-line 1\n"), std::string::npos);
  EXPECT_NE(diff->files[2].patch.value.find("+rewritten\n"), std::string::npos);

  auto request = request_at(repo);
  request.paths = std::vector<std::string>{"a1.txt"};
  auto unchanged = git_diff(request);
  EXPECT_EQ(unchanged->paths, std::vector<std::string>{"a1.txt"});
  EXPECT_TRUE(unchanged->files.empty());
}

TEST_F(GitDiffTest, OutsideARepositoryAndRequestErrors) {
  fs::create_directories(dir / "plain/sub");
  auto request = request_at(dir / "plain");
  request.path = (dir / "plain/sub/f.txt").string();
  auto outside = git_diff_hunks(request);
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_EQ(outside->root, (dir / "plain").string());
  EXPECT_EQ(outside->relative_path, "sub/f.txt");
  EXPECT_FALSE(outside->summary.tracked);
  EXPECT_FALSE(outside->to_json()["summary"].contains("status"));
  request.path = "/etc/passwd";
  EXPECT_EQ(git_diff_hunks(request).error().kind, GitErrorKind::InvalidPath);
  request.path.reset();
  EXPECT_EQ(git_diff_hunks(request).error().kind, GitErrorKind::MissingPath);
  EXPECT_EQ(git_diff_hunks(hunks_request("../x")).error().kind, GitErrorKind::InvalidPath);
  EXPECT_EQ(git_diff_hunks(GitProviderRequest{}).error().kind, GitErrorKind::MissingRoot);

  TempDir empty;
  init_repo(empty.path());
  auto unborn = request_at(empty.path());
  unborn.relative_path = "f.txt";
  write_file(empty / "f.txt", "f\n");
  auto fresh = git_diff_hunks(unborn);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->summary.status, "untracked");
}

}  // namespace
}  // namespace zov::server::git
