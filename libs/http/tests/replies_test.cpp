/*
 * Checks the status, headers and exact body bytes of replies from the response helpers, along with
 * the header container, the body size layer and the JSON content type check. Most tests are tables
 * of inputs and expected results walked by a single loop. The helpers are called directly, except
 * in the body limit test, which needs an IO context to run a coroutine handler.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zov/http/body.hpp"
#include "zov/http/json_response.hpp"

namespace zov::http {
namespace {

using testing::IoThreads;

TEST(http_replies, json_error_response_bytes) {
  const std::vector<std::tuple<unsigned, std::string, std::string>> cases = {
      {404, "not found", R"({"error":"not found","ok":false})"},
      {400, "say \"hi\"\n\tthen \\ leave", R"({"error":"say \"hi\"\n\tthen \\ leave","ok":false})"},
      {500, std::string("ctl \x01 end"), R"({"error":"ctl \u0001 end","ok":false})"},
      {422, "caf\xC3\xA9 \xE2\x82\xAC", "{\"error\":\"caf\xC3\xA9 \xE2\x82\xAC\",\"ok\":false}"},
      {400, "bad \xFF byte", "{\"error\":\"bad \xEF\xBF\xBD byte\",\"ok\":false}"},
      {413, "", R"({"error":"","ok":false})"},
  };
  for (const auto& [status, message, body] : cases) {
    SCOPED_TRACE(message);
    Response response = json_error_response(status, message);
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    // Content-Type must be the sole header, so a helper that starts adding another one fails here.
    EXPECT_EQ(response.headers.size(), 1u);
  }
}

TEST(http_replies, api_success_bytes) {
  // The envelope puts ok before data, while keys inside data come out sorted: zeta is given first
  // and printed last. Dumping the whole envelope as a plain nlohmann::json object would sort it
  // too and put data first.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {nullptr, R"({"ok":true,"data":null})"},
      {nlohmann::json::object(), R"({"ok":true,"data":{}})"},
      {{{"zeta", 1}, {"alpha", {1, 2, 3}}, {"mid", {{"ok", false}}}},
       R"({"ok":true,"data":{"alpha":[1,2,3],"mid":{"ok":false},"zeta":1}})"},
      {"text \xFF", "{\"ok\":true,\"data\":\"text \xEF\xBF\xBD\"}"},
      {1.5, R"({"ok":true,"data":1.5})"},
  };
  for (const auto& [data, body] : cases) {
    Response response = api_success(data);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, body);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  }
}

TEST(http_replies, response_constructors) {
  Response empty = Response::empty(204);
  EXPECT_EQ(empty.status, 204u);
  EXPECT_TRUE(empty.headers.empty());
  EXPECT_TRUE(empty.body.empty());

  Response text = Response::text(201, "made");
  EXPECT_EQ(text.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.body, "made");

  Response json = Response::json_text(202, "[1]");
  EXPECT_EQ(json.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(json.body, "[1]");
}

TEST(http_replies, headers_keep_order_and_ignore_case) {
  Headers headers;
  headers.add("Set-Cookie", "a=1");
  headers.add("X-Other", "x");
  headers.add("set-cookie", "b=2");
  // With several values under one name, get returns the one added first, and get_all returns them
  // in the order they were added.
  EXPECT_EQ(headers.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(headers.get_all("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(headers.get("Missing"), std::nullopt);

  // set drops both cookies and leaves one entry, at the end and with the new spelling of the name.
  // That is why X-Other comes first in the list below.
  headers.set("SET-cookie", "c=3");
  EXPECT_EQ(headers.get_all("set-cookie"), std::vector<std::string_view>{"c=3"});
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Other", "SET-cookie"}));

  headers.remove("x-other");
  EXPECT_EQ(headers.size(), 1u);
  headers.remove("set-cookie");
  EXPECT_TRUE(headers.empty());
}

TEST(http_replies, body_limit_layer) {
  IoThreads io(1);
  Handler echo = [](Request request) -> asio::awaitable<Response> { co_return Response::text(200, request.body); };
  Handler limited = with_layer(body_limit_layer(8), echo);
  struct Case {
    std::string body;
    std::optional<std::string> content_length;
    unsigned status;
  };
  // The limit is inclusive: 8 bytes pass and 9 do not. A declared length over 8 is refused even
  // with an empty body, including one padded with spaces and too long for a 64-bit integer. A
  // header that is not a number is passed over, and the 4 real bytes decide.
  const std::vector<Case> cases = {
      {"", std::nullopt, 200},
      {"12345678", "8", 200},
      {"123456789", std::nullopt, 413},
      {"", "9", 413},
      {"", " 100000000000000000000000 ", 413},
      {"1234", "not a number", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.content_length.value_or("-"));
    Request request;
    request.method = "POST";
    request.body = c.body;
    if (c.content_length) request.headers.add("Content-Length", *c.content_length);
    Response response = io.run(limited(request));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(response.body, "Failed to buffer the request body: length limit exceeded");
      EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(http_replies, require_json_content_type) {
  // Parameters after the semicolon and letter case do not count. What remains must be
  // application/json or an application type that ends in +json, so application/problem+json passes
  // while application/xml+json-ish fails. An empty header is refused just like a missing one.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON ;charset=UTF-8", true},
      {"application/vnd.api+json", true},
      {"application/problem+json; q=1", true},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json-patch", false},
      {"application/xml+json-ish", false},
      {"json", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [type, accepted] : cases) {
    SCOPED_TRACE(type.value_or("(none)"));
    Request request;
    if (type) request.headers.add("Content-Type", *type);
    // An empty optional lets the request through; a value is the finished 415 reply. Hence the
    // negation when comparing with accepted.
    auto rejection = require_json_content_type(request);
    EXPECT_EQ(!rejection.has_value(), accepted);
    if (rejection) {
      EXPECT_EQ(rejection->status, 415u);
      EXPECT_EQ(rejection->body, "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(rejection->headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace zov::http
