// The content search's own rules: matches of a line, snippets, edit targets, limits and truncation
// reasons, callbacks and cancellation, in the sequential, parallel and multi-line forms.

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "content_fixture.hpp"
#include "zov/core/crypto.hpp"
#include "zov/walk/walker.hpp"

namespace zov::server::search {
namespace {

using testing::content_request;
using testing::PageCollector;
using zov::testing::TempTree;

// Searches without any callbacks. A failed search is reported and then stands in as an empty
// result, so the caller's own expectations go on without reading a value that isn't there.
SearchContentResult run(const records::SearchContentRequest& request) {
  auto result = search_content(request, {});
  EXPECT_TRUE(result) << (result ? "" : result.error().message);
  return result ? *result : SearchContentResult{};
}

const SearchContentFile& only_file(const SearchContentResult& result) {
  EXPECT_EQ(result.files.size(), 1u);
  static const SearchContentFile none;
  // The static empty file gives the reference something to point to when the result holds no file,
  // so a wrong count fails the test without reading past the list.
  return result.files.empty() ? none : result.files.front();
}

// Names of the files of `tree` in the order a search walks them.
std::vector<std::string> walk_order(const TempTree& tree) {
  class Order : public walk::WalkVisitor {
   public:
    std::vector<std::string> names;
    walk::WalkState visit(const walk::WalkEntry& e) override {
      // Only files are recorded, but folders also answer `go_on`, so the walk continues through
      // them.
      if (e.type == walk::FileType::file) names.emplace_back(e.name);
      return walk::WalkState::go_on;
    }
  } order;
  walk::walk(tree.root(), walk::WalkOptions{}, order);
  return order.names;
}

TEST(LineMatching, MatchesOfOneLine) {
  TempTree t;
  t.file("f.txt", "a,a,a\r\nx\ry a\n");
  auto r = content_request(t.root(), "a");
  // Copied into `file`, because the result it is taken from ends with this statement.
  const auto file = only_file(run(r));
  ASSERT_EQ(file.matches.size(), 4u);
  std::vector<std::uint64_t> columns;
  for (const auto& m : file.matches) columns.push_back(m.column_number);
  // Columns count from 1 in bytes of their own line: three in "a,a,a", and then 5 in "x\ry a",
  // where the carriage return takes up a column like any other byte.
  EXPECT_EQ(columns, (std::vector<std::uint64_t>{1, 3, 5, 5}));
  EXPECT_EQ(*file.matches[0].line_text, "a,a,a");  // without "\r\n"
  EXPECT_EQ(file.matches[0].line_text, file.matches[2].line_text);  // one line held once
  EXPECT_EQ(*file.matches[3].line_text, "x\ry a");  // a lone carriage return stays
  EXPECT_EQ(file.matches[3].line_number, 2u);
}

TEST(LineMatching, SnippetsAndRanges) {
  TempTree t;
  // In bytes: x at 0, é at 1 and 2, "abc" from 3 to 6. Each match reports two ranges, one within
  // the snippet and one within the line, and only the first moves with the context.
  t.file("f.txt", "x\xC3\xA9" "abc tail\n");
  auto r = content_request(t.root(), "abc");
  r.context_chars = 0;
  auto m = only_file(run(r)).matches.at(0);
  EXPECT_EQ(m.snippet, "abc");
  EXPECT_EQ(m.snippet_ranges, (std::vector<SearchTextRange>{{0, 3}}));
  EXPECT_EQ(m.line_ranges, (std::vector<SearchTextRange>{{3, 6}}));
  r.context_chars = 1;  // the window would start inside é: the whole line instead
  m = only_file(run(r)).matches.at(0);
  EXPECT_EQ(m.snippet, *m.line_text);
  EXPECT_EQ(m.snippet_ranges, (std::vector<SearchTextRange>{{3, 6}}));
  // Two bytes of context start exactly at the é, so the cut is allowed: the snippet begins with
  // its two bytes and the match sits at 2 to 5.
  r.context_chars = 2;
  m = only_file(run(r)).matches.at(0);
  EXPECT_EQ(m.snippet, "\xC3\xA9" "abc t");
  EXPECT_EQ(m.snippet_ranges, (std::vector<SearchTextRange>{{2, 5}}));
  r.context_chars = 1000;  // 500 at most
  EXPECT_EQ(r.context_chars_or_default(), 500u);
}

TEST(LineMatching, LinePreviewsCarryAWindowOfTheLine) {
  TempTree t;
  std::string accents;
  // A thousand é of two bytes each put "needle" at byte 2000 of its line, and every odd offset
  // before it is inside a character. Three bytes of context would start at 1997, so the window
  // starts at 1998.
  for (int i = 0; i < 1000; ++i) accents += "\xC3\xA9";
  t.file("f.txt", "head\n" + accents + "needle" + std::string(1000, 'x') + "\n");
  auto r = content_request(t.root(), "needle");
  r.line_preview = true;
  r.context_chars = 3;  // the window would start inside an é: it starts after it instead
  auto m = only_file(run(r)).matches.at(0);
  EXPECT_FALSE(m.line_text);
  EXPECT_EQ(m.snippet, "\xC3\xA9" "needlexxx");
  EXPECT_EQ(m.snippet_ranges, (std::vector<SearchTextRange>{{2, 8}}));
  EXPECT_EQ(m.line_ranges, (std::vector<SearchTextRange>{{2000, 2006}}));
  EXPECT_EQ(m.line_number, 2u);
  EXPECT_EQ(m.column_number, 2001u);
  ASSERT_TRUE(m.edit_target);
  // The edit target counts from the start of the file, not of the line: the 5 bytes of "head\n"
  // come before the 2000.
  EXPECT_EQ(m.edit_target->start_byte, 2005u);
  // A long match shows its first kPreviewMatchBytes; its edit target and ranges stay whole.
  r = content_request(t.root(), "x+");
  r.is_regex = true;
  r.line_preview = true;
  // The match runs from 2006 to 3006. The snippet treats its shown part as if the match ended
  // there, so the two bytes of context after it are more x's of the same match.
  r.context_chars = 2;
  m = only_file(run(r)).matches.at(0);
  EXPECT_EQ(m.match_text, std::string(kPreviewMatchBytes, 'x'));
  EXPECT_EQ(m.snippet, "le" + std::string(kPreviewMatchBytes + 2, 'x'));
  EXPECT_EQ(m.snippet_ranges, (std::vector<SearchTextRange>{{2, 2 + kPreviewMatchBytes}}));
  EXPECT_EQ(m.line_ranges, (std::vector<SearchTextRange>{{2006, 3006}}));
  ASSERT_TRUE(m.edit_target);
  EXPECT_EQ(m.edit_target->end_byte - m.edit_target->start_byte, 1000u);
}

TEST(LineMatching, LinePreviewsKeepEveryMatchOfAMinifiedLine) {
  TempTree t;
  // One line of 2 MiB with a match every 400 bytes, the last at 1,999,600. Carrying the whole line
  // with each match would hit the bound that `TooMuchMatchTextInterruptsAFile` shows; previews let
  // all 5000 through.
  std::string line(2 << 20, 'x');
  for (std::size_t i = 0; i < 5000; ++i) line[i * 400] = '#';
  t.file("minified.js", line + "\n");
  auto r = content_request(t.root(), "#");
  r.line_preview = true;
  PageCollector pages;  // the parallel form, as a job runs it
  const auto result = search_content(r, pages.control());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->truncated_reason, std::nullopt);
  EXPECT_EQ(result->total_match_count, 5000u);
  ASSERT_EQ(pages.pages.size(), 1u);
  const auto& matches = pages.pages[0].files.at(0).matches;
  ASSERT_EQ(matches.size(), 5000u);
  // With `context_chars` unset a snippet takes 75 bytes on each side. The second match is at
  // offset 400, hence column 401.
  EXPECT_EQ(matches[1].snippet, std::string(75, 'x') + "#" + std::string(75, 'x'));
  EXPECT_EQ(matches[1].column_number, 401u);
  auto written = pages.pages[0].to_reply();
  ASSERT_TRUE(written);
  // The reply keeps the `lineText` field for a preview and writes it empty, so the key is present
  // in both modes.
  EXPECT_EQ(written->at("files").at(0).at("matches").at(1).at("lineText"), "");
}

TEST(LineMatching, WordsAndLiterals) {
  TempTree t;
  t.file("f.txt", "cat food\n(cat)\nconcatenate\nabc a.c\n");
  auto r = content_request(t.root(), "cat");
  r.is_whole_words = true;
  std::vector<std::uint64_t> lines;
  for (const auto& m : only_file(run(r)).matches) lines.push_back(m.line_number);
  EXPECT_EQ(lines, (std::vector<std::uint64_t>{1, 2}));
  // The query is plain text unless `is_regex` is set, so the dot matches only a dot: "abc" in
  // column 1 is no hit, "a.c" in column 5 is.
  r = content_request(t.root(), "a.c");
  const auto file = only_file(run(r));
  ASSERT_EQ(file.matches.size(), 1u);
  EXPECT_EQ(file.matches[0].column_number, 5u);
}

TEST(LineMatching, EditTargetsOnlyForSmallCleanFiles) {
  TempTree t;
  // Four bytes less, for the "hit\n" put in front: the file is then exactly as large as an
  // editable file may be and still gets an edit target, while over.txt with one byte more does
  // not.
  std::string exact(kEditableFileBytes - 4, 'x');
  exact = "hit\n" + exact;
  exact.resize(kEditableFileBytes);
  t.file("exact.txt", exact);
  t.file("over.txt", exact + "y");
  t.file("bom.txt", "\xEF\xBB\xBF" "hit first\n");
  t.file("latin.txt", "caf\xE9 hit\n");
  t.file("linked.txt", "hit\n");
  // Two names for one file on disk. Both are searched, but neither is given an edit target.
  std::filesystem::create_hard_link(t.path("linked.txt"), t.path("second_link"));
  t.file("nul.txt", std::string("hit\n\0", 5));
  auto result = run(content_request(t.root(), "hit"));
  std::map<std::string, const SearchContentFile*> files;
  for (const auto& f : result.files) files[f.relative_path] = &f;
  EXPECT_FALSE(files.contains("nul.txt"));  // its only block holds a NUL byte
  ASSERT_TRUE(files.contains("exact.txt"));
  const auto& target = files["exact.txt"]->matches.at(0).edit_target;
  ASSERT_TRUE(target);
  // The hash covers the whole file, not just the matched line, and the offsets are those of the
  // match in that file.
  EXPECT_EQ(target->source_sha256, sha256_hex(exact));
  EXPECT_EQ(target->start_byte, 0u);
  EXPECT_EQ(target->end_byte, 3u);
  // One reason each: too large, a byte-order mark, invalid UTF-8, and more than one hard link for
  // the last two names. The matches are still reported.
  for (const char* name : {"over.txt", "bom.txt", "latin.txt", "linked.txt", "second_link"}) {
    ASSERT_TRUE(files.contains(name)) << name;
    EXPECT_FALSE(files[name]->matches.at(0).edit_target) << name;
  }
  // The byte-order mark is left out of the line's text.
  EXPECT_EQ(*files["bom.txt"]->matches.at(0).line_text, "hit first");
  // The invalid byte is shown as U+FFFD, which takes three bytes. Counted in this text the match
  // would be in column 8; in the raw line it is in column 6.
  EXPECT_EQ(*files["latin.txt"]->matches.at(0).line_text, "caf\xEF\xBF\xBD hit");
  EXPECT_EQ(files["latin.txt"]->matches.at(0).column_number, 6u);  // bytes of the raw line
}

// Calls the file searcher directly, since a walk wouldn't name a file that isn't there. A file
// deleted between the walk and its opening gives the same case, and it must come back as an
// outcome, not as a failed search.
TEST(LineMatching, UnreadableFilesAreSkipped) {
  TempTree t;
  const int dir = ::open(t.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto matcher = build_search_matcher("x", false, false, false);
  OneFileSearcher searcher(**matcher);
  ContentMatchSink sink(std::nullopt, MatchTextRule{});
  EXPECT_EQ(searcher.search(dir, "vanished", sink).kind, FileSearchOutcome::Kind::unreadable);
  t.link("link", "elsewhere");
  EXPECT_EQ(searcher.search(dir, "link", sink).kind, FileSearchOutcome::Kind::unreadable);
  ::close(dir);
}

// Files named in walk order, each with the given number of matching lines.
std::vector<std::string> files_with_matches(const TempTree& t, const std::vector<int>& counts) {
  // Creates the files empty, asks the walk for their order, and only then fills them, so that
  // `counts[i]` belongs to the i-th file visited. The names alone don't tell that order.
  for (std::size_t i = 0; i < counts.size(); ++i) t.file("f" + std::to_string(i), "");
  auto order = walk_order(t);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    std::string text;
    for (int k = 0; k < counts[i]; ++k) text += "hit\n";
    t.file(order[i], text);
  }
  return order;
}

TEST(ContentLimits, TruncationTable) {
  struct Case {
    const char* name;
    std::vector<int> counts;
    // An unset limit and a limit of 0 are different: {} means no limit, 0 allows nothing.
    std::optional<std::uint64_t> max_files, per_file, total;
    std::vector<std::uint64_t> returned;  // per file with matches, in walk order
    std::optional<std::string> reason;
    std::uint64_t scanned;
  };
  // Traced for "total budget splits a file": the first file uses 3 of 5, the second gets the
  // remaining 2, and the third is never opened, so 2 files count as scanned. In the tie, the first
  // file reaches both limits at 5 matches; the per-file limit gives the reason, yet the spent
  // total ends the walk after that file. Reaching a per-file limit exactly counts as a cut, even
  // with no further match in the file.
  const std::vector<Case> cases = {
      {"maxFiles 0", {1, 1}, 0, {}, {}, {}, "maxFiles", 0},
      {"maxFiles 2 of 3", {1, 1, 1}, 2, {}, {}, {1, 1}, "maxFiles", 2},
      {"maxFiles not reached", {1, 0, 1}, 5, {}, {}, {1, 1}, std::nullopt, 3},
      {"maxMatchesTotal 0", {1}, {}, {}, 0, {}, "matchLimit", 0},
      {"maxMatchesPerFile 0", {1, 1}, {}, 0, {}, {}, "maxMatchesPerFile", 1},
      {"per file cut, walk goes on", {3, 1}, {}, 2, {}, {2, 1}, "maxMatchesPerFile", 2},
      {"exactly the per-file limit counts as cut", {2}, {}, 2, {}, {2}, "maxMatchesPerFile", 1},
      {"total budget splits a file", {3, 4, 1}, {}, 4, 5, {3, 2}, "matchLimit", 2},
      {"a tie names the per-file limit", {7, 1}, {}, 5, 5, {5}, "maxMatchesPerFile", 1},
  };
  for (const auto& c : cases) {
    TempTree t;
    files_with_matches(t, c.counts);
    auto r = content_request(t.root(), "hit");
    r.max_files = c.max_files;
    r.max_matches_per_file = c.per_file;
    r.max_matches_total = c.total;
    const auto result = run(r);
    std::vector<std::uint64_t> returned;
    for (const auto& f : result.files) returned.push_back(f.matches.size());
    EXPECT_EQ(returned, c.returned) << c.name;
    EXPECT_EQ(result.truncated_reason, c.reason) << c.name;
    EXPECT_EQ(result.files_scanned, c.scanned) << c.name;
    // Without unreadable files, `complete` and `truncated` are opposites, and both follow from
    // whether there is a reason.
    EXPECT_EQ(result.complete, !c.reason) << c.name;
    EXPECT_EQ(result.truncated, c.reason.has_value()) << c.name;
    EXPECT_EQ(result.match_limit, c.total) << c.name;
    // The global cursor is the number of files returned, as text: "2" for the split budget, "0"
    // when `max_files` is 0. It is absent when nothing was cut.
    EXPECT_EQ(result.next_global_cursor, c.reason ? std::optional(std::to_string(returned.size())) : std::nullopt) << c.name;
    for (const auto& f : result.files) {
      const bool cut = c.per_file && f.matches.size() == *c.per_file && f.file_truncated.value_or(false);
      // A file's own cursor is its match limit as text, and it is set only on a file that was cut
      // by that limit.
      EXPECT_EQ(f.next_match_cursor, cut ? std::optional(std::to_string(*c.per_file)) : std::nullopt) << c.name;
    }
  }
}

TEST(ContentLimits, TotalSplitLeavesTheFileUncut) {
  TempTree t;
  files_with_matches(t, {3, 4});
  auto r = content_request(t.root(), "hit");
  r.max_matches_per_file = 4;
  // The first file takes 3, which leaves 2 for the second, below its own limit of 4.
  r.max_matches_total = 5;
  const auto result = run(r);
  ASSERT_EQ(result.files.size(), 2u);
  EXPECT_EQ(result.files[1].file_truncated, false);  // cut by the total, not by its own limit
  EXPECT_EQ(result.files[1].next_match_cursor, std::nullopt);
  // Counts the matches returned, not the 7 that the files contain.
  EXPECT_EQ(result.total_match_count, 5u);
}

TEST(ContentLimits, SizeLimitSkipsAndCounts) {
  TempTree t;
  t.file("small", "hit\n");
  // 104 bytes against a limit of 10. The file isn't searched but still counts as scanned, and
  // skipping it is enough to mark the result as truncated.
  t.file("large", "hit" + std::string(100, 'x') + "\n");
  auto r = content_request(t.root(), "hit");
  r.max_file_size_bytes = 10;
  const auto result = run(r);
  EXPECT_EQ(result.files.size(), 1u);
  EXPECT_EQ(result.files_scanned, 2u);
  EXPECT_EQ(result.truncated_reason, "maxFileSizeBytes");
}

TEST(ContentLimits, TooMuchMatchTextInterruptsAFile) {
  TempTree t;
  std::string line(1 << 20, 'x');
  // Twenty matches in the first 20,000 bytes of a single line of 1 MiB.
  for (int i = 0; i < 20; ++i) line[static_cast<std::size_t>(i) * 1000] = '#';
  t.file("minified.js", line + "\n");
  const auto result = run(content_request(t.root(), "#"));
  ASSERT_EQ(result.files.size(), 1u);
  EXPECT_EQ(result.truncated_reason, "interrupted");
  EXPECT_EQ(result.files[0].matches.size(), 16u);  // each match carries the whole megabyte line
  EXPECT_EQ(result.files[0].file_truncated, false);
}

TEST(ContentLimits, AReplyBeyondItsFrameIsRefusedNotSent) {
  TempTree t;
  // Each file has one match whose line is just over 1 MiB, so 36 of them come to more than the 32
  // MiB a reply may hold.
  for (int i = 0; i < 36; ++i) t.file("f" + std::to_string(i), std::string(1 << 20, 'y') + "#\n");
  const auto result = run(content_request(t.root(), "#"));
  // The search itself succeeds and only sets a flag; the refusal comes when `to_reply` is asked to
  // write the result.
  EXPECT_TRUE(result.exceeds_frame);
  EXPECT_LT(result.files.size(), 36u);  // stopped once past the frame
  const auto written = result.to_reply();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "search result exceeds the 32 MiB reply frame; narrow the search or use a search job");
}

