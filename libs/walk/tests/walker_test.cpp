/*
 * Checks the directory walker against outside references, git ls-files for ignore rules and
 * ripgrep for hidden files, .ignore files and order, and against itself for parallel walks. Most
 * tests build a temporary tree, list it with the shared helpers, remove what the two sides show
 * differently by design, and compare the rest. Small visitors written here cover quitting,
 * skipping and error reports. Lists are sorted before comparison except where the order itself is
 * under test.
 */
#include "zov/walk/walker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "fixture.hpp"
#include "zov/walk/ignore.hpp"

namespace zov::walk {
namespace {

namespace fs = std::filesystem;
using walk::testing::RulesFixture;
using walk::testing::walked_entries;
using walk::testing::walked_files;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::ranges::sort(v);
  return v;
}

// The prefix must end in "/": with ".git/" both ".git" and ".git/config" go, while ".gitignore"
// stays. The shortened form catches the directory's own entry, which carries no trailing slash.
std::vector<std::string> without_prefix(std::vector<std::string> v, std::string_view prefix) {
  std::erase_if(v, [&](const std::string& p) { return p == prefix.substr(0, prefix.size() - 1) || p.starts_with(prefix); });
  return v;
}

// git ls-files --others --exclude-standard: the files git would offer to add, nothing being tracked.
std::vector<std::string> git_untracked(const RulesFixture& f, const std::string& dir) {
  // NUL separators keep git from quoting unusual names, so they compare byte for byte with the
  // walk's paths.
  auto listed = zov::testing::split(zov::testing::git(f.home.root(), dir, {"ls-files", "--others", "--exclude-standard", "-z"}), '\0');
  return sorted(listed);
}

WalkOptions options(bool hidden, bool ignore, std::optional<std::string> global = std::nullopt) {
  WalkOptions out;
  out.hidden = hidden;
  out.ignore_files = ignore;
  out.global_excludes = std::move(global);
  return out;
}

// Git finds the global file through the fixture's HOME, but the walk runs in this process with
// another HOME, so the path is handed over directly.
WalkOptions git_options(const RulesFixture& f) { return options(true, true, f.global_excludes); }

TEST(Walker, FilesEqualGitUntrackedFiles) {
  RulesFixture f;
  // Git does not list its own .git directory, and it does not look inside the nested repository,
  // so both are taken out of the walk's list.
  auto ours = without_prefix(without_prefix(walked_files(f.repo(), git_options(f)), ".git/"), "nested/");
  auto theirs = git_untracked(f, f.repo());
  std::erase(theirs, "nested/");  // git shows the nested repository as one entry
  EXPECT_EQ(sorted(ours), theirs);
}

TEST(Walker, IgnoreLevelOfADirectoryDecidesAsTheWalk) {
  RulesFixture f;
  const auto walked = walked_entries(f.repo(), git_options(f));
  const std::set<std::string> shown(walked.begin(), walked.end());
  std::size_t decided = 0;
  // Levels built down from the repository's own, one directory at a time, decide the same.
  std::map<std::string, std::shared_ptr<const IgnoreLevel>> chained{{f.repo(), ignore_level(f.repo(), git_options(f))}};
  // Builds the parent's level first and keeps each result, so siblings share one chain. The
  // recursion ends at the repository root, which is already in the map; a directory outside the
  // repository would not end it.
  std::function<std::shared_ptr<const IgnoreLevel>(const fs::path&)> chain = [&](const fs::path& dir) {
    if (!chained.contains(dir.string())) {
      chained[dir.string()] = ignore_level(chain(dir.parent_path()), dir.string(), git_options(f));
    }
    return chained.at(dir.string());
  };
  // Every entry of a directory the walk entered is shown exactly when its level does not ignore it.
  for (auto it = fs::recursive_directory_iterator(f.repo()); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), f.repo()).string();
    const std::string parent = fs::relative(it->path().parent_path(), f.repo()).string();
    if (relative.starts_with(".git") || relative.starts_with("nested")) {
      it.disable_recursion_pending();
      continue;
    }
    // The iterator also goes into ignored directories, which the walk did not enter. Their entries
    // are passed over, since the reason they are missing lies with an ancestor and not with their
    // own level.
    if (parent != "." && !shown.contains(parent)) continue;
    const auto level = ignore_level(it->path().parent_path().string(), git_options(f));
    // is_directory follows links, so the second test is needed to treat a link to a directory as a
    // plain entry.
    const bool is_dir = it->is_directory() && !it->is_symlink();
    // A null level means that no rule applies, hence nothing is ignored.
    const bool ignored = level != nullptr && level->match(it->path().string(), is_dir).ignored();
    EXPECT_EQ(ignored, !shown.contains(relative)) << relative;
    const auto built = chain(it->path().parent_path());
    EXPECT_EQ(built != nullptr && built->match(it->path().string(), is_dir).ignored(), ignored) << relative;
    ++decided;
  }
  // Guards against passing without comparing anything, should the filters above skip too much.
  EXPECT_GT(decided, 10u);
}

