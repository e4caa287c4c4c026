#include "zov/core/text.hpp"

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

}  // namespace
}  // namespace zov
