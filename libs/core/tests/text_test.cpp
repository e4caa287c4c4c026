#include "zov/core/text.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace zov {
namespace {

TEST(Text, TruthyTextTable) {
  struct Row {
    const char* text;
    bool truthy;
  };
  const Row rows[] = {
      {" YES ", true},  {"True", true},   {"1", true},          {"on", true},     {"\u2003on\u00a0", true},
      {"\tTRUE\n", true}, {"y", false},   {"0", false},         {"off", false},   {"no", false},
      {"false", false}, {"enabled", false}, {"", false},        {"   ", false},   {"1 1", false},
      // Only ASCII letters are lowered: full-width letters stay what they are.
      {"\uff39\uff25\uff33", false}, {"\uff54\uff52\uff55\uff45", false}, {"O\uff2e", false},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_truthy_text(row.text), row.truthy) << '"' << row.text << '"';
}

// Header names compare this way: ASCII letters without case, every other byte as it is.
TEST(Text, AsciiIequalsTable) {
  struct Row {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const Row rows[] = {
      {"Content-Length", "content-length", true}, {"HOST", "host", true}, {"", "", true},
      {"Accept-Encoding", "accept-encodinG", true}, {"Host", "Hosts", false}, {"Host", "Hozt", false},
      // Bytes one case bit apart that are not letters.
      {"@", "`", false}, {"[", "{", false}, {"^", "~", false},
      // Letters outside ASCII are not folded.
      {"\u00c9", "\u00e9", false}, {"\u00e9", "\u00e9", true}, {"a\xff", "A\xff", true}, {"a\xdf", "a\xff", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ascii_iequals(row.a, row.b), row.equal) << '"' << row.a << "\" \"" << row.b << '"';
    EXPECT_EQ(ascii_iequals(row.b, row.a), row.equal) << '"' << row.b << "\" \"" << row.a << '"';
  }
}

// Python's str.lower() gives the same text for each.
TEST(Text, UnicodeLowerIsTheFullCaseMapping) {
  const std::pair<const char*, const char*> rows[] = {
      {"ABC.txt", "abc.txt"},  {"\u0130x", "i\u0307x"}, {"\u00df", "\u00df"},      {"\u1e9e", "\u00df"},
      {"\u03a3A", "\u03c3a"}, {"\u00c9cole", "\u00e9cole"}, {"", ""}, {"a\xff" "B", "a\ufffd" "b"},
  };
  for (const auto& [text, lower] : rows) EXPECT_EQ(unicode_lower(text), lower) << text;
}

}  // namespace
}  // namespace zov
