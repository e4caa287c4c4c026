/*
 * Runs the operations that change a repository (stage, unstage, plain and guarded restore, hard
 * reset, and a commit that stages first) on real repositories and reads the outcome back with the
 * git command line. Tests alter files, build a request with with_path or with_paths, call the
 * operation, then compare the index, the files or the error. Guarded restore takes two calls: a
 * preview returns a state token, and restore_file must get that token back while nothing has
 * changed. Many tests end with expect_fsck on the repository they changed.
 */
#include "framework_services/git_provider/git_mutations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "framework_services/git_provider/git_commit.hpp"

#include "git_test_support.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

// The base commit holds both "a1.txt" and "a[1].txt": read as a glob, the second name would match
// the first file, so the pair shows whether paths are taken literally. It also has an ignore rule
// for logs, a folder with two files and a symbolic link.
class GitMutationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_repo(repo);
    write_file(repo / ".gitignore", "*.log\n");
    write_file(repo / "a.txt", "a\n");
    write_file(repo / "a1.txt", "plain\n");
    write_file(repo / "a[1].txt", "brackets\n");
    write_file(repo / "dir/x.txt", "x\n");
    write_file(repo / "dir/y.txt", "y\n");
    fs::create_symlink("a.txt", repo / "link");
    head = commit_all(repo, "base");
  }

  // Fills the list field, whereas with_path fills the single path field, so both ways of naming
  // files are exercised.
  GitProviderRequest with_paths(std::vector<std::string> paths) {
    auto request = request_at(repo);
    request.paths = std::move(paths);
    return request;
  }
  GitProviderRequest with_path(const std::string& path) {
    auto request = request_at(repo);
    request.path = path;
    return request;
  }
  // "mode id stage\tpath" of one path, or empty when the index has no entry.
  std::string staged(const std::string& path) { return git(repo, {"ls-files", "-s", "--", ":(literal)" + path}); }
  // The id git would give the file as it is on disk now. hash-object without -w stores nothing, so
  // asking doesn't help the stage under test. The newline at the end is dropped so that the id
  // fits inside an ls-files line.
  std::string hash(const std::string& path) {
    auto out = git(repo, {"hash-object", "--", path});
    out.pop_back();
    return out;
  }

  // Has to stay above repo, whose initialiser uses it: members are initialised in the order of
  // declaration.
  TempDir dir;
  fs::path repo = dir / "repo";
  std::string head;
};

// Covers a change, a bracketed name, a folder with a new and a deleted file, an ignored file and a
// path that doesn't exist in one request. Staging "dir" must also drop the entry of the deleted
// dir/y.txt.
TEST_F(GitMutationsTest, StageReadsBackWithLsFiles) {
  write_file(repo / "a.txt", "changed\n");
  write_file(repo / "a1.txt", "plain changed\n");
  write_file(repo / "a[1].txt", "brackets changed\n");
  write_file(repo / "dir/x.txt", "x changed\n");
  write_file(repo / "dir/new.txt", "new\n");
  write_file(repo / "skip.log", "ignored\n");
  fs::remove(repo / "dir/y.txt");
  auto result = git_stage(with_paths({"a.txt", "a[1].txt", "dir", "skip.log", "never-there"}));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->operation, "stage");
  // changed_paths repeats the names that were asked for, not the files that changed: the folder
  // stays "dir", and the ignored and absent paths are listed although they alter nothing.
  EXPECT_EQ(result->changed_paths, (std::vector<std::string>{"a.txt", "a[1].txt", "dir", "skip.log", "never-there"}));
  EXPECT_EQ(staged("a.txt"), "100644 " + hash("a.txt") + " 0\ta.txt\n");
  EXPECT_EQ(staged("a[1].txt"), "100644 " + hash("a[1].txt") + " 0\ta[1].txt\n");
  EXPECT_NE(staged("a1.txt"), "100644 " + hash("a1.txt") + " 0\ta1.txt\n");  // not named, not staged
  EXPECT_EQ(staged("dir/new.txt"), "100644 " + hash("dir/new.txt") + " 0\tdir/new.txt\n");
  EXPECT_EQ(staged("dir/y.txt"), "");
  EXPECT_EQ(staged("skip.log"), "");
  expect_fsck(repo);
}