TEST(Walker, NestedRepositoryHasItsOwnRules) {
  RulesFixture f;
  auto ours = without_prefix(walked_files(f.tree.path("nested"), git_options(f)), ".git/");
  EXPECT_EQ(sorted(ours), git_untracked(f, f.tree.path("nested")));
  // Walked from the outer repository the same rules hold below nested/.
  std::vector<std::string> inner;
  for (const auto& p : walked_files(f.repo(), git_options(f))) {
    // Cuts the seven characters of "nested/", so the paths are relative to the inner repository
    // like git's.
    if (p.starts_with("nested/") && !p.starts_with("nested/.git/")) inner.push_back(p.substr(7));
  }
  EXPECT_EQ(sorted(inner), git_untracked(f, f.tree.path("nested")));
}

TEST(Walker, LinkedWorkTreeReadsTheCommonExcludeFile) {
  zov::testing::TempTree home, main_repo, place;
  zov::testing::git(home.root(), main_repo.root(), {"init", "-q"});
  main_repo.file("tracked.txt", "t\n");
  zov::testing::git(home.root(), main_repo.root(), {"add", "tracked.txt"});
  // A linked work tree checks out a commit, so the main repository needs one first.
  zov::testing::git(home.root(), main_repo.root(), {"commit", "-q", "-m", "one"});
  main_repo.file(".git/info/exclude", "*.ex\n");
  const std::string work = place.path("linked");
  zov::testing::git(home.root(), main_repo.root(), {"worktree", "add", "-q", work});
  for (const char* name : {"a.ex", "b.txt", "sub/c.ex", "sub/d.wt"}) place.file(std::string("linked/") + name, "x");
  place.file("linked/.gitignore", "*.wt\n");
  // The walk has to find the main repository's info/exclude from the linked directory, whose .git
  // is a file pointing to the main repository's data and not a directory.
  auto ours = walked_files(work, options(true, true));
  // That .git file appears in the walk as an ordinary entry, and tracked.txt is missing from git's
  // list of untracked files, so both go before the comparison.
  std::erase(ours, ".git");
  std::erase(ours, "tracked.txt");
  EXPECT_EQ(sorted(ours), sorted(zov::testing::split(
                              zov::testing::git(home.root(), work, {"ls-files", "--others", "--exclude-standard", "-z"}), '\0')));
  // The fixed list shows that both sources took effect: "*.ex" from the common exclude file
  // removes a.ex and sub/c.ex, and "*.wt" from the work tree's own .gitignore removes sub/d.wt.
  EXPECT_EQ(sorted(ours), (std::vector<std::string>{".gitignore", "b.txt"}));
}

