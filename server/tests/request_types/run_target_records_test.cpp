#include "request_types/run_target_records.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

namespace zov::server::records {
namespace {

using namespace testing;

template <class R>
std::string outcome(const std::expected<R, PipeError>& request) {
  return request ? "ok " + to_compact(show(*request)) : request.error().code + " " + request.error().message;
}

TEST(RunTargetRecords, RouteRegistration) {
  const auto reg = [](std::string_view text) { return outcome(read_route_register(json(text))); };
  const std::vector<Row> rows = {
      {R"({"ownerId":"o","shellId":"s","port":5173})",
       R"(ok {"originalUrl":"http://127.0.0.1:5173/","ownerId":"o","port":5173,"shellId":"s"})"},
      {R"({"ownerId":"o","shellId":"s","port":5173,"originalUrl":"http://LOCALHOST:5173"})",
       R"(ok {"originalUrl":"http://localhost:5173/","ownerId":"o","port":5173,"shellId":"s"})"},
      {R"({"ownerId":"o","shellId":"s","port":80,"originalUrl":"http://localhost/app?x=1"})",
       R"(ok {"originalUrl":"http://localhost/app?x=1","ownerId":"o","port":80,"shellId":"s"})"},
      {R"({"ownerId":"o","shellId":"s","port":5173,"originalUrl":"http://localhost/"})",
       "runTarget.invalidRequest originalUrl port must match its run-target port"},
      {R"({"ownerId":"o","shellId":"s","port":3000,"originalUrl":"http://[::1]:3000"})",
       R"(ok {"originalUrl":"http://[::1]:3000/","ownerId":"o","port":3000,"shellId":"s"})"},
      {R"({"ownerId":"o","shellId":"s","port":3000,"originalUrl":"http://2130706433:3000/"})",
       R"(ok {"originalUrl":"http://127.0.0.1:3000/","ownerId":"o","port":3000,"shellId":"s"})"},
      {R"({"ownerId":"o","shellId":"s","port":3000,"originalUrl":"https://127.0.0.1:3000/"})",
       "runTarget.invalidRequest originalUrl must be credential-free HTTP"},
      {R"({"ownerId":"o","shellId":"s","port":3000,"originalUrl":"http://u@127.0.0.1:3000/"})",
       "runTarget.invalidRequest originalUrl must be credential-free HTTP"},
      {R"({"ownerId":"o","shellId":"s","port":3000,"originalUrl":"http://192.168.1.5:3000/"})",
       "runTarget.invalidRequest originalUrl must address server loopback"},
      {R"({"ownerId":"o","shellId":"s","port":3000,"originalUrl":"http://127.0.0.2:3000/"})",
       "runTarget.invalidRequest originalUrl must address server loopback"},
      {R"({"ownerId":"o","shellId":"s","port":3000,"originalUrl":"localhost:3000"})",
       "runTarget.invalidRequest originalUrl must be credential-free HTTP"},
      {R"({"ownerId":"o","shellId":"s","port":3000,"originalUrl":"/x"})",
       "runTarget.invalidRequest invalid originalUrl: relative URL without a base"},
      {R"({"ownerId":"o","shellId":"s","port":3000,"originalUrl":"http://127.0.0.1:99999/"})",
       "runTarget.invalidRequest invalid originalUrl: invalid port number"},
      {R"({"ownerId":" ","shellId":"s","port":3000})", "runTarget.invalidRequest ownerId is required"},
      {R"({"ownerId":"o","shellId":"","port":3000})", "runTarget.invalidRequest shellId is required"},
      {R"({"ownerId":"o","shellId":"s","port":0})", "runTarget.invalidRequest port must be between 1 and 65535"},
      {R"({"ownerId":"o","shellId":"s","port":70000})",
       "protocol.invalidParams invalid runTarget.route.register params: invalid value: integer `70000`, expected u16"},
      {R"({"ownerId":"o","shellId":"s","port":1,"originalUrl":null,"x":[]})",
       R"(ok {"originalUrl":"http://127.0.0.1:1/","ownerId":"o","port":1,"shellId":"s"})"},
      {R"(["o","s",3000])", R"(ok {"originalUrl":"http://127.0.0.1:3000/","ownerId":"o","port":3000,"shellId":"s"})"},
      {R"(["o","s"])",
       "protocol.invalidParams invalid runTarget.route.register params: invalid length 2, expected struct "
       "RunTargetRegisterRequest with 4 elements"},
      {R"(["o","s",3000,null,1])",
       "protocol.invalidParams invalid runTarget.route.register params: invalid length 5, expected fewer elements in array"},
  };
  for (const auto& row : rows) EXPECT_EQ(reg(row.input), row.expected) << row.input;
}

TEST(RunTargetRecords, RouteSetsAndRelease) {
  const auto set = [](std::string_view additional) {
    return outcome(read_route_set_register(json(R"({"ownerId":"o","shellId":"s","primaryPort":5173,)"
                                                R"("primaryUrl":"http://127.0.0.1:5173",)" +
                                                std::string(additional) + "}")));
  };
  const auto port = [](int number, std::string label = "api") {
    return R"({"port":)" + std::to_string(number) + R"(,"label":")" + label + R"(","originalUrl":"http://localhost:)" +
           std::to_string(number) + R"("})";
  };
  std::string eight, nine;
  for (int i = 1; i <= 9; ++i) (i <= 8 ? eight : nine) += (i > 1 && i <= 8 ? "," : "") + port(6000 + i);
  EXPECT_EQ(set(R"("additionalPorts":[)" + eight + "]").substr(0, 2), "ok");
  EXPECT_EQ(set(R"("additionalPorts":[)" + eight + "," + nine + "]"),
            "runTarget.invalidRequest additionalPorts supports at most 8 entries");
  EXPECT_EQ(set(R"("additionalPorts":[)" + port(5173) + "]"), "runTarget.invalidRequest duplicate run-target port 5173");
  EXPECT_EQ(set(R"("additionalPorts":[)" + port(6001) + "," + port(6001) + "]"),
            "runTarget.invalidRequest duplicate run-target port 6001");
  EXPECT_EQ(set(R"("additionalPorts":[)" + port(6001, "  ") + "]"), "runTarget.invalidRequest additional port label is required");
  EXPECT_EQ(set(R"("additionalPorts":[)" + port(6001, " api ") + "]"),
            R"(ok {"additionalPorts":[{"label":"api","originalUrl":"http://localhost:6001/","port":6001}],)"
            R"("ownerId":"o","primaryPort":5173,"primaryUrl":"http://127.0.0.1:5173/","shellId":"s"})");
  EXPECT_EQ(set(R"("additionalPorts":null)"),
            "protocol.invalidParams invalid runTarget.routes.register params: invalid type: null, expected a sequence");
  EXPECT_EQ(set(R"("additionalPorts":[{"port":0,"label":"a","originalUrl":"x"}])"),
            "runTarget.invalidRequest additional port must be between 1 and 65535");
  EXPECT_EQ(set(R"("additionalPorts":[{"port":6001,"label":"a","originalUrl":"http://localhost:6002"}])"),
            "runTarget.invalidRequest originalUrl port must match its run-target port");
  EXPECT_EQ(set(R"("x":1)").substr(0, 2), "ok");
  EXPECT_EQ(outcome(read_route_set_register(json(R"({"ownerId":"o","shellId":"s","primaryPort":0,"primaryUrl":"x"})"))),
            "runTarget.invalidRequest primaryPort must be between 1 and 65535");

  EXPECT_EQ(outcome(read_route_release(json(R"({"ownerId":"o","shellId":null})"))),
            R"(ok {"ownerId":"o","shellId":null,"ticket":null})");
  EXPECT_EQ(outcome(read_route_release(json(R"(["o"])"))), R"(ok {"ownerId":"o","shellId":null,"ticket":null})");
  EXPECT_EQ(outcome(read_route_release(json(R"({"ownerId":"  "})"))), "runTarget.invalidRequest ownerId is required");
  EXPECT_EQ(outcome(read_route_release(std::nullopt)),
            "protocol.invalidParams invalid runTarget.route.release params: invalid type: null, expected struct "
            "RunTargetReleaseRequest");
}

}  // namespace
}  // namespace zov::server::records