// numbered("new/n", 2) gives new/n0.txt and new/n1.txt.
std::vector<std::string> numbered(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i) + ".txt");
  return names;
}

// Sorted because directory iteration has no fixed order, and callers compare two listings for
// equality.
std::vector<std::string> pack_files(const fs::path& repo) {
  std::vector<std::string> packs;
  for (const auto& entry : fs::directory_iterator(repo / ".git/objects/pack")) packs.push_back(entry.path().filename());
  std::ranges::sort(packs);
  return packs;
}

// Every kind of path at once, many of each, staged by name as the explorer's "stage all" names them
// (and by folder), with `git add` on a copy of the repository as the oracle.
TEST_F(GitMutationsTest, StagingManyPathsOfEveryKindIndexesWhatGitAddIndexes) {
  const auto modified = numbered("mod/m", 150);
  const auto deleted = numbered("del/d", 150);
  for (const auto& name : modified) write_file(repo / name, "before\n");
  for (const auto& name : deleted) write_file(repo / name, "doomed\n");
  for (const auto& name : numbered("keep/k", 120)) write_file(repo / name, "kept\n");
  for (const auto& name : numbered("gone/g", 120)) write_file(repo / name, "gone\n");
  write_file(repo / "tracked.log", "tracked though ignored\n");
  write_file(repo / "typechange.txt", "a file for now\n");
  write_file(repo / "f2d", "a file, then a folder\n");
  write_file(repo / "d2f/inner.txt", "in a folder, then a file\n");
  // The ignore rule covers *.log, so the file has to be forced in. Once tracked, its later change
  // must be staged in spite of the rule, unlike skip.log.
  git(repo, {"add", "-f", "tracked.log"});
  commit_all(repo, "many");

  std::vector<std::string> named;  // what the git CLI is given too
  for (const auto& name : modified) write_file(repo / name, "after " + name + "\n");
  for (const auto& name : deleted) fs::remove(repo / name);
  fs::remove_all(repo / "gone");
  const auto added = numbered("new/n", 150);
  for (const auto& name : added) write_file(repo / name, "new " + name + "\n");
  write_file(repo / "new/ignored.log", "ignored, below a named folder\n");
  // A file of 3 MiB (3 << 20 bytes), far larger than the others, so that big content goes through
  // the same stage.
  write_file(repo / "big.bin", std::string(3 << 20, 'b'));
  write_file(repo / "exec.sh", "#!/bin/sh\n");
  fs::permissions(repo / "exec.sh", fs::perms(0755));
  fs::remove(repo / "typechange.txt");
  fs::create_symlink("a.txt", repo / "typechange.txt");
  fs::create_symlink("dir/x.txt", repo / "newlink");
  // A file becomes a folder here, and d2f below goes the other way. An index can't hold both "f2d"
  // and "f2d/inner.txt", so staging has to remove the old entry as it adds the new one.
  fs::remove(repo / "f2d");
  write_file(repo / "f2d/inner.txt", "inner\n");
  fs::remove_all(repo / "d2f");
  write_file(repo / "d2f", "now a file\n");
  write_file(repo / "tracked.log", "tracked, changed\n");
  write_file(repo / "a[1].txt", "brackets changed\n");
  write_file(repo / "a1.txt", "plain changed, not named\n");
  write_file(repo / "dir/x.txt", "x changed\n");
  write_file(repo / "dir/new.txt", "new in dir\n");
  fs::remove(repo / "dir/y.txt");
  write_file(repo / "deep/a/b/c.txt", "deep\n");
  write_file(repo / "skip.log", "ignored\n");
  named.insert(named.end(), modified.begin(), modified.end());
  named.insert(named.end(), deleted.begin(), deleted.end());
  // Half of the new files are named one by one, and the folder "new" is named as well, so these 75
  // reach the stage twice. Duplicates must not change the result.
  named.insert(named.end(), added.begin(), added.begin() + 75);
  for (const char* one : {"new", "gone", "keep", "big.bin", "exec.sh", "typechange.txt", "newlink", "f2d", "d2f",
                          "tracked.log", "a[1].txt", "dir", "deep/a"}) {
    named.push_back(one);
  }
  TempDir other;
  const fs::path twin = other / "twin";
  // The copy is made after the edits and before the stage, so both sides start from the same index
  // and files. copy_symlinks keeps links as links; followed, they would turn into plain files in
  // the twin and the comparison would fail.
  fs::copy(repo, twin, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  auto with_refused = named;  // an ignored file and a path that is nowhere change nothing
  with_refused.push_back("skip.log");
  with_refused.push_back("never-there");
  auto result = git_stage(with_paths(with_refused));
  ASSERT_TRUE(result) << result.error().message();
  // The twin gets the list without the two refused paths, since git add fails on an ignored file
  // or on a path that matches nothing. The literal prefix keeps "a[1].txt" from matching a1.txt.
  std::vector<std::string> cli{"add", "-A", "--"};
  for (const auto& name : named) cli.push_back(":(literal)" + name);
  git(twin, cli);
  // Compares mode, object id, stage number and path of each entry in the whole index, so an entry
  // too many is caught as well as a missing one.
  EXPECT_EQ(git(repo, {"ls-files", "--stage"}), git(twin, {"ls-files", "--stage"}));
  EXPECT_EQ(staged("mod/m7.txt"), "100644 " + hash("mod/m7.txt") + " 0\tmod/m7.txt\n");  // the oracle saw changes
  EXPECT_EQ(staged("a1.txt"), git(twin, {"ls-files", "-s", "--", "a1.txt"}));
  expect_fsck(repo);
}

// The objects of a stage are all stored already (staged, then unstaged): the second stage writes
// no pack and indexes the same.
TEST_F(GitMutationsTest, StagingAgainWhatIsStoredAlreadyWritesNothingNew) {
  const auto added = numbered("new/n", 150);
  for (const auto& name : added) write_file(repo / name, "new " + name + "\n");
  ASSERT_TRUE(git_stage(with_paths(added)));
  const auto first = git(repo, {"ls-files", "--stage"});
  const auto packs = pack_files(repo);
  EXPECT_EQ(packs.size(), 2u);  // one pack and its index
  // Takes the new files out of the index but leaves their objects in the pack, which is what the
  // second stage must find.
  git(repo, {"reset", "-q"});
  auto again = git_stage(with_paths(added));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(git(repo, {"ls-files", "--stage"}), first);
  EXPECT_EQ(pack_files(repo), packs);
  expect_fsck(repo);
}

// A stage told to stop (the server stopping, its answer's deadline past) ends before its next file:
// the index on disk is the one from before, no lock is left, and a commit that stages first makes
// no commit.
TEST_F(GitMutationsTest, AStoppedStageLeavesTheIndexAsItWas) {
  const auto added = numbered("new/n", 300);
  for (const auto& name : added) write_file(repo / name, "new " + name + "\n");
  write_file(repo / "a.txt", "changed\n");
  auto paths = added;
  paths.push_back("a.txt");
  // The raw bytes of the index file, so that even a rewrite with the same entries but other
  // content on disk would show.
  const auto before = read_file(repo / ".git/index");
  const auto raised = std::make_shared<std::atomic<bool>>(true);
  // Two ways to be stopped: a shared flag that is already raised, and a time limit already used
  // up, as the start is set 26 s back with 25 s allowed. Both hold before the call, so the outcome
  // doesn't depend on timing.
  const std::vector<std::pair<GitInterrupt, std::string>> stops = {
      {GitInterrupt(raised), "the server is stopping"},
      {GitInterrupt(nullptr, GitInterrupt::Clock::now() - std::chrono::seconds(26), std::chrono::seconds(25)),
       "it took longer than 25 s"},
  };
  for (const auto& [interrupt, reason] : stops) {
    SCOPED_TRACE(reason);
    auto stopped = git_stage(with_paths(paths), interrupt);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), GitServiceError::git("staging stopped, nothing was staged: " + reason));
    EXPECT_EQ(read_file(repo / ".git/index"), before);
    EXPECT_FALSE(fs::exists(repo / ".git/index.lock"));
    auto request = with_paths(paths);
    request.message = "never made";
    // The commit stages the request's paths first and gets the same interrupt. HEAD must stay at
    // the base commit, as going on after the stopped stage would commit an index without the named
    // files.
    EXPECT_FALSE(git_commit(request, interrupt));
    EXPECT_EQ(rev_parse(repo, "HEAD"), head);
  }
  // With a flag that is not raised the same paths go through, so the failures above came from the
  // interrupt and not from the paths. The listing after it is empty when no named file is left
  // untracked or modified.
  EXPECT_TRUE(git_stage(with_paths(paths), GitInterrupt(std::make_shared<std::atomic<bool>>(false))));
  EXPECT_EQ(git(repo, {"ls-files", "--others", "--modified", "--exclude-standard", "--", "new", "a.txt"}), "");
  expect_fsck(repo);
}

