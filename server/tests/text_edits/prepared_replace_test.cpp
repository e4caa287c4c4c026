/*
 * Checks that byte ranges in a file become edits with the expanded replacement text, and that
 * requests which don't fit the file are refused with the right code. One test takes the whole
 * path, from content search through prepare_replace to apply_disk_text_edits, and compares the
 * resulting bytes with Python's own replacement. A table then tries single requests, and the last
 * test prepares 700 ranges at once. A request succeeds only with the hash of the file on disk, so
 * the text written and the text hashed must be the same.
 */
#include "framework_services/text_edits/prepared_replace.hpp"

#include <gtest/gtest.h>

#include "framework_services/search/content_search.hpp"
#include "framework_services/text_edits/disk_edits.hpp"
#include "process.hpp"
#include "temp_tree.hpp"
#include "zov/core/crypto.hpp"

namespace zov::server::text_edits {
namespace {

using records::PrepareReplaceRequest;

// Turns success into "ok", so a table can hold one expected string for either outcome.
std::string outcome(const TextEditChecked<PreparedReplaceResult>& r) {
  return r ? "ok" : std::string(records::text_edit_code(r.error()));
}

PrepareReplaceRequest request(const std::string& root, std::string path, const std::string& content, std::string query,
                              std::string replacement, std::vector<records::ReplaceRange> ranges) {
  // Sets a literal, case-sensitive search as the base; tests switch on is_regex and is_whole_words
  // afterwards.
  PrepareReplaceRequest r;
  r.dto = "PrepareReplaceRequest";
  r.version = 1;
  r.root = root;
  r.path = std::move(path);
  r.expected_sha256 = sha256_hex(content);
  r.query = std::move(query);
  r.is_case_sensitive = true;
  r.replacement = std::move(replacement);
  r.ranges = std::move(ranges);
  return r;
}

// The file after every match the content search found is replaced through prepareReplace and
// apply, against Python replacing the same way.
TEST(PreparedReplace, EveryEditTargetOfASearchAgainstPython) {
  // Mixes "\n" and "\r\n" on purpose: a "\n" in a query has to match both, which the Python
  // patterns spell as \r?\n.
  const std::string content =
      "foo bar Foo foo.\nfoobar = foo(1) + FOO(22)\r\nnothing\nfoo\r\nbar foo\n  foo  \n";
  struct Case {
    std::string query;
    bool regex, case_sensitive, words;
    std::string replacement;
    std::string python;  // how Python computes the expected text from `text`
  };
  // A literal query inserts "$1" as it stands, while a regex expands it: "foo(1)" with "[$1:$2]"
  // becomes "[oo:1]". In "${1}a$$$&" the parts are group 1, "a", a dollar and the whole match, so
  // "oo" becomes "oa$oo".
  const std::vector<Case> cases = {
      {"foo", false, true, false, "baz", "text.replace('foo', 'baz')"},
      {"foo", false, true, false, "$1", "text.replace('foo', '$1')"},
      {"foo", false, false, true, "W", "re.sub(r'(?<!\\w)foo(?!\\w)', 'W', text, flags=re.I)"},
      {"f(o+)\\((\\d+)\\)", true, false, false, "[$1:$2]", "re.sub(r'f(o+)\\((\\d+)\\)', r'[\\g<1>:\\g<2>]', text, flags=re.I)"},
      {"(o)(o)", true, true, false, "${1}a$$$&", "re.sub(r'(o)(o)', r'\\g<1>a$\\g<0>', text)"},
      {"(?<w>ba)r", true, true, false, "<${w}>", "re.sub(r'(?P<w>ba)r', r'<\\g<w>>', text)"},
      {"foo\nbar", false, true, false, "X", "re.sub(r'foo\\r?\\nbar', 'X', text)"},
      {"o\\s*\nb", true, true, false, "", "re.sub(r'o\\s*\\r?\\nb', '', text)"},
  };
  std::vector<std::string> args;
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    // Applying the edits rewrites the file, so each case starts from a new tree.
    zov::testing::TempTree t;
    t.file("f.txt", content);
    records::SearchContentRequest search;
    search.root = t.root();
    search.query = c.query;
    search.is_regex = c.regex;
    search.is_case_sensitive = c.case_sensitive;
    search.is_whole_words = c.words;
    const auto found = search::search_content(search, {});
    ASSERT_TRUE(found) << c.query;
    std::vector<records::ReplaceRange> ranges;
    std::string hash;
    // The tree holds one file, so its matches are all in entry 0; at() throws if the search found
    // nothing.
    for (const auto& m : found->files.at(0).matches) {
      ASSERT_TRUE(m.edit_target) << c.query;
      ranges.push_back({m.edit_target->start_byte, m.edit_target->end_byte});
      hash = m.edit_target->source_sha256;
    }
    EXPECT_EQ(hash, sha256_hex(content));
    auto r = request(t.root(), "f.txt", content, c.query, c.replacement, ranges);
    r.is_regex = c.regex;
    r.is_case_sensitive = c.case_sensitive;
    r.is_whole_words = c.words;
    const auto prepared = prepare_replace(r);
    ASSERT_TRUE(prepared) << c.query << ": " << outcome(prepared);
    EXPECT_EQ(prepared->edits.size(), ranges.size());
    const auto applied = apply_disk_text_edits({"DiskEditsRequest", 1, t.root(), "f.txt", prepared->source_sha256, prepared->edits});
    ASSERT_TRUE(applied) << c.query;
    ours.push_back(t.read("f.txt"));
    args.push_back(c.python);
  }
  // The text travels as hex both ways, so its line breaks survive the argument list and each
  // result prints as exactly one line. That lets line i be compared with case i.
  std::vector<std::string> py_args{to_hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()})};
  py_args.insert(py_args.end(), args.begin(), args.end());
  const auto lines = zov::testing::run_python(
      "import re, sys\n"
      "text = bytes.fromhex(sys.argv[1]).decode()\n"
      "for expression in sys.argv[2:]: print(eval(expression).encode().hex())\n",
      py_args);
  // If an expression failed in Python there would be fewer lines, and the loop would read past
  // their end.
  ASSERT_EQ(lines.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(to_hex({reinterpret_cast<const std::uint8_t*>(ours[i].data()), ours[i].size()}), lines[i]) << cases[i].query;
  }
}

