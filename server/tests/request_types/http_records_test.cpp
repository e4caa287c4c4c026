/*
 * Checks how HTTP bodies and query strings become records, and what the routes then refuse.
 * Decoding comes first and answers with a status and a text: 415 for the content type, 400 for
 * broken syntax or a bad query, 422 for JSON of the wrong shape. The route checks work on records
 * already decoded and enforce what decoding lets through, such as ranges, blank strings and a null
 * name. Many expected texts include a column, so changing an input row usually means recounting
 * it.
 */
#include "request_types/http_records.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

namespace zov::server::records {
namespace {

using namespace testing;

// Without a content type no header is added at all, which lets a test tell a missing header from a
// wrong one.
http::Request request_with(std::string body, std::optional<std::string> content_type, std::string query = {}) {
  http::Request request;
  request.method = "POST";
  request.body = std::move(body);
  request.query = std::move(query);
  if (content_type) request.headers.add("Content-Type", *content_type);
  return request;
}

// Success is shown as the whole record in compact JSON, so defaults for omitted fields become
// visible. Failure is shown as the status followed by the response body.
template <class R>
std::string body_outcome(std::string body, std::optional<std::string> content_type = "application/json") {
  auto record = json_body<R>(request_with(std::move(body), std::move(content_type)));
  if (record) return "ok " + to_compact(show(*record));
  return std::to_string(record.error().status) + " " + record.error().body;
}

// The request carries an empty body and no content type, neither of which a query needs in order
// to decode.
template <class R>
std::string query_outcome(std::string query) {
  auto record = records::query<R>(request_with("", std::nullopt, std::move(query)));
  if (record) return "ok " + to_compact(show(*record));
  return std::to_string(record.error().status) + " " + record.error().body;
}

// These prefixes begin with the status because body_outcome prints it first. The pair separates
// well-formed JSON that does not fit the record (422) from text that fails as syntax (400).
constexpr std::string_view kData = "422 Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kSyntax = "400 Failed to parse the request body as JSON: ";

TEST(HttpRecords, DebugRequestBodies) {
  // This object is 44 characters long, which the columns below depend on. For the unknown key, 10
  // characters of opening, 44 of target, 18 up to the timeout and 1 digit make 73; the comma and
  // "x" in quotes end at 77.
  const std::string target = R"({"appId":"a","shellId":"s","instanceId":"i"})";
  // Unknown keys are refused in the outer object but skipped inside target. The text is read front
  // to back and the first problem wins: a missing target is reported before the stray x after the
  // object, while a complete array gets as far as the x and fails as syntax. The array form needs
  // its third element even though code may be left out by key.
  const std::vector<Row> rows = {
      {R"({"target":)" + target + R"(,"timeoutSeconds":5})",
       R"(ok {"code":null,"target":{"appId":"a","instanceId":"i","shellId":"s"},"timeoutSeconds":5})"},
      {R"({"target":)" + target + R"(,"timeoutSeconds":5,"x":1})",
       std::string(kData) + "unknown field `x`, expected one of `target`, `timeoutSeconds`, `code` at line 1 column 77"},
      {R"({"target":{"appId":"a","shellId":"s","instanceId":"i","x":1},"timeoutSeconds":1,"code":"c"})",
       R"(ok {"code":"c","target":{"appId":"a","instanceId":"i","shellId":"s"},"timeoutSeconds":1})"},
      {R"({"target":{"appId":"a","shellId":"s"},"timeoutSeconds":1})",
       std::string(kData) + "target: missing field `instanceId` at line 1 column 37"},
      {R"({"target":{"appId":5},"timeoutSeconds":1})",
       std::string(kData) + "target.appId: invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"target":)" + target + R"(,"timeoutSeconds":-1})",
       std::string(kData) + "timeoutSeconds: invalid value: integer `-1`, expected u64 at line 1 column 74"},
      {R"({"target":)" + target + R"(,"timeoutSeconds":2.5})",
       std::string(kData) + "timeoutSeconds: invalid type: floating point `2.5`, expected u64 at line 1 column 75"},
      {R"([["a","s","i"],3])", std::string(kData) + "invalid length 2, expected struct DebugRequest with 3 elements at line 1 column 17"},
      {R"([["a","s","i"],3,null])",
       R"(ok {"code":null,"target":{"appId":"a","instanceId":"i","shellId":"s"},"timeoutSeconds":3})"},
      {R"([["a","s","i"],3,null,4])", std::string(kSyntax) + "trailing characters at line 1 column 23"},
      {R"({"target":)", std::string(kSyntax) + "target: EOF while parsing a value at line 1 column 10"},
      {R"({"timeoutSeconds":1} x)", std::string(kData) + "missing field `target` at line 1 column 20"},
      {R"([["a","s","i"],3,null] x)", std::string(kSyntax) + "trailing characters at line 1 column 24"},
  };
  for (const auto& row : rows) EXPECT_EQ(body_outcome<DebugRequest>(row.input), row.expected) << row.input;
  // The body "{}" lacks a target, so getting 415 and not 422 shows that the content type is judged
  // before the body is decoded.
  EXPECT_EQ(body_outcome<DebugRequest>("{}", "text/plain"), "415 Expected request with `Content-Type: application/json`");
  EXPECT_EQ(body_outcome<DebugRequest>("{}", std::nullopt), "415 Expected request with `Content-Type: application/json`");
}

TEST(HttpRecords, OtherBodies) {
  // A null is not the same as leaving params out: null is refused, while an absent field gives an
  // empty map. An empty array counts as leaving it out too.
  EXPECT_EQ(body_outcome<OpenAppRequest>(R"({"params":null})"),
            std::string(kData) + "params: invalid type: null, expected a map at line 1 column 14");
  EXPECT_EQ(body_outcome<OpenAppRequest>(R"({"other":1})"), R"(ok {"params":{}})");
  EXPECT_EQ(body_outcome<OpenAppRequest>("[]"), R"(ok {"params":{}})");
  EXPECT_EQ(body_outcome<OpenAppRequest>("5"),
            std::string(kData) + "invalid type: integer `5`, expected struct OpenAppRequest at line 1 column 1");
  // Only the key is required here. Value and merge fall back to null and false in both the object
  // and the array form, so ["k"] is complete but [] is not.
  EXPECT_EQ(body_outcome<StateWriteRequest>(R"({"key":"k"})"), R"(ok {"key":"k","merge":false,"value":null})");
  EXPECT_EQ(body_outcome<StateWriteRequest>(R"(["k"])"), R"(ok {"key":"k","merge":false,"value":null})");
  EXPECT_EQ(body_outcome<StateWriteRequest>("[]"),
            std::string(kData) + "invalid length 0, expected struct StateWriteRequest with 3 elements at line 1 column 2");
  // No default helps in the array form, so both elements must be there. By key, a null name
  // decodes and is left for bookmark_to_add to refuse.
  EXPECT_EQ(body_outcome<AddBookmarkRequest>(R"(["n"])"),
            std::string(kData) + "invalid length 1, expected struct AddBookmarkRequest with 2 elements at line 1 column 5");
  EXPECT_EQ(body_outcome<AddBookmarkRequest>(R"({"name":null,"path":"/p"})"), R"(ok {"name":null,"path":"/p"})");

  // A media type ending in "+json" is accepted like application/json, so this request gets past
  // the header and fails on its shape.
  auto object = json_body_as<JsonObjectBody>(request_with("[1]", "application/vnd.x+json"));
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().body,
            "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected a map at line 1 column 1");
  // Without a content type the optional reader reports no body and does not parse the text, so
  // even "not json" succeeds.
  auto absent = optional_json_body_as<JsonObjectBody>(request_with("not json", std::nullopt));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(HttpRecords, Queries) {
  // Percent escapes are decoded and a plus becomes a space; the unknown x is skipped. An empty
  // value stays "" and an absent one is null, a difference git_summary_path relies on.
  EXPECT_EQ(query_outcome<GitSummaryQuery>("path=%2Ftmp%2Fa+b&x=1"), R"(ok {"path":"/tmp/a b"})");
  EXPECT_EQ(query_outcome<GitSummaryQuery>(""), R"(ok {"path":null})");
  EXPECT_EQ(query_outcome<GitSummaryQuery>("path="), R"(ok {"path":""})");
  EXPECT_EQ(query_outcome<GitSummaryQuery>("path=a&path=b"),
            "400 Failed to deserialize query string: duplicate field `path`");
  EXPECT_EQ(query_outcome<AppEventsQuery>("app_id=code_zov"), R"(ok {"app_id":"code_zov"})");
  // The camel-case spelling is just another unknown key, so it is dropped without an error and
  // app_id stays null.
  EXPECT_EQ(query_outcome<AppEventsQuery>("appId=code_zov"), R"(ok {"app_id":null})");
}

TEST(HttpRecords, RouteChecks) {
  // Timeouts of 0 and 31 are refused and 30 passes. The second argument says whether code is
  // required. With 31 the code is missing too, yet the timeout is reported, so it is checked
  // first.
  DebugRequest debug{{"a", "s", "i"}, 0, std::nullopt};
  EXPECT_EQ(check_debug_request(debug, false).error(), (RouteRefusal{400, "runtimeDebug.invalidTimeout"}));
  debug.timeout_seconds = 31;
  EXPECT_EQ(check_debug_request(debug, true).error(), (RouteRefusal{400, "runtimeDebug.invalidTimeout"}));
  debug.timeout_seconds = 30;
  EXPECT_TRUE(check_debug_request(debug, false));
  EXPECT_EQ(check_debug_request(debug, true).error(), (RouteRefusal{400, "runtimeDebug.invalidCode"}));
  // The status tells two cases apart under one message: an absent code gives 400, while a blank or
  // oversized one gives 409. The limit is inclusive, so 32768 characters pass and one more fails.
  debug.code = "   ";
  EXPECT_EQ(check_debug_request(debug, true).error(), (RouteRefusal{409, "runtimeDebug.invalidCode"}));
  debug.code = std::string(32768, 'x');
  EXPECT_TRUE(check_debug_request(debug, true));
  debug.code->push_back('x');
  EXPECT_EQ(check_debug_request(debug, true).error(), (RouteRefusal{409, "runtimeDebug.invalidCode"}));

  EXPECT_EQ(check_state_write({" ", Json(), false}).error(), (RouteRefusal{400, "\"key\" must be a non-empty string"}));
  // Merging works key by key with the incoming value winning: x keeps 1 and y goes from 2 to 3.
  // Without the flag the stored object is replaced, so x is lost. A stored value that is not an
  // object, such as 5, is replaced even when merging.
  const Json stored = json(R"({"x":1,"y":2})");
  EXPECT_EQ(merged_state(stored, {"k", json(R"({"y":3})"), true}), json(R"({"x":1,"y":3})"));
  EXPECT_EQ(merged_state(stored, {"k", json(R"({"y":3})"), false}), json(R"({"y":3})"));
  EXPECT_EQ(merged_state(Json(5), {"k", json(R"({"y":3})"), true}), json(R"({"y":3})"));

  EXPECT_EQ(bookmark_to_add({"", "/p"}).error(), "Name and path are required");
  EXPECT_EQ(bookmark_to_add({std::nullopt, "/p"}).error(), "Name and path are required");
  EXPECT_EQ(bookmark_to_add({"n", "/p"})->path, "/p");
  EXPECT_EQ(bookmarks_from_body(json("{}")).error(), "A JSON array of bookmarks is required");
  EXPECT_EQ(bookmarks_from_body(json(R"([{"name":"n"}])")).error(), "Failed to update bookmarks: missing field `path`");
  // Keys the bookmark record does not know are kept in extra, so replacing the list does not drop
  // a client's own fields such as pinned.
  auto kept = bookmarks_from_body(json(R"([{"name":"n","path":"/p","pinned":true}])"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at(0).extra, json(R"({"pinned":true})"));

  // The status is trimmed and lowercased before it is compared. A value that is not a string is
  // treated as absent, so 5 gets the "required" message and "done" the "invalid" one.
  EXPECT_EQ(*readiness_status(json(R"({"status":" Ready "})")), "ready");
  EXPECT_EQ(readiness_status(json(R"({"status":"done"})")).error(), (RouteRefusal{400, "invalid readiness status"}));
  EXPECT_EQ(readiness_status(json(R"({"status":5})")).error(), (RouteRefusal{400, "status is required"}));
  EXPECT_EQ(readiness_status(json("{}")).error(), (RouteRefusal{400, "status is required"}));
  // Only an absent path is refused. An empty one passes through unchanged, so code using the
  // result has to cope with "".
  EXPECT_EQ(git_summary_path({}).error(), (RouteRefusal{400, "Path required"}));
  EXPECT_EQ(*git_summary_path({""}), "");
}

}  // namespace
}  // namespace zov::server::records