TEST(ContentForms, PagesAndTheChoiceOfForm) {
  TempTree t;
  files_with_matches(t, {1, 2, 1});
  auto r = content_request(t.root(), "hit");
  // Even with a single thread, giving a page callback and no `max_files` selects the parallel
  // form.
  r.search_threads = 1;
  PageCollector parallel;
  auto result = search_content(r, parallel.control());
  ASSERT_TRUE(result);
  EXPECT_EQ(parallel.pages.size(), 3u);
  // The matches have gone out with the pages, so the final result holds no files and its
  // `file_count` is 0. The totals still cover the whole search: 3 files and 1 + 2 + 1 matches.
  EXPECT_TRUE(result->files.empty());
  EXPECT_EQ(result->file_count, 0u);
  EXPECT_EQ(result->total_file_count, 3u);
  EXPECT_EQ(result->match_count, 4u);
  for (const auto& page : parallel.pages) {
    EXPECT_EQ(page.file_count, 1u);
    // A page never claims to be complete, since more may follow; whether anything was cut is known
    // only from the final result.
    EXPECT_EQ(page.complete, false);
    EXPECT_EQ(page.truncated, false);
    EXPECT_EQ(page.match_count, page.files.at(0).matches.size());
  }
  // With maxFiles the search stays sequential and still sends pages.
  r.max_files = 2;
  PageCollector sequential;
  result = search_content(r, sequential.control());
  EXPECT_EQ(sequential.pages.size(), 2u);
  EXPECT_TRUE(result->files.empty());
  EXPECT_EQ(result->truncated_reason, "maxFiles");
  EXPECT_EQ(result->next_global_cursor, "2");
  // The parallel form never has a global cursor, even when truncated.
  r.max_files.reset();
  r.max_matches_total = 1;
  PageCollector cut;
  result = search_content(r, cut.control());
  EXPECT_EQ(result->truncated_reason, "matchLimit");
  EXPECT_EQ(result->next_global_cursor, std::nullopt);
}