// Whether a path exists has to be asked of the link itself, not of its target. Followed, the
// dangling link would look deleted and its entry would be dropped; the mode 120000 shows it is
// still indexed as a link.
TEST_F(GitMutationsTest, StagingALinkStagesTheLinkAndOnlyAMissingPathIsARemoval) {
  fs::remove(repo / "a.txt");  // the link now dangles
  auto dangling = git_stage(with_path("link"));
  ASSERT_TRUE(dangling) << dangling.error().message();
  EXPECT_TRUE(staged("link").starts_with("120000 "));
  // A link to itself makes "loop/x" fail to resolve with an error other than "not found". That
  // must be reported as Io and leave the index alone, since just a path known to be absent may be
  // staged as a removal.
  fs::create_symlink("loop", repo / "loop");
  const auto before = git(repo, {"ls-files", "-s"});
  auto looping = git_stage(with_path("loop/x"));
  EXPECT_EQ(looping.error().kind, GitErrorKind::Io);
  EXPECT_EQ(git(repo, {"ls-files", "-s"}), before);
  auto deleted = git_stage(with_path("a.txt"));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(staged("a.txt"), "");
  expect_fsck(repo);
}

// An index.lock that someone else holds makes the stage fail with a Git error. Neither the index
// entries nor the edited file may change.
TEST_F(GitMutationsTest, AForeignIndexLockLosesNothing) {
  write_file(repo / "a.txt", "changed\n");
  write_file(repo / ".git/index.lock", "");
  const auto before = git(repo, {"ls-files", "-s"});
  auto locked = git_stage(with_path("a.txt"));
  EXPECT_EQ(locked.error().kind, GitErrorKind::Git);
  fs::remove(repo / ".git/index.lock");
  EXPECT_EQ(git(repo, {"ls-files", "-s"}), before);
  EXPECT_EQ(read_file(repo / "a.txt"), "changed\n");
  expect_fsck(repo);
}

