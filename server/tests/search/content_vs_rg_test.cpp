// The content search against ripgrep on the same tree: the same (path, line, column, match) set,
// searched whole, as pages on 1 to 64 threads, and across lines.

#include <gtest/gtest.h>

#include <algorithm>

#include "content_fixture.hpp"

namespace zov::server::search {
namespace {

using testing::ContentTree;
using testing::Hit;

struct Case {
  const char* name;
  std::string query;
  bool regex, case_sensitive, whole_words, ignore_files;
  std::vector<std::string> include, exclude;
  std::vector<std::string> rg_flags;
  std::vector<std::string> rg_only_paths = {};  // where the two differ by design
};

std::vector<Case> cases() {
  return {
      {"literal, any case", "foo", false, false, false, true, {}, {}, {"-F", "-i", "foo"}},
      {"literal, exact case", "foo", false, true, false, true, {}, {}, {"-F", "-s", "foo"}},
      {"literal with punctuation", "(foo)", false, true, false, true, {}, {}, {"-F", "-s", "(foo)"}},
      {"regex", "fo+\\w", true, false, false, true, {}, {}, {"-i", "fo+\\w"}},
      {"whole words", "foo", false, false, true, true, {}, {}, {"-F", "-w", "-i", "foo"}},
      {"regex whole words", "fo+", true, true, true, true, {}, {}, {"-w", "-s", "fo+"}},
      {"anchors at line ends", "^foo|bar$", true, true, false, true, {}, {}, {"-s", "^foo|bar$"}},
      {"unicode case folding", "école", false, false, false, true, {}, {}, {"-F", "-i", "école"}},
      // ripgrep lets a -g glob override ignore files and hidden names; the search filters what the
      // walker shows. The globs here name no ignored or hidden file.
      {"globs", "foo", false, false, false, true, {"*.rs", "m*"}, {"*.tmp"}, {"-F", "-i", "-g", "*.rs", "-g", "m*", "-g", "!*.tmp", "foo"}},
      {"no ignore files", "foo", false, false, false, false, {}, {}, {"-F", "-i", "--no-ignore", "foo"}},
      // Matched over a file's bytes, a UTF-16 file is binary (NUL bytes); ripgrep decodes it.
      {"across lines, literal", "foo\nbar", false, false, false, true, {}, {}, {"-U", "-i", "foo\\r?\\nbar"}, {"bom16.txt"}},
      {"across lines, regex", "o\\w*\nb", true, true, false, true, {}, {}, {"-U", "-s", "o\\w*\\r?\\nb"}, {"bom16.txt"}},
  };
}

// What one side has and the other lacks, for readable failures.
std::string difference(const std::set<Hit>& ours, const std::set<Hit>& theirs) {
  std::string out;
  auto show = [&](const char* side, const std::set<Hit>& a, const std::set<Hit>& b) {
    for (const auto& hit : a) {
      if (b.contains(hit)) continue;
      const auto& [path, line, column, text] = hit;
      out += std::string(side) + " " + path + ":" + std::to_string(line) + ":" + std::to_string(column) + " " + text + "\n";
    }
  };
  show("only ours", ours, theirs);
  show("only rg", theirs, ours);
  return out;
}

records::SearchContentRequest request_for(const ContentTree& f, const Case& c) {
  auto request = testing::content_request(f.tree.root(), c.query);
  request.is_regex = c.regex;
  request.is_case_sensitive = c.case_sensitive;
  request.is_whole_words = c.whole_words;
  request.use_ignore_files = c.ignore_files;
  request.include_patterns = c.include;
  request.exclude_patterns = c.exclude;
  return request;
}

TEST(ContentSearchVsRipgrep, SameHitsSequentiallyAndAsPagesOnAnyNumberOfThreads) {
  ContentTree f;
  for (const auto& c : cases()) {
    auto expected = testing::rg_hits(f, c.rg_flags);
    std::erase_if(expected, [&](const Hit& hit) { return std::ranges::count(c.rg_only_paths, std::get<0>(hit)) > 0; });
    ASSERT_FALSE(expected.empty()) << c.name;
    const auto request = request_for(f, c);
    const auto whole = search_content(request, {});
    ASSERT_TRUE(whole) << c.name << ": " << whole.error().message;
    EXPECT_EQ(testing::hits_of(*whole), expected) << c.name << "\n" << difference(testing::hits_of(*whole), expected);
    EXPECT_EQ(whole->file_count, whole->total_file_count.value_or(0)) << c.name;
    for (const std::uint64_t threads : {1u, 2u, 8u, 64u}) {
      auto paged = request;
      paged.search_threads = threads;
      testing::PageCollector pages;
      const auto result = search_content(paged, pages.control());
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(pages.hits(), expected) << c.name << " on " << threads << " threads\n" << difference(pages.hits(), expected);
      EXPECT_TRUE(result->files.empty());
      EXPECT_EQ(result->total_match_count, whole->total_match_count) << c.name;
      EXPECT_EQ(result->files_scanned, whole->files_scanned) << c.name;
    }
  }
}

}  // namespace
}  // namespace zov::server::search