// A file the search may not open, and a folder it may not list, are passed over: the search goes on,
// and its result counts and names them, so that it does not read as whole.
TEST(ContentForms, UnreadableFilesAreCountedAndNamedInEveryForm) {
  TempTree t;
  t.file("a.txt", "hit\nsecond\n");
  t.file("locked.txt", "hit\nsecond\n");
  t.file("pkg/closed/inner.txt", "hit\nsecond\n");
  ::chmod(t.path("locked.txt").c_str(), 0);
  ::chmod(t.path("pkg/closed").c_str(), 0);
  struct Form {
    const char* name;
    std::string query;
    bool pages;
  };
  // What selects the form: callbacks make it parallel, and a line break in the query makes it
  // multi-line. Every file holds "hit\nsecond", so both queries would find it.
  for (const Form& form : {Form{"sequential", "hit", false}, Form{"parallel", "hit", true},
                           Form{"multi-line", "hit\nsecond", false}}) {
    SCOPED_TRACE(form.name);
    auto r = content_request(t.root(), form.query);
    PageCollector collector;
    SearchResult<SearchContentResult> result;
    {
      zov::testing::ModesApply modes;
      result = search_content(r, form.pages ? collector.control() : SearchControl{});
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->total_file_count, 1u);
    // The closed folder counts as one entry. The file within it is never seen and so isn't
    // counted.
    EXPECT_EQ(result->unreadable.count, 2u);
    std::vector<std::string> named = result->unreadable.paths;
    // Sorted, because threads may come upon the two in either order.
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<std::string>{"locked.txt", "pkg/closed"}));
    EXPECT_EQ(result->complete, false);
    EXPECT_FALSE(result->truncated);  // nothing was cut by a limit
    const auto written = result->to_reply();
    ASSERT_TRUE(written);
    EXPECT_EQ((*written)["unreadableFileCount"], 2);
    EXPECT_EQ((*written)["unreadablePaths"].size(), 2u);
  }
  ::chmod(t.path("pkg/closed").c_str(), 0755);
  // Only the first few are named; all are counted.
  for (std::size_t i = 0; i < UnreadableFiles::kNamedAtMost + 5; ++i) {
    const std::string name = "many/f" + std::to_string(i);
    t.file(name, "hit\n");
    ::chmod(t.path(name).c_str(), 0);
  }
  zov::testing::ModesApply modes;
  const auto many = run(content_request(t.root(), "hit"));
  // The 5 extra files plus locked.txt make 6. The folder is readable again by now and no longer
  // counts.
  EXPECT_EQ(many.unreadable.count, UnreadableFiles::kNamedAtMost + 6);
  EXPECT_EQ(many.unreadable.paths.size(), UnreadableFiles::kNamedAtMost);
}

