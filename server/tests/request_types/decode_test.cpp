#include "request_types/decode.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"
#include "zov/core/text.hpp"
#include "request_types/app_records.hpp"

namespace zov::server::records {
namespace {

using namespace testing;

struct Inner {
  std::string b;
  static const Declaration<Inner>& declaration() {
    static const Declaration<Inner> declaration{"Inner", false, {required<String>("b", &Inner::b)}};
    return declaration;
  }
};

struct Outer {
  std::vector<Inner> a;
  std::uint16_t port = 0;
  bool flag = false;
  std::optional<std::uint64_t> size;
  std::optional<std::string> note;
  static const Declaration<Outer>& declaration() {
    static const Declaration<Outer> declaration{"Outer",
                                                true,
                                                {
                                                    defaulted<List<Nested<Inner>>>("a", &Outer::a, {}),
                                                    defaulted<U16>("port", &Outer::port, 0),
                                                    defaulted<LenientBool>("flag", &Outer::flag, false),
                                                    optional<Size>("size", &Outer::size),
                                                    optional<String>("note", &Outer::note).also("remark"),
                                                }};
    return declaration;
  }
};

// A strict record that declares no fields.
struct Empty {
  static const Declaration<Empty>& declaration() {
    static const Declaration<Empty> declaration{"Empty", true, {}};
    return declaration;
  }
};

TEST(RecordDecoding, OpenRequestFromValue) {
  const std::vector<Row> rows = {
      {"null", "invalid type: null, expected struct OpenRequest"},
      {"7", "invalid type: integer `7`, expected struct OpenRequest"},
      {"\"x\"", "invalid type: string \"x\", expected struct OpenRequest"},
      {"true", "invalid type: boolean `true`, expected struct OpenRequest"},
      {"1.5", "invalid type: floating point `1.5`, expected struct OpenRequest"},
      {"[]", "invalid length 0, expected struct OpenRequest with 2 elements"},
      {R"(["files"])", R"(ok {"appId":"files","params":{}})"},
      {R"(["files",{"a":1}])", R"(ok {"appId":"files","params":{"a":1}})"},
      {R"(["files",{},3])", "invalid length 3, expected fewer elements in array"},
      {R"(["files",[]])", "invalid type: sequence, expected a map"},
      {R"({"appId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"params":{}})", "missing field `appId`"},
      {R"({"appId":"x","extra":1})", "unknown field `extra`, expected `appId` or `params`"},
      {R"({"zzz":1,"appId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"appId":"x","params":null})", "invalid type: null, expected a map"},
      {R"({"appId":"x"})", R"(ok {"appId":"x","params":{}})"},
      {"{\"appId\":\"x\",\"a\\nb\":1}", "unknown field `a\nb`, expected `appId` or `params`"},
  };
  for (const auto& row : rows) EXPECT_EQ(from_value_text<OpenRequest>(row.input), row.expected) << row.input;
}

TEST(RecordDecoding, IntentRequestFromValue) {
  const std::vector<Row> rows = {
      {R"({"targetApp":"a","intent":"i","context":{},"bogus":1})",
       "unknown field `bogus`, expected one of `targetApp`, `intent`, `context`, `payload`"},
      {R"({"targetApp":"a","intent":"i"})", "missing field `context`"},
      {R"({"targetApp":"a","intent":"i","context":null})",
       R"(ok {"context":null,"intent":"i","payload":null,"targetApp":"a"})"},
      {R"(["a","i"])", "invalid length 2, expected struct IntentRequest with 4 elements"},
      {R"(["a","i",[1],2])", R"(ok {"context":[1],"intent":"i","payload":2,"targetApp":"a"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(from_value_text<IntentRequest>(row.input), row.expected) << row.input;
}

TEST(RecordDecoding, KindsFromValue) {
  const std::vector<Row> rows = {
      {R"({"port":65535})", R"(ok {"a":[],"flag":false,"note":null,"port":65535,"size":null})"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port":3.0})", "invalid type: floating point `3.0`, expected u16"},
      {R"({"port":true})", "invalid type: boolean `true`, expected u16"},
      {R"({"port":"5"})", "invalid type: string \"5\", expected u16"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"size":18446744073709551615})", R"(ok {"a":[],"flag":false,"note":null,"port":0,"size":18446744073709551615})"},
      {R"({"size":null})", R"(ok {"a":[],"flag":false,"note":null,"port":0,"size":null})"},
      {R"({"size":1e3})", "invalid type: floating point `1000.0`, expected usize"},
      {R"({"a":null})", "invalid type: null, expected a sequence"},
      {R"({"a":[{"b":"x"},{"b":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"a":[{"b":"x"},[]]})", "invalid length 0, expected struct Inner with 1 element"},
      {R"({"a":[{"b":"x","c":1}]})", R"(ok {"a":[{"b":"x"}],"flag":false,"note":null,"port":0,"size":null})"},
      {R"({"note":"n","remark":"r"})", "duplicate field `note`"},
      {R"({"remark":"r"})", R"(ok {"a":[],"flag":false,"note":"r","port":0,"size":null})"},
      {R"([[],1,true,null])", "invalid length 4, expected struct Outer with 5 elements"},
      {R"([[],1,true,null,null])", R"(ok {"a":[],"flag":true,"note":null,"port":1,"size":null})"},
      {R"([])", "invalid length 3, expected struct Outer with 5 elements"},
  };
  for (const auto& row : rows) EXPECT_EQ(from_value_text<Outer>(row.input), row.expected) << row.input;
}

TEST(RecordDecoding, UnknownNamesWithoutDeclaredNames) {
  const std::vector<Row> rows = {
      {"{}", "ok {}"},
      {"[]", "ok {}"},
      {R"({"x":1})", "unknown field `x`, there are no fields"},
      {"[1]", "invalid length 1, expected fewer elements in array"},
  };
  for (const auto& row : rows) EXPECT_EQ(from_value_text<Empty>(row.input), row.expected) << row.input;
  EXPECT_EQ(from_document<Empty>(R"({"x":1})"), "unknown field `x`, there are no fields at line 1 column 4");
  EXPECT_EQ(detail::unknown_name("variant", "v", {}), "unknown variant `v`, there are no variants");
  EXPECT_EQ(detail::unknown_name("variant", "v", {"a"}), "unknown variant `v`, expected `a`");
}

TEST(RecordDecoding, LenientBoolean) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"\" Yes \"", "true"}, {"\"TRUE\"", "true"}, {"\"on\"", "true"},  {"\"1\"", "true"},
      {"\"y\"", "false"},   {"\"2\"", "false"},   {"\"no\"", "false"}, {"\"\"", "false"},
      {"\"\\u2003on\\u00a0\"", "true"}, {"2", "true"}, {"-1", "true"}, {"0", "false"},
      {"1.0", "false"},     {"9223372036854775807", "true"}, {"9223372036854775808", "false"},
      {"null", "false"},    {"true", "true"},     {"false", "false"},
      {"[]", "invalid boolean value: []"},        {"[1,2]", "invalid boolean value: [1,2]"},
      {R"({"b":1,"a":[true]})", R"(invalid boolean value: {"a":[true],"b":1})"},
  };
  for (const auto& [input, expected] : rows) {
    auto record = from_value<Outer>(json(R"({"flag":)" + input + "}"));
    EXPECT_EQ(record ? (record->flag ? "true" : "false") : record.error().message, expected) << input;
  }
  EXPECT_TRUE(parse_truthy_text(" TRUE "));
  EXPECT_FALSE(parse_truthy_text("off"));
}

