/*
 * Builds repositories with the git CLI and checks what the snapshot says of them: path lists,
 * status words, branch, ahead and behind counts, and merge state. Where it can, a test takes the
 * expected value from the CLI too, by parsing its porcelain output into sets or conflict codes.
 * The fixture gives each test a temporary folder, in which the repository exists only once the
 * test creates it. The split listing is also compared with the one made in a single walk, and the
 * search for conflict markers is tested on plain text.
 */
#include "framework_services/git_provider/git_status.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "framework_services/git_provider/git_merge_state.hpp"
#include "git_test_support.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

// A path can be in both staged and unstaged, as when a file is staged and then edited again.
// Conflicted paths are kept apart, so they never count as staged or unstaged.
struct PorcelainLists {
  std::set<std::string> staged, unstaged, untracked, conflicted;
};

// `git status --porcelain=v2 -z -uall` sorted into the snapshot's three lists.
PorcelainLists porcelain(const fs::path& repo) {
  // With -z the paths come unquoted and end in NUL, so spaces and odd bytes survive. split_nul
  // drops empty items, so item[0] below exists.
  const auto items = split_nul(git(repo, {"status", "--porcelain=v2", "-z", "-uall"}));
  PorcelainLists out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const char type = item[0];
    // Skips the given number of space-ended fields and returns all that is left, so a path with
    // spaces stays whole. An ordinary entry has 8 fields before its path, a rename 9 (one more for
    // the score) and an unmerged entry 10. Bytes that are not UTF-8 are replaced, to compare with
    // the snapshot's paths.
    auto field_rest = [&](int fields) {
      std::size_t at = 0;
      for (int f = 0; f < fields; ++f) at = item.find(' ', at) + 1;
      return utf8_lossy(item.substr(at));
    };
    if (type == '?') {
      out.untracked.insert(utf8_lossy(item.substr(2)));
      continue;
    }
    if (type == '!') continue;
    // The two-letter code follows the type and a space: in "1 M. ..." x is 'M' (index against
    // HEAD) and y is '.' (work tree against index, unchanged).
    const char x = item[2];
    const char y = item[3];
    std::string path;
    if (type == '1') path = field_rest(8);
    if (type == '2') {
      path = field_rest(9);
      ++i;  // the original path follows as its own item
    }
    if (type == 'u') {
      out.conflicted.insert(field_rest(10));
      continue;
    }
    if (x != '.') out.staged.insert(path);
    if (y != '.') out.unstaged.insert(path);
  }
  return out;
}

// Drops the order, and would merge duplicates, so the order of the snapshot's lists is checked on
// its own.
std::set<std::string> as_set(const std::vector<std::string>& list) { return {list.begin(), list.end()}; }

// The generation 7 is there only to be found again in the snapshot.
records::GitSnapshotRequest snapshot_request(const fs::path& root) {
  records::GitSnapshotRequest request;
  request.root = root.string();
  request.project_generation = 7;
  return request;
}

// repo is just a path until a test creates it. It is built from dir, so dir has to be declared
// first.
class GitSnapshotTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path repo = dir / "repo";
};

