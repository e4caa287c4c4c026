#include "request_types/run_target_records.hpp"

#include <gtest/gtest.h>

#include <span>

#include "outcome.hpp"
#include "process.hpp"
#include "zov/core/crypto.hpp"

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

// Node's WHATWG URL parser is the oracle: a URL is kept when Node parses it as credential-free
// http on 127.0.0.1, localhost or [::1] at the route's port, and then in Node's written form.
TEST(RunTargetRecords, UrlChecksAgreeWithNode) {
  struct Case {
    std::string url;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3000", 3000},         {"http://127.1:3000/", 3000},
      {"http://127.0.0.1.:3000/", 3000},       {"http://0x7f.0.0.1:3000/a", 3000},
      {"http://2130706433:3000/", 3000},       {"http://0177.0.0.1:3000", 3000},
      {"http://127.0.0.2:3000", 3000},         {"http://0:3000/", 3000},
      {"http://[::1]:3000", 3000},             {"http://[0:0:0:0:0:0:0:1]:3000/x", 3000},
      {"http://[::ffff:127.0.0.1]:3000/", 3000}, {"http://[::1%25lo]:3000/", 3000},
      {"http://localhost:3000", 3000},         {"http://LOCALHOST:3000/App?Q=1#F", 3000},
      {"http://localhost.:3000/", 3000},       {"http://localhost..:3000/", 3000},
      {"http://sub.localhost:3000/", 3000},    {"http://%6cocalhost:3000/", 3000},
      {"http://localhost%2e:3000/", 3000},     {"http://loc%00alhost:3000/", 3000},
      {"http://user@localhost:3000/", 3000},   {"http://user:pw@127.0.0.1:3000/", 3000},
      {"http://:pw@localhost:3000/", 3000},    {"http://@localhost:3000/", 3000},
      {"http://localhost:3000@evil.test/", 3000}, {"http://evil.test#@localhost:3000/", 3000},
      {"http://localhost:3000\\@evil.test/", 3000}, {"http://127.0.0.1:3000.evil.test/", 3000},
      {"http://localhost/", 3000},             {"http://localhost/", 80},
      {"http://localhost:80/", 80},            {"http://localhost:080/", 80},
      {"http://localhost:03000/", 3000},       {"http://localhost:65536/", 3000},
      {"http://localhost:/", 80},              {"https://localhost:3000/", 3000},
      {"https://localhost/", 443},             {"ws://localhost:3000/", 3000},
      {"HTTP://localhost:3000", 3000},         {"http:localhost:3000", 3000},
      {"http:/localhost:3000/", 3000},         {"http:\\\\localhost:3000\\a\\b", 3000},
      {" http://localhost:3000/ \n", 3000},    {"http://local\thost:3000/", 3000},
      {"http://localhost:3000/a b/../c?q=\xc3\xa9#\"f\"", 3000},
      {"localhost:3000", 3000},                {"//localhost:3000/", 3000},
      {"file:///etc/passwd", 3000},            {"javascript:alert(1)", 3000},
      {"", 3000},
  };
  std::vector<std::string> argv{"/usr/bin/env", "node", "-e",
                                "for (const arg of process.argv.slice(1)) {"
                                "  let u;"
                                "  try { u = new URL(Buffer.from(arg, 'hex').toString('utf8')); }"
                                "  catch (e) { console.log('null'); continue; }"
                                "  console.log(JSON.stringify({href: u.href, protocol: u.protocol,"
                                "    username: u.username, password: u.password, hostname: u.hostname,"
                                "    port: u.port}));"
                                "}"};
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.url.data());
    argv.push_back(to_hex(std::span(bytes, c.url.size())));
  }
  const auto node = zov::testing::run_process(argv);
  ASSERT_EQ(node.exit_code, 0);
  std::vector<Json> parsed;
  for (std::size_t start = 0, end; (end = node.output.find('\n', start)) != std::string::npos; start = end + 1)
    parsed.push_back(json(node.output.substr(start, end - start)));
  ASSERT_EQ(parsed.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& u = parsed[i];
    std::string expected;
    if (u.is_null()) {
      expected = "invalid originalUrl";
    } else if (u["protocol"] != "http:" || u["username"] != "" || u["password"] != "") {
      expected = "originalUrl must be credential-free HTTP";
    } else if (u["hostname"] != "127.0.0.1" && u["hostname"] != "localhost" && u["hostname"] != "[::1]") {
      expected = "originalUrl must address server loopback";
    } else if ((u["port"] == "" ? "80" : u["port"].get<std::string>()) != std::to_string(cases[i].port)) {
      expected = "originalUrl port must match its run-target port";
    } else {
      expected = "ok " + u["href"].get<std::string>();
    }
    const auto ours = checked_run_target_url(cases[i].url, cases[i].port);
    std::string got = ours ? "ok " + *ours : ours.error();
    // Node's parse errors have no message to compare; that it refused is what counts.
    if (!ours && got.starts_with("invalid originalUrl: ")) got = "invalid originalUrl";
    EXPECT_EQ(got, expected) << cases[i].url << " at " << cases[i].port << (ours ? "" : " refused: " + ours.error());
  }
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
