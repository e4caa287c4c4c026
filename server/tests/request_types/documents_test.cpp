#include "request_types/documents.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

namespace zov::server::records {
namespace {

using namespace testing;

TEST(Documents, NetworkPolicyDocument) {
  const std::vector<Row> rows = {
      {"{}", R"(ok {"allowAll":false,"localAddresses":[],"sourceNetworks":[]})"},
      {"[]", R"(ok {"allowAll":false,"localAddresses":[],"sourceNetworks":[]})"},
      {R"([true,["10.0.0.0/8"]])", R"(ok {"allowAll":true,"localAddresses":[],"sourceNetworks":["10.0.0.0/8"]})"},
      {R"({"allowall":true})",
       "unknown field `allowall`, expected one of `allowAll`, `sourceNetworks`, `localAddresses` at line 1 column 11"},
      {R"({"allowAll":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {R"({"allowAll":null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"sourceNetworks":"10.0.0.0/8"})", "invalid type: string \"10.0.0.0/8\", expected a sequence at line 1 column 30"},
      {R"({"sourceNetworks":null})", "invalid type: null, expected a sequence at line 1 column 22"},
      {R"({"localAddresses":[1]})", "invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"({"allowAll":true,"allowAll":false})", "duplicate field `allowAll` at line 1 column 27"},
      {"5", "invalid type: integer `5`, expected struct NetworkExposurePolicyDocument at line 1 column 1"},
      {"[true,[],[],1]", "trailing characters at line 1 column 13"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 1"},
  };
  for (const auto& row : rows) EXPECT_EQ(from_document<NetworkPolicyDocument>(row.input), row.expected) << row.input;
}

TEST(Documents, BookmarkList) {
  const auto read = [](std::string_view text) {
    auto list = read_bookmark_list(text);
    if (!list) return list.error().text();
    Json shown = Json::array();
    for (const auto& bookmark : *list) shown.push_back(show(bookmark));
    return "ok " + to_compact(shown);
  };
  const std::vector<Row> rows = {
      {"[]", "ok []"},
      {R"([{"name":"a","path":"/a","icon":"x","icon":"y"}])", R"(ok [{"icon":"y","name":"a","path":"/a"}])"},
      {R"({"name":"a","path":"/a"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([{"name":"a","name":"b","path":"/a"}])", "duplicate field `name` at line 1 column 19"},
      {R"([{"name":"a"}])", "missing field `path` at line 1 column 13"},
      {R"([["a","/a"]])", "invalid type: sequence, expected struct Bookmark at line 1 column 1"},
      {R"([null])", "invalid type: null, expected struct Bookmark at line 1 column 5"},
      {R"([{"name":"a","path":null}])", "invalid type: null, expected a string at line 1 column 24"},
  };
  for (const auto& row : rows) EXPECT_EQ(read(row.input), row.expected) << row.input;
}

TEST(Documents, AssetBundleEntries) {
  const auto read = [](std::string_view text) {
    auto entries = kind_from_text<AssetBundleEntryList>(text);
    return entries ? "ok " + to_compact(AssetBundleEntryList::show(*entries)) : entries.error().text();
  };
  const std::vector<Row> rows = {
      {"[]", "ok []"},
      {R"([{"kind":"file","src":"a","dest":"b"},{"dest":"v","kind":"version","other":1}])",
       R"(ok [{"dest":"b","kind":"file","required":true,"src":"a"},{"dest":"v","kind":"version"}])"},
      {R"([{"kind":"template","src":"t","dest":"d","required":false}])",
       R"(ok [{"dest":"d","kind":"template","replacements":{},"required":false,"src":"t"}])"},
      {R"({"kind":"file"})", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([{"kind":"File","src":"a","dest":"b"}])",
       "unknown variant `File`, expected one of `file`, `tree`, `glob`, `template`, `version` at line 1 column 15"},
      {R"([{"kind":5}])", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"([{"src":"a","dest":"b"}])", "missing field `kind` at line 1 column 23"},
      {R"([{"kind":"template","dest":"d"}])", "missing field `src` at line 1 column 31"},
      {R"([{"kind":"glob","src":"a","src":"b","dest":"d"}])", "duplicate field `src` at line 1 column 47"},
      {R"([{"kind":"tree","src":5,"dest":"d"}])", "invalid type: integer `5`, expected a string at line 1 column 35"},
      {R"([5])", "invalid type: integer `5`, expected internally tagged enum AssetBundleEntry at line 1 column 2"},
      {R"([["file","a","b"],["version","v"]])",
       R"(ok [{"dest":"b","kind":"file","required":true,"src":"a"},{"dest":"v","kind":"version"}])"},
      {R"([["template","a","b",{"x":"y"}]])",
       R"(ok [{"dest":"b","kind":"template","replacements":{"x":"y"},"required":true,"src":"a"}])"},
      {R"([["file","a"]])", "invalid length 1, expected struct variant AssetBundleEntry::File with 3 elements at line 1 column 13"},
      {R"([["version"]])", "invalid length 0, expected struct variant AssetBundleEntry::Version with 1 element at line 1 column 12"},
      {R"([[]])", "missing field `kind` at line 1 column 3"},
      {R"([["Tree","a","b"]])",
       "unknown variant `Tree`, expected one of `file`, `tree`, `glob`, `template`, `version` at line 1 column 8"},
  };
  for (const auto& row : rows) EXPECT_EQ(read(row.input), row.expected) << row.input;
}

}  // namespace
}  // namespace zov::server::records