TEST_F(GitSnapshotTest, ListsAndWordsMatchTheCli) {
  init_repo(repo);
  write_file(repo / ".gitignore", "*.log\n");
  for (const auto* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
    // The name in the first line makes each content different, so the deleted c.txt has no exact
    // copy to be paired with as a rename.
    write_file(repo / name, std::string(name) + " has its own content line one\nline two\nline three\n");
  }
  write_file(repo / "dir/f.txt", "f\n");
  commit_all(repo, "base");
  write_file(repo / "a.txt", "staged edit\n");
  git(repo, {"add", "a.txt"});
  // Edited after staging, so a.txt belongs in both the staged and the unstaged list, while the map
  // has a single word for it, "staged_modified".
  write_file(repo / "a.txt", "edited again\n");
  git(repo, {"mv", "b.txt", "b2.txt"});
  fs::remove(repo / "c.txt");
  write_file(repo / "d.txt", "worktree edit\n");
  write_file(repo / "new.txt", "brand new\n");
  git(repo, {"add", "new.txt"});
  write_file(repo / "u/v/w.txt", "nested untracked\n");
  write_file(repo / "x.log", "ignored\n");
  fs::remove(repo / "e.txt");
  // A regular file replaced by a symlink is a change of type, which the map words as "modified".
  fs::create_symlink("dir/f.txt", repo / "e.txt");
  write_file(repo / "bad\xff name.txt", "not utf-8\n");

  // Asked from a subfolder: root stays that subfolder, but the paths are still relative to the top
  // of the repository and cover all of it.
  auto snapshot = git_snapshot(snapshot_request(repo / "dir"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->root, (repo / "dir").string());
  EXPECT_EQ(snapshot->project_path, snapshot->root);
  EXPECT_EQ(snapshot->project_generation, 7u);
  EXPECT_TRUE(snapshot->is_repository);
  EXPECT_EQ(snapshot->branch, "main");
  EXPECT_EQ(snapshot->head->full, rev_parse(repo, "HEAD"));

  const auto cli = porcelain(repo);
  EXPECT_EQ(as_set(snapshot->staged), cli.staged);
  EXPECT_EQ(as_set(snapshot->unstaged), cli.unstaged);
  EXPECT_EQ(as_set(snapshot->untracked), cli.untracked);
  EXPECT_TRUE(std::ranges::is_sorted(snapshot->staged));
  EXPECT_TRUE(std::ranges::is_sorted(snapshot->untracked));

  const std::map<std::string, std::string> words = {
      {"a.txt", "staged_modified"}, {"b2.txt", "renamed"},      {"c.txt", "deleted"},
      {"d.txt", "modified"},        {"e.txt", "modified"},      {"new.txt", "added"},
      {"u/v/w.txt", "untracked"},   {"bad\xef\xbf\xbd name.txt", "untracked"},
  };
  // The lone byte ff in the file name comes back as the three bytes ef bf bd, the UTF-8 form of
  // the replacement character.
  EXPECT_EQ(snapshot->statuses, words);
  EXPECT_FALSE(snapshot->statuses.contains("x.log"));
  git(repo, {"reset", "-q"});
  expect_fsck(repo);
}

// The listing of a large work tree, split over threads by its folders, against the listing in one
// walk (and the CLI), with an index of any size split.
TEST_F(GitSnapshotTest, AListingSplitOverThreadsIsTheWholeListing) {
  init_repo(repo);
  write_file(repo / ".gitignore", "*.log\n");
  write_file(repo / "src/.gitignore", "build/\n");
  // d1/, d10/ and the file d1x share a prefix: a split that compared names without the slash would
  // put d10/a.txt in the share of d1.
  for (const auto* name : {"d1/a.txt", "d1/b.txt", "d10/a.txt", "d1x", "top.txt", "src/a/one.txt", "src/a/two.txt",
                           "src/b/deep/er/x.txt", "src/c/moved.txt", "src/keep.txt"}) {
    write_file(repo / name, std::string(name) + " has a line of its own\nand another\n");
  }
  commit_all(repo, "base");
  write_file(repo / "d1/a.txt", "changed in the work tree\n");
  write_file(repo / "src/b/deep/er/x.txt", "changed deep down\n");
  write_file(repo / "src/a/one.txt", "staged\n");
  git(repo, {"add", "src/a/one.txt"});
  write_file(repo / "src/a/one.txt", "staged, then changed again\n");
  // The rename crosses two top folders, so its old and new path can fall into different shares of
  // the split and must still come out as one rename.
  git(repo, {"mv", "src/c/moved.txt", "d10/moved.txt"});
  write_file(repo / "src/b/new.txt", "untracked beside tracked files\n");
  write_file(repo / "newdir/deeper/n.txt", "an untracked folder\n");
  write_file(repo / "src/build/out.txt", "ignored by a nested .gitignore\n");
  write_file(repo / "src/a/x.log", "ignored from the top\n");
  init_repo(repo / "vendored");

  // Lists the same open repository twice, with a threshold of 1 to split and the largest size_t to
  // walk in one go. The CLI comparison covers the staged and unstaged paths; the untracked ones
  // are compared between the two listings alone.
  const auto same = [&](std::string_view mode, bool as_the_cli) {
    auto open = discover_repository(repo);
    ASSERT_TRUE(open && *open);
    const auto split = collect_git_statuses((*open)->get(), mode, 1);
    const auto whole = collect_git_statuses((*open)->get(), mode, std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(split.statuses, whole.statuses) << mode;
    EXPECT_EQ(split.staged, whole.staged) << mode;
    EXPECT_EQ(split.unstaged, whole.unstaged) << mode;
    EXPECT_EQ(split.untracked, whole.untracked) << mode;
    if (as_the_cli) {
      const auto cli = porcelain(repo);
      EXPECT_EQ(split.staged, cli.staged);
      EXPECT_EQ(split.unstaged, cli.unstaged);
    }
  };
  same("normal", true);
  same("none", false);
  EXPECT_EQ(collect_git_statuses(discover_repository(repo)->value().get(), "normal", 1).statuses.at("d10/moved.txt"),
            "renamed");
  // Nothing staged: the index holds HEAD's tree. Then a file only intended to be added (which the
  // CLI lists otherwise).
  git(repo, {"reset", "-q"});
  // The reset left the work tree as it was, with the moved file untracked in d10 and missing in
  // src/c. These two lines undo the move, so that no deleted and new file are left to pair.
  fs::remove(repo / "d10/moved.txt");
  git(repo, {"checkout", "-q", "--", "src/c/moved.txt"});
  same("normal", true);
  git(repo, {"add", "-N", "newdir/deeper/n.txt"});
  same("normal", false);
  // A file gone and another new in the work tree: the whole listing decides what is a rename (the CLI
  // pairs none there).
  fs::remove(repo / "top.txt");
  write_file(repo / "d1/top.txt", "top.txt has a line of its own\nand another\n");
  // The file has to go first, as write_file then creates a folder of the same name.
  fs::remove(repo / "d1x");
  write_file(repo / "d1x/inner.txt", "a file became a folder\n");
  same("normal", false);
}

TEST_F(GitSnapshotTest, AMergeConflictIsOnlyInTheMap) {
  init_repo(repo);
  write_file(repo / "c.txt", "base\n");
  commit_all(repo, "base");
  git(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / "c.txt", "other\n");
  commit_all(repo, "other");
  git(repo, {"checkout", "-q", "main"});
  write_file(repo / "c.txt", "main\n");
  commit_all(repo, "main");
  // The merge is meant to stop on the conflict, so git_result is used: git() would fail the test
  // on the non-zero exit.
  EXPECT_NE(git_result(repo, {"merge", "-q", "other"}).exit_code, 0);
  // Makes sure the CLI sees the conflict, so the empty lists below say something about the
  // snapshot.
  ASSERT_EQ(porcelain(repo).conflicted, std::set<std::string>{"c.txt"});
  auto snapshot = git_snapshot(snapshot_request(repo));
  EXPECT_EQ(snapshot->statuses, (std::map<std::string, std::string>{{"c.txt", "conflict"}}));
  EXPECT_TRUE(snapshot->staged.empty());
  EXPECT_TRUE(snapshot->unstaged.empty());
}

// The conflicts of `git status --porcelain=v2` by path, each with its two-letter code (UU, AA, UD, ...).
std::map<std::string, std::string> conflict_codes(const fs::path& repo) {
  std::map<std::string, std::string> codes;
  for (const auto& item : split_nul(git(repo, {"status", "--porcelain=v2", "-z"}))) {
    if (item[0] != 'u') continue;
    std::size_t at = 0;
    // Ten space-ended fields come before the path of an unmerged entry; the rest is taken whole,
    // spaces included.
    for (int field = 0; field < 10; ++field) at = item.find(' ', at) + 1;
    codes[item.substr(at)] = item.substr(2, 2);
  }
  return codes;
}

TEST_F(GitSnapshotTest, AMergeInProgressAndTheKindOfEachConflict) {
  init_repo(repo);
  for (const char* name : {"m.txt", "ud.txt", "du.txt", "r.txt"}) write_file(repo / name, std::string(name) + " base\n");
  write_file(repo / "keep.txt", "keep\n");
  commit_all(repo, "base");
  // Without a merge the member is absent, not present with empty values.
  EXPECT_FALSE(git_snapshot(snapshot_request(repo))->merge);
  // The two branches part here. m.txt is changed on both sides, n.txt added on both, ud.txt
  // deleted by theirs and changed by ours, du.txt the other way round, and r.txt renamed to a
  // different name on each side.
  git(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / "m.txt", "theirs\n");
  write_file(repo / "n.txt", "theirs\n");
  write_file(repo / "du.txt", "theirs\n");
  fs::remove(repo / "ud.txt");
  git(repo, {"mv", "r.txt", "r_theirs.txt"});
  commit_all(repo, "other");
  const auto theirs = rev_parse(repo, "HEAD");
  git(repo, {"checkout", "-q", "main"});
  write_file(repo / "m.txt", "ours\n");
  write_file(repo / "n.txt", "ours\n");
  write_file(repo / "ud.txt", "ours\n");
  fs::remove(repo / "du.txt");
  git(repo, {"mv", "r.txt", "r_ours.txt"});
  commit_all(repo, "main");
  EXPECT_NE(git_result(repo, {"merge", "-q", "other"}).exit_code, 0);

  const std::map<std::string, std::string> words = {{"UU", "both_modified"}, {"AA", "both_added"},
                                                    {"UD", "deleted_by_them"}, {"DU", "deleted_by_us"},
                                                    {"AU", "added_by_us"}, {"UA", "added_by_them"},
                                                    {"DD", "both_deleted"}};
  std::map<std::string, GitConflict> expected;
  // at() throws on a code missing from the table, so an unforeseen kind of conflict cannot pass
  // unnoticed.
  for (const auto& [path, code] : conflict_codes(repo)) expected[path] = GitConflict{words.at(code), {}, {}, {}};
  // One path each for m, n, ud and du, and three for the double rename: r.txt (DD), r_ours.txt
  // (AU) and r_theirs.txt (UA).
  ASSERT_EQ(expected.size(), 7u);
  // The three paths of the file both sides renamed apart say so, with its names.
  const GitConflict renamed{"renamed_by_both", "r.txt", "r_ours.txt", "r_theirs.txt"};
  // Replaces the words that came from DD, AU and UA, because the snapshot tells these three paths
  // as one rename conflict.
  for (const char* path : {"r.txt", "r_ours.txt", "r_theirs.txt"}) expected[path] = renamed;

  auto snapshot = git_snapshot(snapshot_request(repo));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->conflicts, expected);
  ASSERT_TRUE(snapshot->merge);
  EXPECT_EQ(snapshot->merge->heads, std::vector<std::string>{theirs});
  EXPECT_EQ(snapshot->merge->message, "Merge branch 'other'");
  const Json wire = snapshot->to_json();
  // The names are written only where there are some, so m.txt has just its kind. The empty
  // unresolved list of the merge is written all the same: it tells of files staged with markers,
  // not of paths still in conflict.
  EXPECT_EQ(wire["conflicts"]["r.txt"].dump(), R"({"from":"r.txt","kind":"renamed_by_both","ours":"r_ours.txt","theirs":"r_theirs.txt"})");
  EXPECT_EQ(wire["conflicts"]["m.txt"].dump(), R"({"kind":"both_modified"})");
  EXPECT_EQ(wire["merge"].dump(), R"({"heads":[")" + theirs + R"("],"message":"Merge branch 'other'","unresolved":[]})");

  // Staged, the conflicts are gone and the merge is still in progress, the files staged with their
  // markers in told as not resolved; given up, it is gone too.
  git(repo, {"add", "-A"});
  snapshot = git_snapshot(snapshot_request(repo));
  EXPECT_TRUE(snapshot->conflicts.empty());
  ASSERT_TRUE(snapshot->merge);
  EXPECT_EQ(snapshot->merge->unresolved, (std::vector<std::string>{"m.txt", "n.txt"}));
  write_file(repo / "m.txt", "ours and theirs\n");
  git(repo, {"add", "m.txt"});
  // Only m.txt was rewritten without markers and staged again, so n.txt is left.
  EXPECT_EQ(git_snapshot(snapshot_request(repo))->merge->unresolved, std::vector<std::string>{"n.txt"});
  // This is still the snapshot taken after "add -A": with no conflicts the key is left out of the
  // JSON altogether.
  EXPECT_FALSE(snapshot->to_json().contains("conflicts"));
  git(repo, {"merge", "--abort"});
  EXPECT_FALSE(git_snapshot(snapshot_request(repo))->merge);
}

TEST(ConflictMarkers, AreALineOfEachKindInOrderAtTheirStarts) {
  // The three markers must each start a line and come in the order <, =, >. CRLF endings, a base
  // section and a last line without a newline are accepted. A lone "=======" can be the underline
  // of a heading, so it does not count, nor does an indented marker or a "=======" with text after
  // it.
  const struct {
    std::string_view text;
    bool marked;
  } cases[] = {
      {"<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> other\n", true},
      {"a\r\n<<<<<<< HEAD\r\n=======\r\n>>>>>>> other", true},
      {"<<<<<<< HEAD\n||||||| base\nold\n=======\n>>>>>>> other\n", true},
      {"Title\n=======\n", false},
      {"<<<<<<< HEAD\n=======\n", false},
      {">>>>>>> other\n=======\n<<<<<<< HEAD\n", false},
      {"  <<<<<<< HEAD\n=======\n>>>>>>> other\n", false},
      {"<<<<<<< HEAD\n======= more\n>>>>>>> other\n", false},
      {"", false},
  };
  for (const auto& one : cases) EXPECT_EQ(holds_conflict_markers(one.text), one.marked) << one.text;
}

TEST_F(GitSnapshotTest, OutsideARepositoryEveryMemberIsEmpty) {
  // The folder exists but is no repository, which gives a snapshot with empty members and no
  // error.
  fs::create_directories(repo);
  auto snapshot = git_snapshot(snapshot_request(repo));
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->is_repository);
  EXPECT_FALSE(snapshot->head);
  EXPECT_FALSE(snapshot->branch);
  EXPECT_TRUE(snapshot->statuses.empty());
  records::GitSnapshotRequest missing;
  // A root of nothing but a space counts as missing, and this does give an error.
  missing.root = " ";
  EXPECT_EQ(git_snapshot(missing).error().kind, GitErrorKind::MissingRoot);
}

