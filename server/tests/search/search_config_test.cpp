/*
 * Checks how raw search settings become usable values: a root string becomes an existing
 * directory, glob lists become matchers, absolute paths become display paths, and thread counts
 * come from the environment or the CPU affinity mask. The tests change process-wide state (HOME,
 * the working directory, environment variables, the affinity mask) and put the working directory
 * and the mask back themselves, so they cannot share a process with tests running in parallel. Bad
 * roots and bad globs come back as SearchError values.
 */
#include "framework_services/search/search_config.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>

#include "../scoped_env.hpp"
#include "temp_tree.hpp"

namespace zov::server::search {
namespace {

namespace fs = std::filesystem;

// Surrounding blanks are trimmed, and a blank or absent root is reported as missing. With HOME
// set, "~" and relative roots both start there, so "proj" and " ~/proj " name the same directory.
TEST(SearchRoot, Resolution) {
  zov::testing::TempTree home;
  home.dir("proj/a/c");
  home.file("file.txt", "x");
  home.link("to_proj", "proj");
  zov::testing::ScopedEnv env({"HOME"}, {{"HOME", home.root()}});
  EXPECT_EQ(resolve_search_root(std::string("  ")).error(), SearchError::missing_root());
  EXPECT_EQ(resolve_search_root(std::nullopt).error(), SearchError::missing_root());
  EXPECT_EQ(*resolve_search_root(std::string("~")), fs::path(home.root()));
  EXPECT_EQ(*resolve_search_root(std::string("proj")), fs::path(home.path("proj")));
  EXPECT_EQ(*resolve_search_root(std::string(" ~/proj ")), fs::path(home.path("proj")));
  // ".." is removed before the file system is asked: b need not exist.
  EXPECT_EQ(*resolve_search_root(home.path("proj/a/b/../c")), fs::path(home.path("proj/a/c")));
  // Symlinks are followed: the result names the target directory, not the link.
  EXPECT_EQ(*resolve_search_root(std::string("to_proj")), fs::path(home.path("proj")));
  EXPECT_EQ(resolve_search_root(std::string("file.txt")).error(),
            SearchError::invalid_root("search root is not a directory: " + home.path("file.txt")));
  EXPECT_EQ(resolve_search_root(std::string("missing")).error(),
            SearchError::invalid_root("No such file or directory (os error 2)"));
  EXPECT_EQ(*resolve_search_root_string(std::string("~")), home.root());
}

TEST(SearchRoot, WithoutHomeRelativeRootsUseTheWorkingDirectory) {
  zov::testing::TempTree tree;
  tree.dir("here");
  zov::testing::ScopedEnv env({"HOME"}, {});
  const auto previous = fs::current_path();
  fs::current_path(tree.root());
  const auto resolved = resolve_search_root(std::string("here"));
  // Restored before the expectation, because the working directory belongs to the whole process
  // and the tree it points into goes away with this test.
  fs::current_path(previous);
  EXPECT_EQ(*resolved, fs::path(tree.path("here")));
}

TEST(SearchGlobs, Matchers) {
  // The outer dereference takes the successful result, the inner value is the matcher itself,
  // which is absent for an empty list. That is why the checks below test both levels.
  EXPECT_FALSE(*build_glob_matcher({}));  // no filtering
  auto one = build_glob_matcher({"*.ts", "  "});
  ASSERT_TRUE(one && *one);
  // The blank entry is dropped, leaving one pattern.
  EXPECT_EQ((*one)->size(), 1u);
  EXPECT_TRUE((*one)->is_match("a.ts"));
  // A pattern without a slash also matches below the top directory.
  EXPECT_TRUE((*one)->is_match("src/a.ts"));
  EXPECT_FALSE((*build_glob_matcher({"*.TS"}))->is_match("a.ts"));
  // Only blanks: a matcher without patterns, which lets nothing through an include.
  auto blank = build_glob_matcher({" "});
  ASSERT_TRUE(blank && *blank);
  EXPECT_FALSE((*blank)->is_match("a"));
  // One malformed pattern fails the whole list, and the message names it.
  auto bad = build_glob_matcher({"ok", "[a"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SearchError::Kind::invalid_pattern);
  EXPECT_EQ(bad.error().message, "error parsing glob '[a': unclosed character class; missing ']'");
}

TEST(SearchPaths, RelativeDisplayPath) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string> expected;
  };
  // The root must match on a component boundary, so /rx is not under /r, and the root itself gives
  // an empty string rather than nullopt. A ".." is refused even where it would stay inside, while
  // "." is dropped. Backslashes become slashes, and the invalid byte FF becomes U+FFFD, whose
  // UTF-8 form is EF BF BD.
  const Case cases[] = {
      {"/r", "/r/src/a.txt", "src/a.txt"},
      {"/r", "/r", ""},
      {"/r/", "/r/a", "a"},
      {"/r", "/r/", ""},
      {"/r", "/rx/a", std::nullopt},
      {"/r", "/other/a", std::nullopt},
      {"/r", "/r/a/../b", std::nullopt},
      {"/r", "/r/./a", "a"},
      {"/r", "/r/back\\slash", "back/slash"},
      {"/r", "/r/bad\xFFname", "bad\xEF\xBF\xBDname"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_search_relative_path(c.root, c.path), c.expected) << c.path;
}

TEST(SearchThreads, EnvironmentTable) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected_default;
    std::optional<std::uint64_t> env_value;
  };
  // Depends on the machine, so it is read once and used as the expectation for values that do not
  // parse.
  const auto calculated = resolve_search_thread_config().calculated_search_threads;
  // "100" shows that the two results differ: the default is clamped to 64 while the environment
  // value is reported as given. Zero, a negative number, a bare sign and a number too large for 64
  // bits count as not set.
  const Case cases[] = {
      {" 8 ", 8, 8},         {"+8", 8, 8},
      {"100", 64, 100},      {"0", calculated, std::nullopt},
      {"-1", calculated, {}}, {"abc", calculated, {}},
      {"", calculated, {}},  {"+", calculated, {}},
      {"99999999999999999999", calculated, {}}, {std::nullopt, calculated, {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> values;
    if (c.value) values["ZOV_TARNIK_SEARCH_THREADS"] = *c.value;
    zov::testing::ScopedEnv env({"ZOV_TARNIK_SEARCH_THREADS"}, values);
    const auto config = resolve_search_thread_config();
    EXPECT_EQ(config.default_search_threads, c.expected_default) << c.value.value_or("(unset)");
    EXPECT_EQ(config.tarnik_env_search_threads, c.env_value) << c.value.value_or("(unset)");
    EXPECT_EQ(config.source, c.env_value ? "tarnikEnv" : "availableParallelismMinusOne");
    EXPECT_EQ(config.min_search_threads, 1u);
    EXPECT_EQ(config.max_search_threads, 64u);
  }
  zov::testing::ScopedEnv env({"ZOV_TARNIK_SEARCH_THREADS"}, {{"ZOV_TARNIK_SEARCH_THREADS", "5"}});
  // Absent and 0 both mean the default, here 5; an explicit 3 is kept and 200 is cut to 64.
  EXPECT_EQ(effective_search_threads(std::nullopt), 5u);
  EXPECT_EQ(effective_search_threads(0), 5u);
  EXPECT_EQ(effective_search_threads(3), 3u);
  EXPECT_EQ(effective_search_threads(200), 64u);
}

TEST(SearchThreads, ParallelismFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  // The CPUs this process may run on, which need not be numbered from 0 or without gaps; the
  // smaller masks are drawn from them.
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) cpus.push_back(cpu);
  }
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
    // A mask cannot ask for more CPUs than were allowed at the start, so small machines skip the
    // larger sizes.
    if (n > cpus.size()) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    const auto config = resolve_search_thread_config();
    EXPECT_EQ(config.available_parallelism, n);
    // One CPU is left out of the count, with a floor of one thread: 1 CPU gives 1, 2 give 1, 8
    // give 7.
    EXPECT_EQ(config.calculated_search_threads, n <= 2 ? 1u : n - 1);
  }
  ::sched_setaffinity(0, sizeof saved, &saved);
}

}  // namespace
}  // namespace zov::server::search