TEST(Walker, GlobalExcludesDefaultToTheXdgFile) {
  zov::testing::TempTree home;
  home.file(".config/git/ignore", "*.xdg\n");
  const char* previous_home = std::getenv("HOME");
  // Copied before HOME changes, because setenv may invalidate the pointer getenv returned.
  const std::string saved = previous_home ? previous_home : "";
  ::setenv("HOME", home.root().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(default_global_excludes(), home.root() + "/.config/git/ignore");
  ::setenv("XDG_CONFIG_HOME", "/x", 1);
  // XDG_CONFIG_HOME wins over HOME as soon as it is set, and its value takes the place of the
  // whole "~/.config" part.
  EXPECT_EQ(default_global_excludes(), "/x/git/ignore");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", saved.c_str(), 1);
}

// rg --files lists the files it would search: links are never among them. ripgrep does not know
// git's POSIX classes, so the one path a "[[:digit:]]" rule decides is left out of comparisons.
constexpr std::string_view kPosixClassPath = "num5.dat";

std::vector<std::string> rg_files(const RulesFixture& f, const std::string& root, std::vector<std::string> flags) {
  std::vector<std::string> argv{"/usr/bin/rg", "--files", "--no-config"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(root);
  const auto result = zov::testing::run_process(argv, zov::testing::isolated_env(f.home.root()));
  std::vector<std::string> out;
  // Given an absolute root, ripgrep prints absolute paths; cutting the root and one slash makes
  // them comparable with the walk's.
  for (auto& line : zov::testing::split(result.output, '\n')) out.push_back(line.substr(root.size() + 1));
  std::erase(out, kPosixClassPath);
  return out;
}

std::vector<std::string> without_links(const std::string& root, std::vector<std::string> v) {
  // The paths are relative, so the root is put back to look at the file. The walk shows links as
  // entries, which ripgrep's list leaves out.
  std::erase_if(v, [&](const std::string& p) { return fs::is_symlink(root + "/" + p); });
  std::erase(v, kPosixClassPath);
  return v;
}

class RgFixture : public RulesFixture {
 public:
  RgFixture() {
    // .ignore files: their own rules, above .gitignore in the same directory, and honoured outside
    // any repository too.
    tree.file(".ignore", "*.ig\n!keep.log\n");
    // "!local.txt" overturns the rule in sub/.gitignore, which shows that .ignore ranks higher in
    // the same directory. "*.subig" holds only from sub downwards, so d.subig in the root stays
    // visible.
    tree.file("sub/.ignore", "!local.txt\n*.subig\n");
    for (const char* f : {"a.ig", "sub/b.ig", "sub/c.subig", "d.subig", "sub/.hidden_in_sub"}) tree.file(f, "x\n");
    outside.file(".ignore", "*.tmp\n");
    outside.file(".gitignore", "*.gi\n");
    // The shared content matters only for d/.gitignore, which becomes a real rule file. Ripgrep
    // heeds .gitignore only inside a repository, so b.gi and d/e.gi are listed while "*.tmp" from
    // .ignore still removes a.tmp.
    for (const char* f : {"a.tmp", "b.gi", "c", "d/.gitignore", "d/e.gi"}) outside.file(f, "*.gi\n");
  }
  zov::testing::TempTree outside;  // in no repository
};

TEST(Walker, AgreesWithRipgrepOnIgnoreFilesHiddenAndNoIgnore) {
  RgFixture f;
  struct Case {
    WalkOptions options;
    std::vector<std::string> flags;
  };
  // Each row pairs walk options with the ripgrep flags that ask for the same thing; ripgrep hides
  // dot files and obeys ignore files unless told otherwise.
  const Case cases[] = {
      {options(false, true, f.global_excludes), {}},
      {options(true, true, f.global_excludes), {"--hidden"}},
      {options(false, false), {"--no-ignore"}},
      {options(true, false), {"--hidden", "--no-ignore"}},
  };
  for (const auto& c : cases) {
    // The last root lies inside the repository, so the rule files of its parent directories must
    // be found as well.
    for (const std::string& root : {f.repo(), f.outside.root(), f.tree.path("sub")}) {
      auto ours = without_links(root, walked_files(root, c.options));
      EXPECT_EQ(sorted(ours), sorted(rg_files(f, root, c.flags))) << root << " hidden=" << c.options.hidden
                                                                  << " ignore=" << c.options.ignore_files;
    }
  }
}

TEST(Walker, SequentialOrderIsRipgrepsOneThreadOrder) {
  RgFixture f;
  for (const bool ignore : {true, false}) {
    const WalkOptions opts = options(true, ignore, f.global_excludes);
    auto flags = std::vector<std::string>{"-j1", "--hidden"};
    if (!ignore) flags.push_back("--no-ignore");
    // Neither list is sorted, so a difference in order alone fails the test.
    EXPECT_EQ(without_links(f.repo(), walked_files(f.repo(), opts)), rg_files(f, f.repo(), flags));
  }
}

TEST(Walker, ParallelWalkSeesWhatTheSequentialOneSees) {
  RgFixture f;
  // Spreads 40 files over seven directories, which gives several threads something to share out.
  for (int i = 0; i < 40; ++i) f.tree.file("many/d" + std::to_string(i % 7) + "/f" + std::to_string(i), "x");
  for (const bool hidden : {false, true}) {
    const WalkOptions opts = options(hidden, true, f.global_excludes);
    const auto expected = sorted(walked_files(f.repo(), opts));
    // One thread still takes the parallel path, since only zero selects the sequential walk.
    for (const std::size_t threads : {1u, 2u, 8u, 64u}) {
      EXPECT_EQ(sorted(walked_files(f.repo(), opts, threads)), expected) << threads << " threads";
    }
  }
}

class Quitter : public WalkVisitor {
 public:
  explicit Quitter(std::atomic<int>& seen) : seen_(seen) {}
  // The counter is shared and atomic, so the fifth entry seen by any thread, and each one after
  // it, answers quit.
  WalkState visit(const WalkEntry&) override { return ++seen_ >= 5 ? WalkState::quit : WalkState::go_on; }

 private:
  std::atomic<int>& seen_;
};

TEST(Walker, QuitStopsEveryThread) {
  zov::testing::TempTree tree;
  for (int i = 0; i < 2000; ++i) tree.file("d" + std::to_string(i % 50) + "/f" + std::to_string(i), "");
  std::atomic<int> seen{0};
  Quitter sequential(seen);
  walk(tree.root(), {}, sequential);
  // The sequential walk has to stop at the very entry that answered quit, so the count is exact.
  // The parallel bound below is loose because other threads may each be busy with an entry at that
  // moment.
  EXPECT_EQ(seen.load(), 5);
  seen = 0;
  walk_parallel(tree.root(), {}, 8, [&] { return std::make_unique<Quitter>(seen); });
  EXPECT_LT(seen.load(), 200);  // each thread stops at its next entry
}

TEST(Walker, SkipKeepsADirectoryClosedAndLinksAreNeverFollowed) {
  zov::testing::TempTree tree;
  tree.file("a/in_a", "");
  tree.file("b/in_b", "");
  tree.link("to_b", "b");
  class SkipA : public WalkVisitor {
   public:
    std::vector<std::string> seen;
    WalkState visit(const WalkEntry& e) override {
      // Recorded before the answer is given, so "a" itself is listed and only its contents must be
      // missing.
      seen.emplace_back(e.name);
      if (e.depth > 0) {
        EXPECT_GE(e.dir_fd, 0);
      }
      return e.name == "a" ? WalkState::skip : WalkState::go_on;
    }
  } visitor;
  walk(tree.root(), {}, visitor);
  auto seen = visitor.seen;
  // The first entry is the root, whose temporary name is not predictable. In the remaining list
  // "in_a" is missing because of the skip, and a second "in_b" would mean that the link had been
  // followed.
  seen.erase(seen.begin());
  EXPECT_EQ(sorted(seen), (std::vector<std::string>{"a", "b", "in_b", "to_b"}));
}

TEST(Walker, UnreadableDirectoryIsReportedAndSkipped) {
  // Permission bits do not stop root, so the directory would open and no error would arise.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  zov::testing::TempTree tree;
  tree.file("locked/secret", "");
  tree.file("open/f", "");
  ::chmod(tree.path("locked").c_str(), 0);
  class Errors : public WalkVisitor {
   public:
    std::vector<std::string> files, errors;
    WalkState visit(const WalkEntry& e) override {
      if (e.type == FileType::file) files.emplace_back(e.name);
      return WalkState::go_on;
    }
    WalkState error(const WalkError& e) override {
      errors.emplace_back(e.path);
      return WalkState::go_on;
    }
  } visitor;
  // The directory has mode 0 just for the walk and gets its rights back before the checks, so that
  // it can be removed again. The walk must go on after the error and still reach open/f.
  walk(tree.root(), {}, visitor);
  ::chmod(tree.path("locked").c_str(), 0700);
  EXPECT_EQ(visitor.files, std::vector<std::string>{"f"});
  EXPECT_EQ(visitor.errors, std::vector<std::string>{tree.path("locked")});
}

TEST(Walker, ParentDirectoriesIgnoreFilesApply) {
  RulesFixture f;
  // Walking from sub/, the repository's root .gitignore still speaks.
  auto ours = walked_files(f.tree.path("sub"), git_options(f));
  // Git, run in sub, also prints paths relative to that directory, so the lists compare without
  // any trimming.
  EXPECT_EQ(sorted(ours), git_untracked(f, f.tree.path("sub")));
}

}  // namespace
}  // namespace zov::walk
