#include "request_types/text_edit_records.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

namespace zov::server::records {
namespace {

using namespace testing;

TEST(TextEditRecords, Decoding) {
  const std::string edit = R"({"startByte":0,"endByte":0,"expectedText":"","replacement":"a"})";
  const auto request = [&](std::string_view edits, std::string_view version = "1") {
    return R"({"dto":"TextEditsRequest","version":)" + std::string(version) +
           R"(,"content":"","expectedSha256":"x","edits":)" + std::string(edits) + "}";
  };
  const std::vector<Row> rows = {
      {request("[" + edit + "]"),
       R"(ok {"content":"","dto":"TextEditsRequest","edits":[{"endByte":0,"expectedText":"","replacement":"a","startByte":0}],)"
       R"("expectedSha256":"x","version":1})"},
      {request(R"([[0,0,"","a"]])"),
       R"(ok {"content":"","dto":"TextEditsRequest","edits":[{"endByte":0,"expectedText":"","replacement":"a","startByte":0}],)"
       R"("expectedSha256":"x","version":1})"},
      {request(R"([[0,0,""]])"), "invalid length 3, expected struct TextEdit with 4 elements"},
      {request(R"([[0,0,"","a",1]])"), "invalid length 5, expected fewer elements in array"},
      {request(R"([{"startByte":0,"endByte":0,"expectedText":"","replacement":"a","x":1}])"),
       "unknown field `x`, expected one of `startByte`, `endByte`, `expectedText`, `replacement`"},
      {request("{}"), "invalid type: map, expected a sequence"},
      {request("[]", "2"), R"(ok {"content":"","dto":"TextEditsRequest","edits":[],"expectedSha256":"x","version":2})"},
      {request("[]", "65536"), "invalid value: integer `65536`, expected u16"},
      {request(R"([{"startByte":-1,"endByte":0,"expectedText":"","replacement":""}])"),
       "invalid value: integer `-1`, expected usize"},
      {request(R"([{"startByte":1.5,"endByte":0,"expectedText":"","replacement":""}])"),
       "invalid type: floating point `1.5`, expected usize"},
      {request(R"([{"startByte":0,"endByte":0,"expectedText":""}])"), "missing field `replacement`"},
      {R"({"dto":"TextEditsRequest","version":1})", "missing field `content`"},
      {R"({"dto":null})", "invalid type: null, expected a string"},
  };
  for (const auto& row : rows) EXPECT_EQ(from_value_text<TextEditsRequest>(row.input), row.expected) << row.input;
  EXPECT_EQ(from_value_text<PrepareReplaceRequest>(R"(["d",1,"r","p","s","q",false,false,false,"x",[[1,2]]])"),
            R"(ok {"dto":"d","expectedSha256":"s","isCaseSensitive":false,"isRegex":false,"isWholeWords":false,)"
            R"("path":"p","query":"q","ranges":[{"endByte":2,"startByte":1}],"replacement":"x","root":"r","version":1})");
  EXPECT_EQ(from_value_text<PrepareReplaceRequest>(R"(["d",1,"r","p","s","q",false,false,null,"x",[]])"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(from_value_text<PrepareHunkRequest>(R"(["d",1,"r","p","c","s"])"),
            "invalid length 6, expected struct PrepareHunkRequest with 7 elements");
  EXPECT_EQ(from_value_text<ReverseHunkRequest>(R"(["d",1,"b","c","s",0])"),
            R"(ok {"baseline":"b","content":"c","dto":"d","expectedSha256":"s","hunkIndex":0,"version":1})");
  EXPECT_EQ(from_value_text<DiskEditsRequest>(R"({"dto":"d","version":1,"root":"r","path":"p","expectedSha256":"s"})"),
            "missing field `edits`");
}

TEST(TextEditRecords, PipeRefusalsCarryFixedMessages) {
  EXPECT_EQ(read_text_edit_request<TextEditsRequest>(std::nullopt).error(),
            invalid_params("Invalid text-edit request"));
  EXPECT_EQ(read_text_edit_request<DiskEditsRequest>(std::nullopt).error(), invalid_params("Invalid disk-edit request"));
  EXPECT_EQ(read_text_edit_request<ReverseHunkRequest>(json(R"({"x":1})")).error(),
            invalid_params("Invalid text-edit request"));
  EXPECT_TRUE(read_text_edit_request<ReverseHunkRequest>(json(R"(["d",1,"b","c","s",0])")));
}

}  // namespace
}  // namespace zov::server::records