TEST_F(GitSnapshotTest, UnbornAndDetachedHeads) {
  init_repo(repo);
  write_file(repo / "n.txt", "n\n");
  auto unborn = git_snapshot(snapshot_request(repo));
  EXPECT_FALSE(unborn->head);
  // Before the first commit HEAD already names its branch, though there is no commit to show as
  // head.
  EXPECT_EQ(unborn->branch, "main");
  EXPECT_FALSE(unborn->detached);
  EXPECT_EQ(unborn->untracked, std::vector<std::string>{"n.txt"});
  const auto head = commit_all(repo, "first");
  git(repo, {"checkout", "-q", "--detach"});
  auto detached = git_snapshot(snapshot_request(repo));
  // A detached HEAD has no branch name, so the first 7 characters of the commit id stand in its
  // place.
  EXPECT_EQ(detached->branch, head.substr(0, 7));
  EXPECT_TRUE(detached->detached);
  EXPECT_EQ(detached->ahead + detached->behind, 0u);
}

TEST_F(GitSnapshotTest, UntrackedModeAndWhatIsIncluded) {
  init_repo(repo);
  write_file(repo / "t.txt", "t\n");
  commit_all(repo, "first");
  write_file(repo / "t.txt", "changed\n");
  write_file(repo / "n.txt", "n\n");
  auto request = snapshot_request(repo);
  // Just the exact lower-case "none" turns untracked files off; other spellings, unknown words and
  // the empty string list them.
  for (const char* mode : {"None", "NONE", "all", ""}) {
    request.untracked = mode;
    EXPECT_EQ(git_snapshot(request)->untracked, std::vector<std::string>{"n.txt"}) << mode;
  }
  request.untracked = "none";
  auto without = git_snapshot(request);
  EXPECT_TRUE(without->untracked.empty());
  EXPECT_FALSE(without->statuses.contains("n.txt"));

  request.untracked.reset();
  // Turns off the lists but not the map, which include_decorations governs; with both off the map
  // is empty too, and the head is still read.
  request.include_status = false;
  auto decorations = git_snapshot(request);
  EXPECT_TRUE(decorations->unstaged.empty());
  EXPECT_EQ(decorations->statuses.at("t.txt"), "modified");
  request.include_decorations = false;
  auto neither = git_snapshot(request);
  EXPECT_TRUE(neither->statuses.empty());
  EXPECT_TRUE(neither->untracked.empty());
  EXPECT_TRUE(neither->head);
}