// Blank names are dropped, so a list of blanks equals no list. One path outside the repository
// fails the whole request, even beside a good one.
TEST_F(GitMutationsTest, StageNeedsAPath) {
  EXPECT_EQ(git_stage(request_at(repo)).error().kind, GitErrorKind::MissingPaths);
  EXPECT_EQ(git_stage(with_paths({" ", ""})).error().kind, GitErrorKind::MissingPaths);
  EXPECT_EQ(git_stage(with_paths({"a.txt", "../x"})).error().kind, GitErrorKind::InvalidPath);
}

TEST_F(GitMutationsTest, UnstageResetsOnlyTheNamedEntries) {
  write_file(repo / "a1.txt", "plain changed\n");
  write_file(repo / "a[1].txt", "brackets changed\n");
  write_file(repo / "added.txt", "added\n");
  git(repo, {"add", "-A"});
  const auto a1 = staged("a1.txt");
  auto result = git_unstage(with_paths({"a[1].txt", "added.txt"}));
  ASSERT_TRUE(result) << result.error().message();
  // Builds the expected ls-files line from HEAD: the first 7 characters of ls-tree are the mode
  // and a space ("100644 "), and the first 40 of rev-parse are the id without its newline.
  EXPECT_EQ(staged("a[1].txt"), git(repo, {"ls-tree", "HEAD", "--", "a[1].txt"}).substr(0, 7) +
                                    git(repo, {"rev-parse", "HEAD:a[1].txt"}).substr(0, 40) + " 0\ta[1].txt\n");
  // A file that HEAD doesn't have loses its entry altogether, yet stays on disk, as checked below.
  EXPECT_EQ(staged("added.txt"), "");
  EXPECT_EQ(staged("a1.txt"), a1);
  EXPECT_TRUE(fs::exists(repo / "added.txt"));
  expect_fsck(repo);

  // Without a commit there is no tree to reset to, so unstaging means removing the entry. This
  // must succeed and not give NoHead.
  TempDir empty;
  init_repo(empty.path());
  write_file(empty / "n.txt", "n\n");
  git(empty.path(), {"add", "n.txt"});
  auto unborn = request_at(empty.path());
  unborn.path = "n.txt";
  ASSERT_TRUE(git_unstage(unborn));
  EXPECT_EQ(git(empty.path(), {"ls-files", "-s"}), "");
}

