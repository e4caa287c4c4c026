#include "request_types/app_records.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

namespace zov::server::records {
namespace {

using namespace testing;

std::string open_outcome(const Json& params) {
  auto request = read_open_request(params);
  return request ? "ok " + to_compact(show(*request)) : request.error().code + " " + request.error().message;
}

std::string intent_outcome(const Json& params, std::string_view caller) {
  auto request = read_intent_request(params, caller);
  return request ? "ok" : request.error().code + " " + request.error().message;
}

TEST(AppRecords, OpenRequest) {
  EXPECT_EQ(open_outcome(Json()), "appIntent.failed invalid type: null, expected struct OpenRequest");
  EXPECT_EQ(open_outcome(json(R"({"appId":"files"})")), R"(ok {"appId":"files","params":{}})");
  EXPECT_EQ(open_outcome(json(R"(["files"])")), R"(ok {"appId":"files","params":{}})");
  EXPECT_EQ(open_outcome(json(R"({"appId":"files","params":null})")),
            "appIntent.failed invalid type: null, expected a map");
  EXPECT_EQ(open_outcome(json(R"({"appId":"files","url":"x"})")),
            "appIntent.failed unknown field `url`, expected `appId` or `params`");
}

TEST(AppRecords, IntentChecks) {
  const auto intent = [](std::string_view name, std::string_view target, std::string_view context = "{}") {
    return json(R"({"targetApp":")" + std::string(target) + R"(","intent":")" + std::string(name) +
                R"(","context":)" + std::string(context) + "}");
  };
  struct Case {
    Json params;
    std::string caller;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {json(R"({"targetApp":"code_zov","intent":"document.open"})"), "file_editor",
       "appIntent.failed missing field `context`"},
      {intent("document.open", "code_zov", "null"), "file_editor", "appIntent.failed appIntent.contextRequired"},
      {intent("document.open", "code_zov", "[]"), "file_editor", "appIntent.failed appIntent.contextRequired"},
      {intent("document.open", "code_zov"), "file_editor", "ok"},
      {intent("document.open", "code_zov"), "file_explorer", "ok"},
      {intent("document.open", "code_zov"), "terminal", "appIntent.failed appIntent.notAllowed"},
      {intent("project.openDirectory", "code_zov"), "code_zov", "appIntent.failed appIntent.notAllowed"},
      {intent("sidebar.openApp", "code_zov"), "terminal", "ok"},
      {intent("terminal.createSession", "code_zov"), "code_zov", "ok"},
      {intent("sidebar.openApp", "terminal"), "terminal", "appIntent.failed appIntent.notAllowed"},
      {intent("Document.open", "code_zov"), "file_editor", "appIntent.failed appIntent.notAllowed"},
      {intent("document.open", "code_zov"), "file_editor2", "appIntent.failed appIntent.notAllowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(intent_outcome(c.params, c.caller), c.expected) << c.params.dump();
}

TEST(AppRecords, SizeLimitComesFirst) {
  // {"x":"…"} is 8 bytes around the text.
  const Json fits = {{"x", std::string(65536 - 8, 'a')}};
  ASSERT_EQ(to_compact(fits).size(), 65536u);
  EXPECT_EQ(open_outcome(fits), "appIntent.failed unknown field `x`, expected `appId` or `params`");
  const Json over = {{"x", std::string(65536 - 7, 'a')}};
  EXPECT_EQ(open_outcome(over), "appIntent.failed appIntent.payloadTooLarge");
  EXPECT_EQ(intent_outcome(over, "file_editor"), "appIntent.failed appIntent.payloadTooLarge");
}

}  // namespace
}  // namespace zov::server::records