TEST(ContentForms, InvalidRegexAndPatternOrderDiffersByForm) {
  TempTree t;
  auto r = content_request(t.root(), "(");
  r.is_regex = true;
  // Both the query and the include pattern are broken, so the error tells which one a form looks
  // at first: the regex when sequential, the pattern when parallel.
  r.include_patterns = {"[a"};
  EXPECT_EQ(search_content(r, {}).error().kind, SearchError::Kind::invalid_regex);
  PageCollector pages;
  EXPECT_EQ(search_content(r, pages.control()).error().kind, SearchError::Kind::invalid_pattern);
  r.include_patterns.clear();
  EXPECT_EQ(search_content(r, {}).error().message, "missing closing parenthesis at offset 1");
  // A lone closing parenthesis. The offset of 1 in the message is its place in the query as typed,
  // not in the wrapped pattern.
  r.query = "a)";
  r.is_whole_words = true;  // the wrapper must not close the query's group
  EXPECT_EQ(search_content(r, {}).error().message, "unmatched closing parenthesis at offset 1");
}

TEST(ContentParallel, TheTotalBudgetIsExactOnManyThreads) {
  TempTree t;
  for (int i = 0; i < 200; ++i) t.file("d" + std::to_string(i % 9) + "/f" + std::to_string(i), "hit\nhit\nhit\n");
  // Repeated because a race between threads may show in some rounds only. There are 600 matches
  // for a budget of 10, and since each file has 3, some file has to be split to reach it exactly.
  for (int round = 0; round < 25; ++round) {
    auto r = content_request(t.root(), "hit");
    r.max_matches_total = 10;
    r.search_threads = 64;
    PageCollector pages;
    const auto result = search_content(r, pages.control());
    ASSERT_TRUE(result);
    // Summed over the pages, which shows that no thread sent matches beyond the budget, not merely
    // that the final count was trimmed.
    std::uint64_t sent = 0;
    for (const auto& page : pages.pages) sent += page.match_count;
    EXPECT_EQ(sent, 10u);
    EXPECT_EQ(result->total_match_count, 10u);
    EXPECT_EQ(result->truncated_reason, "matchLimit");
  }
}

