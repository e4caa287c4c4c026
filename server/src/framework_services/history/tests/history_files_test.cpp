/*
 * Builds real repositories in a temporary directory and checks what the history code reports for
 * the files a commit changed. A test writes and commits files, resolves a revision through the
 * fixture into a file list, then asks that list for pages of entries and for the old and new blob
 * of one entry. Expected values come from the written contents or from git's own output. The
 * fixture's repository handle stays open after the list is made, and one cancel flag is passed to
 * the reads.
 */
#include "framework_services/history/history_files.hpp"

#include <gtest/gtest.h>

#include "git_test_support.hpp"

namespace zov::server::history {
namespace {

using namespace git::testing;

class HistoryFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_repo(repo);
    git::ensure_libgit2();
  }
  // Opens the repository again on each call and puts the new handle in place of the previous one,
  // so don't keep a pointer from an earlier call. A failed open is recorded as a test failure and
  // null is returned.
  git_repository* handle() {
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, repo.c_str()), 0);
    opened.reset(raw);
    return raw;
  }
  // For revisions that must resolve and load. Names such as HEAD go through rev_parse first
  // because history_commit_files takes only a full commit ID; tests of refusals call that function
  // directly.
  HistoryCommitFiles files_of(const std::string& rev) {
    auto files = history_commit_files(handle(), rev_parse(repo, rev), cancel);
    EXPECT_TRUE(files) << files.error();
    return std::move(*files);
  }

  TempDir dir;
  fs::path repo = dir / "repo";
  // Declared after dir, so it is destroyed before it and the repository is closed first.
  git::RepositoryHandle opened;
  std::atomic<bool> cancel{false};
};

TEST_F(HistoryFilesTest, ARootCommitAddsEveryFile) {
  write_file(repo / "a.txt", "a\n");
  write_file(repo / "b.txt", "b\nb\n");
  commit_all(repo, "root");
  auto files = files_of("HEAD");
  // With no parent to compare against, the files of the commit count as additions.
  EXPECT_FALSE(files.parent_id);
  auto page = history_files_page(files, 0, 40, cancel);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->files.size(), 2u);
  const auto json = serialize_history_files_page(*page);
  EXPECT_TRUE(json["parentId"].is_null());
  EXPECT_TRUE(json["nextOffset"].is_null());
  EXPECT_EQ(json["files"][1]["status"], "added");
  EXPECT_TRUE(json["files"][1]["oldPath"].is_null());
  EXPECT_TRUE(json["files"][1]["oldBlob"].is_null());
  // Index 1 is b.txt, whose content "b\nb\n" is two lines, hence two additions.
  EXPECT_EQ(json["files"][1]["counts"], (Json{{"state", "ready"}, {"additions", 2}, {"deletions", 0}}));
  auto pair = history_blob_pair(files, 0, cancel);
  EXPECT_EQ(serialize_history_blob_side(pair->original), (Json{{"state", "absent"}}));
  EXPECT_EQ(pair->modified.state, "text");
  EXPECT_EQ(pair->modified.text, "a\n");
}

TEST_F(HistoryFilesTest, CountsMatchDiffTreeAndRenamesAreOneEntry) {
  std::string moved;
  // Thirty unchanged lines against one added line keep the moved file similar enough to be paired
  // as a rename.
  for (int i = 0; i < 30; ++i) moved += "line " + std::to_string(i) + "\n";
  write_file(repo / "old/name.txt", moved);
  write_file(repo / "edit.txt", "1\n2\n3\n");
  write_file(repo / "gone.txt", "bye\n");
  commit_all(repo, "base");
  fs::remove_all(repo / "old");
  write_file(repo / "new/name.txt", moved + "one more\n");
  write_file(repo / "edit.txt", "1\nTWO\n3\n4\n");
  fs::remove(repo / "gone.txt");
  commit_all(repo, "changes");
  auto files = files_of("HEAD");
  EXPECT_EQ(files.parent_id, rev_parse(repo, "HEAD~1"));
  auto page = history_files_page(files, 0, 100, cancel);
  ASSERT_TRUE(page) << page.error();
  std::map<std::string, std::string> ours;
  for (const auto& file : page->files) {
    // A deleted file has no new path, so gone.txt is keyed by its old one.
    const auto path = file.new_path ? *file.new_path : *file.old_path;
    // Same form as the first two numstat columns. For edit.txt, "2" becomes "TWO" and "4" is
    // added, which gives "2\t1".
    ours[path] = std::to_string(file.counts.additions) + "\t" + std::to_string(file.counts.deletions);
    if (file.status == "renamed") {
      EXPECT_EQ(file.old_path, "old/name.txt");
      EXPECT_EQ(file.new_path, "new/name.txt");
    }
  }
  std::map<std::string, std::string> cli;
  for (const auto& line : split_lines(run_git(repo, {"diff-tree", "-r", "-M", "--numstat", "HEAD~1", "HEAD"}))) {
    const auto first = line.find('\t');
    const auto second = line.find('\t', first + 1);
    auto path = line.substr(second + 1);
    // Numstat writes a rename as one path holding an arrow, so it is replaced by the new path to
    // match the key used above.
    if (const auto arrow = path.find(" => "); arrow != std::string::npos) path = "new/name.txt";
    cli[path] = line.substr(0, second);
  }
  EXPECT_EQ(ours, cli);
  // The edit, the deletion and the rename. An unpaired rename would count as two and make this
  // four.
  EXPECT_EQ(page->total_files, 3u);
  auto pair = history_blob_pair(files, 0, cancel);
  ASSERT_TRUE(pair);
}

