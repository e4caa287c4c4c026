/*
 * Checks the cached status listing against a whole listing made afresh, over many kinds of change
 * to a small repository. A case builds the same base commit in its own temporary folder, reads
 * once, then runs each shell step and reads twice. Each listing gets a repository handle of its
 * own, so nothing can be carried over in the handle itself. A last test floods the work tree with
 * files between two reads.
 */
#include "framework_services/git_provider/git_status_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "git_test_support.hpp"

namespace zov::server::git {
namespace {

using namespace testing;

// A failed open is recorded without ending the test, since ASSERT cannot be used in a function
// that returns a value.
RepositoryHandle opened(const fs::path& repo) {
  git_repository* raw = nullptr;
  EXPECT_EQ(git_repository_open(&raw, repo.c_str()), 0);
  return RepositoryHandle(raw);
}

// The kept listing (read through a repository opened as a snapshot opens it) against a whole listing
// of a repository opened afresh.
void expect_kept_is_whole(const fs::path& repo, bool untracked, const std::string& when) {
  // The temporary handle lives until the end of the full expression, so the raw pointer stays
  // valid for the whole call.
  auto kept = cached_status_flags(opened(repo).get(), untracked);
  auto whole = status_flags(opened(repo).get(), untracked);
  // Leaves only this helper when a listing failed; the caller's loop goes on with its next step.
  ASSERT_TRUE(kept && whole) << when;
  EXPECT_EQ(*kept, *whole) << when;
}

struct Case {
  std::string name;
  std::vector<std::string> steps;  // shell scripts run in the work tree, a read after each
  bool untracked = true;
};

TEST(GitStatusCacheTest, EveryChangeReadsAsTheWholeListing) {
  // Commands joined by ";" within one step reach the cache with no read between them, while
  // separate steps have two. "same size rewritten" leaves a/one.txt at 4 bytes, as committed, so
  // the size alone does not show the change.
  const std::vector<Case> cases = {
      {"new file", {"echo new > a/new.txt"}},
      {"new file at the top", {"echo new > top.txt"}},
      {"modified", {"echo more >> a/one.txt", "echo more >> a/one.txt", "git checkout -q -- a/one.txt"}},
      {"same size rewritten", {"printf 'one\\n' > a/one.txt; printf 'ONE\\n' > a/one.txt"}},
      {"mode changed", {"chmod +x a/one.txt"}},
      {"deleted", {"rm a/one.txt", "git checkout -q -- a/one.txt"}},
      {"folder deleted", {"rm -r b"}},
      {"renamed", {"mv a/one.txt a/uno.txt", "mv a/uno.txt a/one.txt"}},
      {"folder renamed", {"mv b c", "echo x > c/two.txt"}},
      {"new folder, then a file in it", {"mkdir -p n/m", "echo x > n/m/deep.txt", "rm -r n"}},
      {"ignored", {"echo x > a/skip.log; mkdir -p build/out; echo x > build/out/o.txt"}},
      {"tracked file in an ignored folder", {"echo more >> build/kept.txt"}},
      {".gitignore changed", {"echo '' > .gitignore", "echo 'build/' > .gitignore"}},
      {"index changed", {"git add a/one.txt b/two.txt || true; echo more >> a/one.txt; git add a/one.txt",
                         "echo again >> a/one.txt"}},
      {"commit", {"echo more >> a/one.txt; git commit -qam next", "echo again >> b/two.txt"}},
      {"reset of HEAD only", {"echo more >> a/one.txt; git commit -qam next; git reset -q --soft HEAD~"}},
      {"symlink", {"ln -s a/one.txt link"}},
      {"a repository inside", {"mkdir u; echo x > u/f.txt", "git init -q u", "echo y >> u/f.txt; echo z > u/g.txt", "rm -rf u/.git"}},
      {"untracked not listed", {"echo new > a/new.txt", "mkdir q; echo y > q/z.txt"}, false},
  };
  for (const auto& one : cases) {
    TempDir dir;
    const fs::path repo = dir / "repo";
    init_repo(repo);
    write_file(repo / ".gitignore", "*.log\nbuild/\n");
    write_file(repo / "a/one.txt", "one\n");
    write_file(repo / "b/two.txt", "two\n");
    write_file(repo / "b/deep/three.txt", "three\n");
    write_file(repo / "build/kept.txt", "kept\n");
    // build/ is ignored, so only -f gets this file into the index; it gives the cases a tracked
    // file inside an ignored folder.
    git(repo, {"add", "-f", "build/kept.txt"});
    commit_all(repo, "base");
    expect_kept_is_whole(repo, one.untracked, one.name + ": first read");
    for (std::size_t step = 0; step < one.steps.size(); ++step) {
      sh(repo, one.steps[step]);
      const auto when = one.name + ": step " + std::to_string(step + 1);
      expect_kept_is_whole(repo, one.untracked, when);
      // Nothing has changed since the line before, so this read must repeat the listing.
      expect_kept_is_whole(repo, one.untracked, when + ", read again");
    }
  }
}

// More events than the kernel queues between two reads: the whole tree is listed again.
TEST(GitStatusCacheTest, AnOverflowedQueueListsTheWholeTree) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  init_repo(repo);
  write_file(repo / "a/one.txt", "one\n");
  commit_all(repo, "base");
  expect_kept_is_whole(repo, true, "first read");
  for (int i = 0; i < 20000; ++i) std::ofstream(repo / "a" / ("f" + std::to_string(i))) << i;
  expect_kept_is_whole(repo, true, "after the overflow");
  // a/one.txt is committed and unchanged, so just the 20000 new files are listed.
  EXPECT_EQ(cached_status_flags(opened(repo).get(), true)->size(), 20000u);
}

}  // namespace
}  // namespace zov::server::git