TEST(ContentParallel, ProgressEvery256ScannedFilesWithoutPages) {
  TempTree few, many;
  // Too few files for even one report. Nothing matches in either tree, so no page is sent and the
  // progress calls are the only sign of work.
  for (int i = 0; i < 100; ++i) few.file("f" + std::to_string(i), "none\n");
  for (int i = 0; i < 600; ++i) many.file("d" + std::to_string(i % 7) + "/f" + std::to_string(i), "none\n");
  PageCollector a;
  ASSERT_TRUE(search_content(content_request(few.root(), "hit"), a.control()));
  EXPECT_TRUE(a.progress.empty());
  PageCollector b;
  auto r = content_request(many.root(), "hit");
  r.search_threads = 8;
  ASSERT_TRUE(search_content(r, b.control()));
  // 600 files pass the 256 mark twice, at 256 and 512.
  ASSERT_EQ(b.progress.size(), 2u);
  std::vector<std::uint64_t> scanned{b.progress[0].files_scanned, b.progress[1].files_scanned};
  // The two reports can arrive out of order from different threads. Their counts are lower bounds,
  // as other threads may have scanned more files in the meantime.
  std::ranges::sort(scanned);
  EXPECT_GE(scanned[0], 256u);
  EXPECT_GE(scanned[1], 512u);
}