// With neither a token nor a rev the restore needs no preview. With staged set, the named file
// goes back to HEAD both on disk and in the index, while the edit to a1.txt survives.
TEST_F(GitMutationsTest, PlainRestoreCheckOutsOnlyTheNamedFiles) {
  write_file(repo / "a1.txt", "plain changed\n");
  write_file(repo / "a[1].txt", "brackets changed\n");
  git(repo, {"add", "--", ":(literal)a[1].txt"});
  auto request = with_path("a[1].txt");
  request.staged = true;
  ASSERT_TRUE(restore_file(request));
  EXPECT_EQ(read_file(repo / "a[1].txt"), "brackets\n");
  EXPECT_EQ(read_file(repo / "a1.txt"), "plain changed\n");
  EXPECT_EQ(git(repo, {"diff", "--cached", "--name-only"}), "");
  expect_fsck(repo);

  TempDir empty;
  init_repo(empty.path());
  auto unborn = request_at(empty.path());
  unborn.path = "n.txt";
  // Unlike unstaging, a restore needs content from a commit, so a repository without one is
  // refused.
  EXPECT_EQ(restore_file(unborn).error().kind, GitErrorKind::NoHead);
}

TEST_F(GitMutationsTest, GuardedRestoreRoundTrip) {
  write_file(repo / "a.txt", "local edit\n");
  auto preview = guarded_restore(with_path("a.txt"));
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->path, "a.txt");
  EXPECT_EQ(preview->commit, head);
  EXPECT_FALSE(preview->staged);
  EXPECT_FALSE(preview->delete_file);
  // Asking twice gives the same token: a preview changes nothing, and the token depends on the
  // state and not on the moment of the call.
  EXPECT_EQ(guarded_restore(with_path("a.txt"))->state, preview->state);
  auto confirm = with_path("a.txt");
  confirm.expected_restore_state = preview->state;
  ASSERT_TRUE(restore_file(confirm));
  EXPECT_EQ(read_file(repo / "a.txt"), "a\n");
  expect_fsck(repo);

  // A rev without a token is refused.
  write_file(repo / "a.txt", "again\n");
  // Setting rev is enough to ask for the guarded path, and a missing token is then treated like a
  // stale one. The edit can't be overwritten without a preview.
  auto without_token = with_path("a.txt");
  without_token.rev = "HEAD";
  EXPECT_EQ(restore_file(without_token).error(), GitServiceError::unsupported("Restore state changed; confirm again"));
}