TEST_F(GitSnapshotTest, AheadAndBehindMatchRevList) {
  const auto upstream = dir / "upstream";
  init_repo(upstream);
  write_file(upstream / "a", "a\n");
  commit_all(upstream, "one");
  // Run from the parent folder, as the clone creates repo itself.
  git(dir.path(), {"clone", "-q", upstream.string(), repo.string()});
  write_file(upstream / "b", "b\n");
  commit_all(upstream, "two");
  // Nothing has changed since "two", so this is an empty commit; it still counts as one the clone
  // is behind.
  commit_all(upstream, "three");
  // Without the fetch the clone's origin/main would still be at "one", and behind would be 0.
  git(repo, {"fetch", "-q"});
  write_file(repo / "c", "c\n");
  commit_all(repo, "local");
  const auto counts = git(repo, {"rev-list", "--left-right", "--count", "main...origin/main"});
  auto snapshot = git_snapshot(snapshot_request(repo));
  // The left side of the range is main, so rev-list prints ahead, a tab, then behind: "1\t2\n"
  // here.
  EXPECT_EQ(std::to_string(snapshot->ahead) + "\t" + std::to_string(snapshot->behind) + "\n", counts);
  EXPECT_EQ(snapshot->ahead, 1u);
  EXPECT_EQ(snapshot->behind, 2u);
  // The new branch tracks nothing and no remote branch has its name, so there is nothing to count
  // against.
  git(repo, {"checkout", "-q", "-b", "lonely"});
  auto no_upstream = git_snapshot(snapshot_request(repo));
  EXPECT_EQ(no_upstream->ahead + no_upstream->behind, 0u);
}

}  // namespace
// A branch pushed without an upstream is compared with the remote branch its pushes update.
TEST_F(GitSnapshotTest, WithoutAnUpstreamTheRemoteBranchOfTheSameNameCounts) {
  init_repo(repo);
  write_file(repo / "a", "a\n");
  commit_all(repo, "one");
  struct Case {
    std::vector<std::string> remotes;  // pushed to, in this order, without -u
    std::uint64_t behind;
  };
  const std::vector<Case> cases = {
      {{"origin"}, 1},
      {{"up"}, 1},
      {{"up", "origin"}, 1},  // origin's when there are several
      {{"up", "down"}, 0},    // neither is the one
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string branch = "b" + std::to_string(n++);
    // Each branch starts from main again, so the commits of earlier cases do not count.
    git(repo, {"checkout", "-q", "-b", branch, "main"});
    for (const auto& remote : c.remotes) {
      // The branch is part of the name because the bare repositories stay until the test ends,
      // while remote names such as "up" come back in later cases.
      const auto bare = dir / (branch + "-" + remote + ".git");
      git(dir.path(), {"init", "-q", "--bare", bare.string()});
      git(repo, {"remote", "add", remote, bare.string()});
      git(repo, {"push", "-q", remote, branch});
    }
    // Another clone's commit, fetched: the branch is one behind.
    write_file(repo / "a", branch + "\n");
    commit_all(repo, "theirs");
    // A push also moves the local remote-tracking branch, so no fetch is needed to know of
    // "theirs".
    for (const auto& remote : c.remotes) git(repo, {"push", "-q", remote, branch});
    // Takes "theirs" off the local branch while the remote-tracking one keeps it. With "mine" on
    // top, each side then has one commit the other lacks.
    git(repo, {"reset", "-q", "--hard", "HEAD~1"});
    write_file(repo / "mine", branch + "\n");
    commit_all(repo, "mine");
    auto snapshot = git_snapshot(snapshot_request(repo));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->behind, c.behind);
    // One commit on either side makes both counts 1; where no remote branch is chosen both are 0,
    // so one expected value serves for the two.
    EXPECT_EQ(snapshot->ahead, c.behind);
    // Leaves the next case with its own remotes only, and lets it add the same name again.
    for (const auto& remote : c.remotes) git(repo, {"remote", "remove", remote});
  }
}

}  // namespace zov::server::git