TEST(ContentControl, CancellationAndCallbacksThatStop) {
  TempTree t;
  for (int i = 0; i < 300; ++i) t.file("d" + std::to_string(i % 5) + "/f" + std::to_string(i), "hit\n");
  for (const bool parallel : {false, true}) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> pages{0};
    SearchControl control;
    control.cancelled = flag;
    control.result_page = [&](SearchContentResult) {
      // The fifth page sets the flag from within the callback, while the search runs. Further
      // pages may still arrive until the threads notice, so the test asks for at least 5 and fewer
      // than all 300. The counter is atomic because several threads may call this.
      if (++pages == 5) flag->store(true);
      return true;
    };
    auto r = content_request(t.root(), "hit");
    // A limit well above the 300 files: it cuts nothing and serves only to keep the search
    // sequential.
    if (!parallel) r.max_files = 1000;
    EXPECT_EQ(search_content(r, control).error(), SearchError::cancelled()) << parallel;
    EXPECT_GE(pages.load(), 5);
    EXPECT_LT(pages.load(), 300);
    // A page callback answering stop.
    control.cancelled.reset();
    control.result_page = [](SearchContentResult) { return false; };
    EXPECT_EQ(search_content(r, control).error(), SearchError::cancelled()) << parallel;
  }
  // Cancelled before the walk: nothing looked at.
  SearchControl control;
  control.cancelled = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(search_content(content_request(t.root(), "hit"), control).error(), SearchError::cancelled());
}

// (line, column, match text) of a result's matches, in file order.
using Found = std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>;

// Leaves out the file's name, so it suits trees with a single file.
Found found_in(const SearchContentResult& result) {
  Found found;
  for (const auto& file : result.files) {
    for (const auto& m : file.matches) found.emplace_back(m.line_number, m.column_number, m.match_text);
  }
  return found;
}