TEST(PreparedReplace, OwnTable) {
  zov::testing::TempTree t;
  // The ranges below are byte offsets into this text: "ab" at 0, 2 and 11, "x" at 8 and the
  // carriage return at 9. In bom.txt the mark takes 3 bytes, so its first "ab" is 3 to 5 and
  // "ab\nab" is 3 to 8.
  const std::string text = "abab a$ x\r\nab\n";
  t.file("f.txt", text);
  t.file("bom.txt", "\xEF\xBB\xBF" "ab\nab\n");
  struct Case {
    const char* name;
    PrepareReplaceRequest request;
    std::string expected;
    // Left empty, the replacements are not compared and only the outcome counts.
    std::vector<std::string> replacements = {};
  };
  auto r = [&](std::string query, std::string replacement, std::vector<records::ReplaceRange> ranges, bool regex = false) {
    auto req = request(t.root(), "f.txt", text, std::move(query), std::move(replacement), std::move(ranges));
    req.is_regex = regex;
    return req;
  };
  // Takes the request by value, so the change is made to a copy that is then returned into the
  // table.
  auto with = [](PrepareReplaceRequest req, auto change) {
    change(req);
    return req;
  };
  std::vector<records::ReplaceRange> many(700, {0, 2});
  // Alternates 0 to 2 and 2 to 4. Each range is a real match and the count is allowed, so the
  // repeats are the only reason for refusal.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = {i % 2 ? 2u : 0u, i % 2 ? 4u : 2u};
  // Without braces the longest name is taken, so "$1a" asks for a group that doesn't exist and
  // gives nothing. The 701 equal ranges report the limit and not the repeats, so the count is
  // judged first.
  const std::vector<Case> cases = {
      {"adjacent matches", r("ab", "X", {{0, 2}, {2, 4}}), "ok", {"X", "X"}},
      {"overlapping ranges", r("aba", "X", {{0, 3}, {2, 5}}), "textEdit.expectedTextMismatch"},
      {"a range that is no match", r("ab", "X", {{1, 3}}), "textEdit.expectedTextMismatch"},
      {"a range given twice", r("ab", "X", {{0, 2}, {0, 2}}), "textEdit.invalidContract"},
      {"a range reversed", r("ab", "X", {{2, 0}}), "textEdit.invalidContract"},
      {"a range beyond the text", r("ab", "X", {{0, 99}}), "textEdit.invalidContract"},
      {"literal dollar", r("ab", "$1", {{0, 2}}), "ok", {"$1"}},
      {"a group named 1a", r("(a)b", "$1a", {{0, 2}}, true), "ok", {""}},
      {"a dollar before a space", r("(a)b", "$ $1", {{0, 2}}, true), "ok", {"$ a"}},
      {"no closing brace", r("(a)b", "${1", {{0, 2}}, true), "ok", {"${1"}},
      {"trailing dollar", r("(a)b", "x$", {{0, 2}}, true), "ok", {"x$"}},
      {"$+1 is no group", r("(a)b", "$+1", {{0, 2}}, true), "ok", {"$+1"}},
      {"${+1} names group 1", r("(a)b", "${+1}", {{0, 2}}, true), "ok", {"a"}},
      {"deletion", r("ab", "", {{0, 2}}), "ok", {""}},
      {"stale file", with(r("ab", "X", {{0, 2}}), [](auto& q) { q.expected_sha256 = sha256_hex("other"); }),
       "textEdit.staleContent"},
      {"hash in capitals does not match", with(r("ab", "X", {{0, 2}}), [](auto& q) {
         for (auto& c : q.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }),
       "textEdit.staleContent"},
      {"700 ranges repeating pairs", r("ab", "X", many), "textEdit.invalidContract"},
      {"701 ranges", r("ab", "X", std::vector<records::ReplaceRange>(701, {0, 2})), "textEdit.limitExceeded"},
      {"no ranges", r("ab", "X", {}), "textEdit.limitExceeded"},
      {"empty query", r("", "X", {{0, 0}}), "textEdit.invalidContract"},
      {"bad regex", r("(", "X", {{0, 2}}, true), "textEdit.invalidContract"},
      {"a line's carriage return is never matched", r("x\\s", "X", {{8, 10}}, true), "textEdit.expectedTextMismatch"},
      {"bom with a one-line query", with(r("ab", "X", {{3, 5}}), [&](auto& q) {
         q.path = "bom.txt";
         // The helper hashed the text of f.txt, so switching the path needs the new file's hash,
         // or the case would end as stale content.
         q.expected_sha256 = sha256_hex(t.read("bom.txt"));
       }),
       "textEdit.unsupportedEncoding"},
      {"bom with a query across lines", with(r("ab\nab", "X", {{3, 8}}), [&](auto& q) {
         q.path = "bom.txt";
         q.expected_sha256 = sha256_hex(t.read("bom.txt"));
       }),
       "ok", {"X"}},
      {"dto", with(r("ab", "X", {{0, 2}}), [](auto& q) { q.dto = "x"; }), "textEdit.invalidContract"},
      {"path outside", with(r("ab", "X", {{0, 2}}), [](auto& q) { q.path = "../f.txt"; }), "textEdit.invalidPath"},
  };
  for (const auto& c : cases) {
    const auto result = prepare_replace(c.request);
    EXPECT_EQ(outcome(result), c.expected) << c.name;
    // Refused requests have no edits to look at.
    if (!result || c.replacements.empty()) continue;
    std::vector<std::string> replacements;
    for (const auto& e : result->edits) replacements.push_back(e.replacement);
    EXPECT_EQ(replacements, c.replacements) << c.name;
  }
}

TEST(PreparedReplace, ValidRangesOfSevenHundred) {
  zov::testing::TempTree t;
  std::string text;
  for (int i = 0; i < 700; ++i) text += "ab";
  t.file("f.txt", text);
  std::vector<records::ReplaceRange> ranges;
  // Range i covers bytes 2i to 2i+2, so the last one, for 699, ends at 1400, exactly the length of
  // the text.
  for (std::uint64_t i = 0; i < 700; ++i) ranges.push_back({2 * i, 2 * i + 2});
  const auto result = prepare_replace(request(t.root(), "f.txt", text, "ab", "c", ranges));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->edits.size(), 700u);
  // The ten characters reach just into the value of "dto", which shows that it is the first key of
  // the reply.
  EXPECT_EQ(to_compact(*result->to_reply()).substr(0, 10), "{\"dto\":\"Pr");
}

}  // namespace
}  // namespace zov::server::text_edits