// Each row changes one thing between preview and confirmation, and each must void the token. The
// touch row leaves the content as it was, so the modification time counts too.
TEST_F(GitMutationsTest, TheTokenGoesStaleWithTheFileTheIndexOrHead) {
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"touch", [&] { sh(repo, "touch -d '2001-01-01' a.txt"); }},
      {"chmod", [&] { fs::permissions(repo / "a.txt", fs::perms::owner_exec, fs::perm_options::add); }},
      {"content", [&] { write_file(repo / "a.txt", "other edit\n"); }},
      {"index", [&] { git(repo, {"update-index", "--chmod=+x", "a.txt"}); }},
      {"head", [&] { git(repo, {"commit", "-q", "--allow-empty", "-m", "moved"}); }},
  };
  for (const auto& [name, change] : changes) {
    write_file(repo / "a.txt", "local edit\n");
    auto preview = guarded_restore(with_path("a.txt"));
    ASSERT_TRUE(preview) << name;
    change();
    auto confirm = with_path("a.txt");
    confirm.expected_restore_state = preview->state;
    EXPECT_EQ(restore_file(confirm).error(), GitServiceError::unsupported("Restore state changed; confirm again")) << name;
    // Returns the index and the file to HEAD for the next row. The empty commit of the last row
    // stays, which does no harm because each row takes its own preview.
    git(repo, {"reset", "-q", "--hard"});
  }
}

TEST_F(GitMutationsTest, DeletingRestoresAndStagedFiles) {
  write_file(repo / "new.txt", "not in HEAD\n");
  auto preview = guarded_restore(with_path("new.txt"));
  ASSERT_TRUE(preview);
  // HEAD has no such file, so restoring it means deleting it, and the preview says so in advance.
  EXPECT_TRUE(preview->delete_file);
  auto confirm = with_path("new.txt");
  confirm.expected_restore_state = preview->state;
  ASSERT_TRUE(restore_file(confirm));
  EXPECT_FALSE(fs::exists(repo / "new.txt"));
  // A file absent from both disk and HEAD still has a state and a token; confirming it succeeds
  // with nothing to do.
  auto absent = guarded_restore(with_path("new.txt"));
  confirm.expected_restore_state = absent->state;
  EXPECT_TRUE(restore_file(confirm));

  // A preview of a staged file is allowed and reports staged, but the confirmation is refused even
  // with a fresh token.
  write_file(repo / "a.txt", "staged edit\n");
  git(repo, {"add", "a.txt"});
  auto staged_preview = guarded_restore(with_path("a.txt"));
  EXPECT_TRUE(staged_preview->staged);
  auto restore = with_path("a.txt");
  restore.expected_restore_state = staged_preview->state;
  EXPECT_EQ(restore_file(restore).error(), GitServiceError::unsupported("Unstage this file before restoring"));
  ASSERT_TRUE(git_unstage(restore));
  // Unstaging changed the index entry, so the token from before no longer fits. A new preview is
  // needed, although the file on disk is the same.
  EXPECT_EQ(restore_file(restore).error(), GitServiceError::unsupported("Restore state changed; confirm again"));
  restore.expected_restore_state = guarded_restore(with_path("a.txt"))->state;
  ASSERT_TRUE(restore_file(restore));
  EXPECT_EQ(read_file(repo / "a.txt"), "a\n");
  expect_fsck(repo);
}