// Cases where looking only at the lines that hold the query's literal part could lose a match:
// case variants outside ASCII, literal parts of regular expressions, whole words, the empty query,
// a literal across lines. Each is searched in memory and streamed (behind enough filler lines).
TEST(ContentPrefilter, ResultsTable) {
  // `expected` holds positions for the text on its own; the streamed runs move only the line
  // numbers.
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    bool regex, case_sensitive, words;
    Found expected;
  };
  const std::string kelvin = "\xE2\x84\xAA";  // K, the Kelvin sign
  const std::string long_s = "\xC5\xBF";      // the long s
  // Ignoring case, K and ſ match "k" and "s" although they share no bytes with them, so a search
  // for the ASCII letters alone would miss these lines. Columns are bytes: ſ takes two, which puts
  // "SUN" in column 6. The empty query matches at every position of a line, including its end:
  // columns 1 and 2 for "a", column 1 for the empty line.
  const std::vector<Case> cases = {
      {"Kelvin sign", kelvin + "elvin x\nKELVIN\nkelvi\nkelvin\n", "kelvin", false, false, false,
       {{1, 1, kelvin + "elvin"}, {2, 1, "KELVIN"}, {4, 1, "kelvin"}}},
      {"long s", long_s + "un SUN\nsu n\n", "sun", false, false, false, {{1, 1, long_s + "un"}, {1, 6, "SUN"}}},
      {"exact case ignores the Kelvin sign", kelvin + "ey\nKey\nkey\n", "Key", false, true, false, {{2, 1, "Key"}}},
      {"accented literal", "\xC3\x89" "COLE\n\xC3\xA9" "cole\necole\n", "\xC3\xA9" "cole", false, false, false,
       {{1, 1, "\xC3\x89" "COLE"}, {2, 1, "\xC3\xA9" "cole"}}},
      {"whole words any case", "int x\nprint\nINT;\nint_\n", "int", false, false, true, {{1, 1, "int"}, {3, 1, "INT"}}},
      {"regex with a literal part", "TypeError x\nerror Error\nRangeError\n", "[A-Z][a-z]+Error", true, true, false,
       {{1, 1, "TypeError"}, {3, 1, "RangeError"}}},
      {"regex, optional letter, any case", "COLOR colour\ncolouur\n", "colou?r", true, false, false,
       {{1, 1, "COLOR"}, {1, 7, "colour"}}},
      {"regex, group before the literal", "getValue setValue putValue\n", "(get|set)Value", true, true, false,
       {{1, 1, "getValue"}, {1, 10, "setValue"}}},
      {"regex, Kelvin sign through \\w", "x" + kelvin + "ey\n", "\\wkey", true, false, false, {{1, 1, "x" + kelvin + "ey"}}},
      {"regex, line end", "print\nprint x\n", "int$", true, true, false, {{1, 3, "int"}}},
      {"empty query", "a\n\nb", "", false, false, false, {{1, 1, ""}, {1, 2, ""}, {2, 1, ""}, {3, 1, ""}, {3, 2, ""}}},
      {"literal across lines", "FOO\r\nBar\nfoo bar\nxfoo\nbarx\n", "foo\nbar", false, false, false,
       {{1, 1, "FOO\r\nBar"}, {4, 2, "foo\nbar"}}},
  };
  // Filler that pushes a file past the in-memory size, so that it is streamed.
  std::string filler;
  std::uint64_t filler_lines = 0;
  // Stops just above the limit, as a file of exactly that size would still be read into memory.
  while (filler.size() <= kEditableFileBytes) {
    filler += std::string(99, 'x') + "\n";
    ++filler_lines;
  }
  for (const auto& c : cases) {
    for (const bool streamed : {false, true}) {
      if (streamed && c.query.empty()) continue;  // every filler line would match
      TempTree t;
      t.file("f.txt", streamed ? filler + c.text : c.text);
      auto r = content_request(t.root(), c.query);
      r.is_regex = c.regex;
      r.is_case_sensitive = c.case_sensitive;
      r.is_whole_words = c.words;
      Found expected = c.expected;
      if (streamed) {
        // The filler is whole lines, so it shifts the line numbers and leaves the columns alone.
        for (auto& hit : expected) std::get<0>(hit) += filler_lines;
      }
      EXPECT_EQ(found_in(run(r)), expected) << c.name << (streamed ? ", streamed" : ", in memory");
    }
  }
}

// A match in the first or last bytes of a file, or across the end of the first block a streamed
// file is read in, whatever its offset.
TEST(ContentPrefilter, MatchesAtBufferAndBlockEdges) {
  // A plain reference search, line by line, to compare the real one with. Columns count from 1 as
  // there.
  auto hits_of_text = [](const std::string& text, const std::string& word) {
    Found found;
    std::uint64_t number = 1;
    // Runs once more when `start` equals the size, for the part after a final line break. `end +
    // 1` then lies past the size and ends the loop.
    for (std::size_t start = 0; start <= text.size(); ++number) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      for (std::size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
        found.emplace_back(number, at + 1, word);
      }
      start = end + 1;
    }
    return found;
  };
  // At 0 the word ends exactly with the block, from 1 to 5 it is split between two blocks, at 6 it
  // starts the second block, and at 12 it lies six bytes into it.
  for (std::size_t shift = 0; shift <= 12; ++shift) {
    // "needle" starts 6 bytes before the first block's end plus `shift`.
    std::string text = "needle first\n";
    const std::size_t at = textsearch::kBlockBytes - 6 + shift;
    while (text.size() + 64 <= at) text += std::string(63, 'x') + "\n";
    // The loop above stops with less than 64 bytes to go; the y's fill exactly that gap, so
    // "needle" starts at `at`.
    text += std::string(at - text.size(), 'y') + "needle z\n";
    while (text.size() <= kEditableFileBytes) text += std::string(31, 'x') + "\n";
    // No line break follows, so the match ends with the last byte of the file.
    text += "last needle";
    for (const bool case_sensitive : {true, false}) {
      TempTree t;
      t.file("f.txt", text);
      // The capitals of the second query don't appear in the file. The expected text stays
      // "needle", since a match reports the file's own spelling.
      auto r = content_request(t.root(), case_sensitive ? "needle" : "NEEDLE");
      r.is_case_sensitive = case_sensitive;
      EXPECT_EQ(found_in(run(r)), hits_of_text(text, "needle")) << "shift " << shift;
    }
  }
}