TEST_F(HistoryFilesTest, CommitIdsMustBeFullAndIndexesInRange) {
  write_file(repo / "a.txt", "a\n");
  const auto head = commit_all(repo, "root");
  std::string upper = head;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  EXPECT_TRUE(history_commit_files(handle(), upper, cancel));
  // One digit short of a full 40-digit ID. A prefix or branch name is refused even though git
  // could resolve it, while upper-case digits are accepted.
  EXPECT_EQ(history_commit_files(handle(), head.substr(0, 39), cancel).error(), "History requires a full commit ID");
  EXPECT_EQ(history_commit_files(handle(), "main", cancel).error(), "History requires a full commit ID");
  auto files = files_of("HEAD");
  EXPECT_EQ(history_blob_pair(files, 1, cancel).error(), "History file index out of range");
  // With one file, offset 1 equals the count and gives an empty last page; offset 2 lies past the
  // end and is an error.
  auto at_end = history_files_page(files, 1, 40, cancel);
  EXPECT_TRUE(at_end->files.empty());
  EXPECT_FALSE(at_end->next_offset);
  EXPECT_EQ(history_files_page(files, 2, 40, cancel).error(), "Invalid history file page");
  EXPECT_EQ(history_files_page(files, 0, 101, cancel).error(), "Invalid history file page");
  // Set last, because the flag stays set for later reads in the same test.
  cancel = true;
  EXPECT_EQ(history_files_page(files, 0, 40, cancel).error(), "History read cancelled");
}

TEST_F(HistoryFilesTest, PagesOfAHundredFiles) {
  for (int i = 0; i < 100; ++i) write_file(repo / ("f" + std::to_string(1000 + i)), "x\n");
  commit_all(repo, "many");
  auto files = files_of("HEAD");
  // Only 20 files remain from offset 80, so the page is short and names no next offset.
  auto tail = history_files_page(files, 80, 40, cancel);
  EXPECT_EQ(tail->files.size(), 20u);
  EXPECT_FALSE(tail->next_offset);
  auto middle = history_files_page(files, 40, 40, cancel);
  EXPECT_EQ(middle->files.size(), 40u);
  EXPECT_EQ(middle->next_offset, 80u);
  // The index counts from the start of the whole list, not of the page.
  EXPECT_EQ(middle->files.front().index, 40u);
}

TEST_F(HistoryFilesTest, LargeBinaryInvalidAndSubmoduleFiles) {
  write_file(repo / "seed", "s\n");
  commit_all(repo, "seed");
  // Grows in 34-byte lines to 500,004 bytes: lines are still counted at this size, but the text is
  // not returned. The 17,000,000-byte file below gets neither.
  std::string big_text;
  while (big_text.size() < 500000) big_text += "a line of plain text that repeats\n";
  write_file(repo / "big.txt", big_text);
  write_file(repo / "huge.txt", std::string(17'000'000, 'h'));
  // The explicit length is needed because the first byte is NUL; without it the string would be
  // empty.
  write_file(repo / "bin.dat", std::string("\0\1\2\3", 4));
  // A lone 0xE9 byte followed by a newline is not valid UTF-8, yet without NUL bytes the file
  // still gets line counts.
  write_file(repo / "latin.txt", "caf\xe9\n");
  run_git(repo, {"add", "-A"});
  // Mode 160000 is git's submodule entry, put straight into the index with no directory behind it.
  // It must follow "add -A", which would otherwise stage the missing path as deleted.
  run_git(repo, {"update-index", "--add", "--cacheinfo", "160000," + rev_parse(repo, "HEAD") + ",sub"});
  run_git(repo, {"commit", "-q", "-m", "kinds"});
  auto files = files_of("HEAD");
  auto page = history_files_page(files, 0, 100, cancel);
  ASSERT_TRUE(page) << page.error();
  // Maps a path to the state of its line counts and the state of its new blob, which can differ.
  std::map<std::string, std::pair<std::string, std::string>> kinds;
  for (const auto& file : page->files) {
    auto pair = history_blob_pair(files, file.index, cancel);
    ASSERT_TRUE(pair) << pair.error();
    kinds[*file.new_path] = {file.counts.state, pair->modified.state};
  }
  EXPECT_EQ(kinds.at("big.txt"), (std::pair<std::string, std::string>{"ready", "tooLarge"}));
  EXPECT_EQ(kinds.at("huge.txt"), (std::pair<std::string, std::string>{"tooLarge", "tooLarge"}));
  EXPECT_EQ(kinds.at("bin.dat"), (std::pair<std::string, std::string>{"binary", "binary"}));
  EXPECT_EQ(kinds.at("latin.txt"), (std::pair<std::string, std::string>{"ready", "invalidUtf8"}));
  EXPECT_EQ(kinds.at("sub"), (std::pair<std::string, std::string>{"unavailable", "unsupported"}));
}

TEST_F(HistoryFilesTest, AtMostTwentyThousandChangedFiles) {
  // Streams the files into git without touching the work tree. The commit has no "from" line and
  // each count has its own branch, so both commits are roots that add exactly count files.
  auto import = [&](int count) {
    sh(repo, "{ echo 'commit refs/heads/wide" + std::to_string(count) + "'; echo 'committer C <c@x> 1 +0000'; echo 'data 1';"
             " echo w; for i in $(seq 1 " + std::to_string(count) + "); do echo \"M 100644 inline f$i\"; echo 'data 2';"
             " echo x; done; } | git fast-import --quiet");
  };
  import(20000);
  // The limit is inclusive: 20,000 files load, and one more is refused.
  EXPECT_TRUE(history_commit_files(handle(), rev_parse(repo, "wide20000"), cancel));
  import(20001);
  EXPECT_EQ(history_commit_files(handle(), rev_parse(repo, "wide20001"), cancel).error(),
            "History commit exceeds 20000 changed files");
}

}  // namespace
}  // namespace zov::server::history