// The guarded form is stricter than the plain one: it takes one file, named from the repository's
// top. Refused paths are any with a .git part in whatever case, those that pass through a linked
// folder, links themselves, folders, and paths outside.
TEST_F(GitMutationsTest, GuardedRestoreRefusals) {
  struct Row {
    GitProviderRequest request;
    GitServiceError error;
  };
  fs::create_directories(repo / "real");
  write_file(repo / "real/f.txt", "f\n");
  fs::create_directory_symlink("real", repo / "via");
  auto sub = with_path("x.txt");
  sub.root = (repo / "dir").string();
  const std::vector<Row> rows = {
      {with_paths({"a.txt", "a1.txt"}), GitServiceError::unsupported("Guarded restore requires exactly one file")},
      {sub, GitServiceError::unsupported("Open the repository root before using guarded Restore")},
      {with_path(".GIT/config"), GitServiceError::invalid_path(".GIT/config")},
      {with_path("dir/.git/x"), GitServiceError::invalid_path("dir/.git/x")},
      {with_path("via/f.txt"), GitServiceError::invalid_path("via/f.txt")},
      {with_path("link"), GitServiceError::invalid_path("link")},
      {with_path("dir"), GitServiceError::invalid_path("dir")},
      {with_path("../x"), GitServiceError::invalid_path("../x")},
  };
  for (const auto& row : rows) EXPECT_EQ(guarded_restore(row.request).error(), row.error) << row.error.message();
}

// 33,554,432 bytes is 32 * 1024 * 1024 and still passes; one byte more is refused.
TEST_F(GitMutationsTest, SizeLimitsAreInclusive) {
  write_file(repo / "big.bin", std::string(33'554'432, 'b'));
  write_file(repo / "bigger.bin", std::string(33'554'433, 'b'));
  git(repo, {"add", "big.bin"});
  git(repo, {"commit", "-q", "-m", "big"});
  EXPECT_TRUE(guarded_restore(with_path("big.bin")));
  EXPECT_EQ(guarded_restore(with_path("bigger.bin")).error(),
            GitServiceError::unsupported("Guarded restore supports files up to 32 MiB"));
  git(repo, {"add", "bigger.bin"});
  git(repo, {"commit", "-q", "-m", "bigger"});
  // With the file gone from disk, what remains too big is the version in HEAD. The limit therefore
  // holds for the content to be restored as well as for the content to be replaced, which the
  // untracked file tested above.
  fs::remove(repo / "bigger.bin");
  EXPECT_EQ(guarded_restore(with_path("bigger.bin")).error(),
            GitServiceError::unsupported("Guarded restore supports files up to 32 MiB"));
}

TEST_F(GitMutationsTest, ConflictsMustBeResolvedFirst) {
  git(repo, {"checkout", "-q", "-b", "other"});
  write_file(repo / "a.txt", "other\n");
  commit_all(repo, "other");
  git(repo, {"checkout", "-q", "main"});
  write_file(repo / "a.txt", "main\n");
  commit_all(repo, "main");
  // The merge has to fail here, as the test needs its conflict: a.txt then has several stages in
  // the index instead of one plain entry.
  EXPECT_NE(git_result(repo, {"merge", "-q", "other"}).exit_code, 0);
  EXPECT_EQ(guarded_restore(with_path("a.txt")).error(),
            GitServiceError::unsupported("Resolve conflicts/special index entries before restoring"));
}

TEST_F(GitMutationsTest, ResetHardMovesEverything) {
  write_file(repo / "a.txt", "changed\n");
  write_file(repo / "dir/x.txt", "changed\n");
  git(repo, {"add", "dir/x.txt"});
  // The fixture's head is not updated by later commits, so this is still the base commit, the one
  // to go back to below.
  const auto first = head;
  commit_all(repo, "second");
  write_file(repo / "a.txt", "dirty\n");
  // Without a target the reset goes to the current HEAD: the dirty edit is lost and "changed",
  // from the second commit, returns.
  auto result = git_reset_hard(request_at(repo));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->operation, "resetHard");
  EXPECT_EQ(read_file(repo / "a.txt"), "changed\n");
  auto back = request_at(repo);
  // target and rev are both set and disagree. target must win: had rev been used, HEAD would stay
  // on the second commit.
  back.target = first;
  back.rev = "HEAD";
  ASSERT_TRUE(git_reset_hard(back));
  EXPECT_EQ(rev_parse(repo, "HEAD"), first);
  EXPECT_EQ(read_file(repo / "a.txt"), "a\n");
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
  expect_fsck(repo);
}

}  // namespace
}  // namespace zov::server::git