TEST(ContentMultiline, LinesColumnsAndLimits) {
  TempTree t;
  t.file("f.txt", "one foo\nbar two\r\nfoo\r\nbar\n");
  auto r = content_request(t.root(), "foo\nbar");
  r.context_chars = 0;
  auto file = only_file(run(r));
  ASSERT_EQ(file.matches.size(), 2u);
  // The text covers every line the match touches. The carriage return before the final line break
  // is kept here, unlike in a search of single lines.
  EXPECT_EQ(*file.matches[0].line_text, "one foo\nbar two\r");
  EXPECT_EQ(file.matches[0].line_number, 1u);
  EXPECT_EQ(file.matches[0].column_number, 5u);
  EXPECT_EQ(file.matches[0].line_ranges, (std::vector<SearchTextRange>{{4, 11}}));
  EXPECT_EQ(file.matches[0].snippet, file.matches[0].match_text);
  EXPECT_EQ(file.matches[1].match_text, "foo\r\nbar");  // a typed line break matches "\r\n"
  EXPECT_EQ(*file.matches[1].line_text, "foo\r\nbar");
  ASSERT_TRUE(file.matches[1].edit_target);
  // The first line has 8 bytes with its break and the second 9 with "\r\n", so the second "foo"
  // starts at 17.
  EXPECT_EQ(file.matches[1].edit_target->start_byte, 17u);
  r.line_preview = true;
  r.context_chars = 2;
  const auto previewed = only_file(run(r)).matches.at(0);
  EXPECT_FALSE(previewed.line_text);
  // The match spans 4 to 11. Two bytes on each side give 2 to 13, and the match lies at 2 to 9
  // within that.
  EXPECT_EQ(previewed.snippet, "e foo\nbar t");
  EXPECT_EQ(previewed.snippet_ranges, (std::vector<SearchTextRange>{{2, 9}}));
  r.line_preview = false;
  r.context_chars = 0;
  r.query = "foo\rbar";  // a carriage return is a line break too
  EXPECT_EQ(only_file(run(r)).matches.size(), 2u);
  // Equal to the number of matches, which again counts as a cut.
  r.max_matches_per_file = 2;
  auto result = run(r);
  EXPECT_EQ(result.truncated_reason, "maxMatchesPerFile");
  EXPECT_EQ(result.files.at(0).next_match_cursor, "2");
  r.max_matches_per_file = 0;
  result = run(r);
  EXPECT_TRUE(result.files.empty());
  EXPECT_EQ(result.truncated_reason, "maxMatchesPerFile");
}

TEST(ContentMultiline, FilesWithoutEditTargetsAndSkippedFiles) {
  TempTree t;
  t.file("latin.txt", "caf\xE9\nbar\n");
  // The NUL comes after a match, but this form doesn't search the file at all, so only latin.txt
  // is returned.
  t.file("nul.txt", std::string("caf\xC3\xA9\nbar\0", 10));
  // The match begins with the line break itself, so its text includes the line before "bar".
  auto r = content_request(t.root(), "\nbar");
  const auto result = run(r);
  const auto file = only_file(result);
  EXPECT_EQ(file.relative_path, "latin.txt");
  EXPECT_FALSE(file.matches.at(0).edit_target);
  EXPECT_EQ(*file.matches.at(0).line_text, "caf\xEF\xBF\xBD\nbar");
  // The file with the NUL byte is scanned too, though it gives no matches.
  EXPECT_EQ(result.files_scanned, 2u);
  r.max_file_size_bytes = 3;
  EXPECT_EQ(run(r).truncated_reason, "maxFileSizeBytes");
}

// Beyond what it reads whole, a multi-line search passes a file over as interrupted: only the
// request's own limit is reported as "maxFileSizeBytes".
TEST(ContentMultiline, AFileBeyondTheReadCapIsInterruptedNotTooLarge) {
  TempTree t;
  t.file("small.txt", "foo\nbar\n");
  {
    std::ofstream big(t.path("big.txt"), std::ios::binary);
    // The 8 bytes left free hold "\nfoo\nbar", so a block is exactly 1 MiB and the file 257 MiB.
    // It contains matches, so it is missing from the result only because it was passed over.
    const std::string block = std::string((1 << 20) - 8, 'x') + "\nfoo\nbar";
    for (int i = 0; i < 257; ++i) big << block;
  }
  struct Case {
    std::optional<std::uint64_t> max_file_size_bytes;
    std::string reason;
  };
  // A limit of 1 GiB lies above the file's size and doesn't apply, so the reason stays
  // "interrupted". A limit of 1 MiB does apply and is named instead. In all three cases both files
  // are scanned and the small one is still found.
  for (const auto& c : std::vector<Case>{{std::nullopt, "interrupted"},
                                         {std::uint64_t{1} << 30, "interrupted"},
                                         {std::uint64_t{1} << 20, "maxFileSizeBytes"}}) {
    auto r = content_request(t.root(), "foo\nbar");
    r.max_file_size_bytes = c.max_file_size_bytes;
    const auto result = run(r);
    EXPECT_EQ(result.truncated_reason, c.reason) << c.max_file_size_bytes.value_or(0);
    EXPECT_EQ(result.files_scanned, 2u);
    EXPECT_EQ(only_file(result).relative_path, "small.txt");
  }
}

}  // namespace
}  // namespace zov::server::search
