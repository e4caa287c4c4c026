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
      {"", "EOF while parsing a value at line 1 column 0"},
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
      {R"({"name":"a","path":"/a"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"name":"a","name":"b","path":"/a"}])", "duplicate field `name` at line 1 column 19"},
      {R"([{"name":"a"}])", "missing field `path` at line 1 column 13"},
      {R"([["a","/a"]])", "invalid type: sequence, expected struct Bookmark at line 1 column 1"},
      {R"([null])", "invalid type: null, expected struct Bookmark at line 1 column 5"},
      {R"([{"name":"a","path":null}])", "invalid type: null, expected a string at line 1 column 24"},
  };
  for (const auto& row : rows) EXPECT_EQ(read(row.input), row.expected) << row.input;
}

}  // namespace
}  // namespace zov::server::records
