/*
 * Builds a small git tree on disk, runs search_files over it and checks which entries come back,
 * how they are described, and when the search stops early or fails. A fixture makes the tree anew
 * for each test, and a helper fills in a request with only root and query, which a test then
 * narrows with patterns, flags or a limit. Results pass through a sorting helper where the whole
 * set of paths matters, so the order in which the walk finds entries is not tested there.
 */
#include "framework_services/search/file_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "temp_tree.hpp"

namespace zov::server::search {
namespace {

records::SearchFilesRequest request(const std::string& root, std::string query) {
  records::SearchFilesRequest r;
  r.root = root;
  r.query = std::move(query);
  return r;
}

std::vector<std::string> relative_paths(const SearchFilesResult& result) {
  std::vector<std::string> out;
  for (const auto& item : result.items) out.push_back(item.relative_path);
  std::ranges::sort(out);
  return out;
}

// GoogleTest constructs this anew for each TEST_F, so a test may change its request freely without
// touching another's tree.
class FileSearch : public ::testing::Test {
 protected:
  FileSearch() {
    zov::testing::git(home_.root(), tree_.root(), {"init", "-q"});
    tree_.file(".gitignore", "ignored.txt\n");
    // Names are picked to collide: "Readme" is a directory beside the file readme.md, and the two
    // accented names differ only in the case of É, which takes a case-sensitive file system. The
    // name holding a backslash is a single file in the root, reported as "back/slash".
    for (const char* f : {"readme.md", "Readme/x", "tools/run.py", "src/a.py", "node_modules/m/index.js", "ignored.txt",
                          ".hidden/h.txt", "Écrit.txt", "écrit.txt", "back\\slash"}) {
      tree_.file(f, "x");
    }
    tree_.link("link_dir", "src");
  }
  zov::testing::TempTree home_, tree_;
};

TEST_F(FileSearch, QueryAndFilters) {
  struct Case {
    std::string query;
    std::vector<std::string> include, exclude;
    bool hidden = false, ignore = true;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"README", {}, {}, false, true, {"Readme", "readme.md"}},
      {"écrit", {}, {}, false, true, {"écrit.txt"}},  // only ASCII letters fold
      {"s/a", {}, {}, false, true, {}},               // names hold no "/"
      {"", {"*.py"}, {}, false, true, {"src/a.py", "tools/run.py"}},
      {"", {"src"}, {}, false, true, {"src"}},  // an include naming a directory lets only it through
      {"", {}, {"node_modules"}, false, true,
       {"Readme", "Readme/x", "back/slash", "link_dir", "node_modules/m", "node_modules/m/index.js", "readme.md",
        "src", "src/a.py", "tools", "tools/run.py", "Écrit.txt", "écrit.txt"}},
      {"", {}, {"node_modules/**", "node_modules"}, false, true,
       {"Readme", "Readme/x", "back/slash", "link_dir", "readme.md", "src", "src/a.py", "tools", "tools/run.py",
        "Écrit.txt", "écrit.txt"}},
      {"hidden", {}, {}, true, true, {".hidden"}},
      {"hidden", {}, {}, false, true, {}},
      {"ignored", {}, {}, false, false, {"ignored.txt"}},
      {"ignored", {}, {}, false, true, {}},
  };
  for (const auto& c : cases) {
    auto r = request(tree_.root(), c.query);
    r.include_patterns = c.include;
    r.exclude_patterns = c.exclude;
    r.include_hidden = c.hidden;
    r.use_ignore_files = c.ignore;
    auto result = search_files(r, {});
    ASSERT_TRUE(result) << c.query;
    auto expected = c.expected;
    // Both sides are sorted bytewise, so the table can list paths in any order.
    std::ranges::sort(expected);
    EXPECT_EQ(relative_paths(*result), expected) << "query " << c.query;
  }
}

TEST_F(FileSearch, KindsNamesAndTheResult) {
  // The spaces around the query play no part in matching, or link_dir would not be found.
  auto result = search_files(request(tree_.root(), " link "), {});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->items.size(), 1u);
  EXPECT_EQ(result->items[0].kind, SearchFileKind::file);  // a link to a directory is not a directory
  EXPECT_EQ(result->items[0].path, tree_.path("link_dir"));
  EXPECT_EQ(result->items[0].name, "link_dir");
  EXPECT_EQ(result->query, " link ");  // kept as given
  EXPECT_EQ(result->root, tree_.root());
  result = search_files(request(tree_.root(), "Readme"), {});
  for (const auto& item : result->items) {
    EXPECT_EQ(item.kind, item.name == "Readme" ? SearchFileKind::dir : SearchFileKind::file);
  }
}

TEST_F(FileSearch, Limits) {
  auto r = request(tree_.root(), "");
  r.max_results = 0;
  auto result = search_files(r, {});
  EXPECT_TRUE(result->items.empty());
  EXPECT_TRUE(result->truncated);
  // With a limit of 0 the result counts as truncated even when the tree has nothing to find.
  zov::testing::TempTree empty;
  r.root = empty.root();
  EXPECT_TRUE(search_files(r, {})->truncated);
  // Exactly as many matches as the limit: not truncated; one more: truncated.
  zov::testing::TempTree three;
  for (const char* f : {"m1", "m2", "m3"}) three.file(f, "");
  r.root = three.root();
  r.query = "m";
  r.max_results = 3;
  EXPECT_FALSE(search_files(r, {})->truncated);
  r.max_results = 2;
  result = search_files(r, {});
  EXPECT_TRUE(result->truncated);
  EXPECT_EQ(result->items.size(), 2u);
  r.max_results = 20000;  // lowered to 10000
  EXPECT_EQ(r.max_results_or_default(), 10000u);
}

TEST_F(FileSearch, CancellationAndProgress) {
  auto cancelled = std::make_shared<std::atomic<bool>>(true);
  SearchControl control;
  control.cancelled = cancelled;
  int calls = 0;
  // Would let 99 calls pass, so the cancellation below can come only from the flag.
  control.progress = [&](const SearchProgressCounts&) { return ++calls < 100; };
  EXPECT_EQ(search_files(request(tree_.root(), ""), control).error(), SearchError::cancelled());
  EXPECT_EQ(calls, 0);  // before any entry
  cancelled->store(false);
  std::vector<SearchProgressCounts> seen;
  control.progress = [&](const SearchProgressCounts& counts) {
    seen.push_back(counts);
    // Returning false on the third call stops the search, with the same error as the flag gives.
    return seen.size() < 3;
  };
  EXPECT_EQ(search_files(request(tree_.root(), ""), control).error(), SearchError::cancelled());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].files_matched, 3u);
  EXPECT_EQ(seen[2].matches_found, 3u);
  // Only a lower bound, since entries that do not match may be scanned as well.
  EXPECT_GE(seen[2].files_scanned, 3u);
}

TEST_F(FileSearch, RootAndPatternErrors) {
  EXPECT_EQ(search_files(request("  ", "x"), {}).error(), SearchError::missing_root());
  auto r = request(tree_.root(), "x");
  r.include_patterns = {"[a"};
  // Both patterns are malformed, and the error names the include one.
  r.exclude_patterns = {"{b"};
  EXPECT_EQ(search_files(r, {}).error().message, "error parsing glob '[a': unclosed character class; missing ']'");
}

}  // namespace
}  // namespace zov::server::search
