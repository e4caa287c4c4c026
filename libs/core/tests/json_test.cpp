/*
 * Checks the compact and indented JSON writers: key order, indentation, escaping, and strings that
 * are not valid UTF-8.
 */
#include "zov/core/json.hpp"

#include <gtest/gtest.h>

#include "zov/core/utf8.hpp"

namespace zov {
namespace {

TEST(JsonDump, CompactSortsOrKeepsKeyOrder) {
  // Json sorts its keys at every level, while OrderedJson keeps the order of insertion.
  const Json sorted = {{"b", 1}, {"a", {true, nullptr, "x"}}, {"c", {{"z", 1.5}, {"y", -2}}}};
  EXPECT_EQ(to_compact(sorted), R"({"a":[true,null,"x"],"b":1,"c":{"y":-2,"z":1.5}})");
  OrderedJson ordered;
  ordered["b"] = 1;
  ordered["a"] = "x";
  EXPECT_EQ(to_compact(ordered), R"({"b":1,"a":"x"})");
}

TEST(JsonDump, PrettyIndentsByTwo) {
  const Json value = {{"name", "x"}, {"list", {1, 2}}, {"empty", Json::object()}};
  EXPECT_EQ(to_pretty(value), "{\n  \"empty\": {},\n  \"list\": [\n    1,\n    2\n  ],\n  \"name\": \"x\"\n}");
}

TEST(JsonDump, EscapesButKeepsUnicode) {
  // Control characters are escaped but é stays as its two UTF-8 bytes, given in an ordinary
  // literal because a raw one would not process \x.
  EXPECT_EQ(to_compact(Json("quote\" back\\ nl\n tab\t ctl\x01 caf\xC3\xA9")),
            R"("quote\" back\\ nl\n tab\t ctl\u0001 caf)"
            "\xC3\xA9\"");
}

TEST(JsonDump, InvalidUtf8BecomesReplacementCharacters) {
  // Strings and keys from outside (paths, environment, process output) may hold any bytes.
  const std::string inputs[] = {"\xFF", "a\xC3", "\xE2\x82z", "\xED\xA0\x80", "\xF0\x9F\x98\x80\x80", "\xC0\xAF ok"};
  for (const auto& bad : inputs) {
    // The writers must match what utf8_lossy makes of the same bytes, as a value, inside an array
    // and as a key.
    const std::string expected = Json(utf8_lossy(bad)).dump();
    EXPECT_EQ(to_compact(Json(bad)), expected);
    EXPECT_EQ(to_compact(OrderedJson(bad)), expected);
    EXPECT_EQ(to_pretty(Json::array({bad})), "[\n  " + expected + "\n]");
    EXPECT_EQ(to_compact(Json{{bad, 1}}), "{" + expected + ":1}");
  }
}

}  // namespace
}  // namespace zov