TEST(RecordDecoding, JsonTextCarrier) {
  const std::vector<Row> rows = {
      {R"({"appId":"x"} {})", "trailing characters at line 1 column 15"},
      {R"({"appId":"x","appId":"y"})", "duplicate field `appId` at line 1 column 20"},
      {R"({"appId":"x", "appId" : "y"})", "duplicate field `appId` at line 1 column 22"},
      {R"({"extra":1,"appId":5})", "unknown field `extra`, expected `appId` or `params` at line 1 column 8"},
      {R"({"appId":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"appId":[5]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"params":{}})", "missing field `appId` at line 1 column 13"},
      {R"(["x",{},1])", "trailing characters at line 1 column 9"},
      {R"(["x",{},])", "trailing comma at line 1 column 9"},
      {R"([])", "invalid length 0, expected struct OpenRequest with 2 elements at line 1 column 2"},
      {R"( "x" )", "invalid type: string \"x\", expected struct OpenRequest at line 1 column 4"},
      {R"({"appId":"x","params":{"a":1,"a":2}})", R"(ok {"appId":"x","params":{"a":2}})"},
      {"{\n  \"appId\": tru\n}", "expected ident at line 3 column 1"},
      {R"({"appId":"x")", "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& row : rows) EXPECT_EQ(from_document<OpenRequest>(row.input), row.expected) << row.input;
}

TEST(RecordDecoding, JsonTextNestsAtMost127Deep) {
  const auto nested = [](std::size_t depth) {
    return R"({"appId":"x","params":{"p":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
  };
  EXPECT_TRUE(from_text<OpenRequest>(nested(127)));
  EXPECT_EQ(from_document<OpenRequest>(nested(128)), "recursion limit exceeded at line 1 column 153");
}

TEST(RecordDecoding, PathsOfBodyFailures) {
  const std::vector<Row> rows = {
      {R"({"a":[{"b":"x"},{"b":"y"},{"b":5}]})", "a[2].b: invalid type: integer `5`, expected a string at line 1 column 32"},
      {R"({"a":[{"b":"x"},{"b":"y"},{}]})", "a[2]: missing field `b` at line 1 column 28"},
      {R"({"a":[{"b":"x"}],"port":-2})", "port: invalid value: integer `-2`, expected u16 at line 1 column 26"},
      {R"({"bogus":1})", "unknown field `bogus`, expected one of `a`, `port`, `flag`, `size`, `note` at line 1 column 8"},
      {R"({"a":[{"b":"x","c":[1,}]})", "a[0].c: expected value at line 1 column 23"},
      {R"([[{"b":1}]])", "[0][0].b: invalid type: integer `1`, expected a string at line 1 column 8"},
      {R"({"a":[{"b":"x"}]})", R"(ok {"a":[{"b":"x"}],"flag":false,"note":null,"port":0,"size":null})"},
  };
  for (const auto& row : rows) EXPECT_EQ(from_body<Outer>(row.input), row.expected) << row.input;
}

}  // namespace
}  // namespace zov::server::records
