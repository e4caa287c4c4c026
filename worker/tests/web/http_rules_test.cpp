// The worker's HTTP rules that need no server: path rewrite, Host and origin rules, media types,
// query parsing and icon answers.

#include <gtest/gtest.h>

#include <cstdlib>

#include "web/asset_queries.hpp"
#include "web/asset_router.hpp"
#include "web/cross_origin.hpp"

namespace zov::worker {
namespace {

http::Request request_for(std::string target) {
  http::Request request;
  request.method = "GET";
  request.target = target;
  auto question = target.find('?');
  // Without a '?', `question` is npos and substr takes the whole target. The query is then left as
  // constructed, while a target that ends in '?' gets an empty query assigned.
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  return request;
}

TEST(EngineioPathRewrite, Table) {
  struct Case {
    std::string target;
    std::string path;
    std::string rewritten;
  };
  // The path always becomes exactly "/socket.io/": a missing final slash is added and anything
  // after it, such as "a/b", is dropped. The query follows byte for byte, so "%20" stays escaped
  // and a bare '?' survives. The segment must match as a whole, which is why "socket.iox" is left
  // alone.
  const Case cases[] = {
      {"/editor_ws/socket.io/?EIO=4&transport=polling&t=a%20b", "/socket.io/",
       "/socket.io/?EIO=4&transport=polling&t=a%20b"},
      {"/terminal_ws/socket.io", "/socket.io/", "/socket.io/"},
      {"/ui_ipc_ws/socket.io/a/b?x=1", "/socket.io/", "/socket.io/?x=1"},
      {"/explorer_ws/socket.io?", "/socket.io/", "/socket.io/?"},
      {"/editor_ws/socket.iox", "/editor_ws/socket.iox", "/editor_ws/socket.iox"},
      {"/socket.io/?EIO=4", "/socket.io/", "/socket.io/?EIO=4"},
      {"/static/app.js", "/static/app.js", "/static/app.js"},
  };
  for (const auto& c : cases) {
    auto request = request_for(c.target);
    // Works in place and has to change path and target together, or later code would see two
    // different addresses in one request.
    rewrite_engineio_path(request);
    EXPECT_EQ(request.path, c.path) << c.target;
    EXPECT_EQ(request.target, c.rewritten) << c.target;
  }
}

TEST(HostRule, NamesTheWorkersLoopbackPort) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8123", true}, {"localhost:8123", true}, {"LocalHost:8123", true}, {"127.0.0.1:8124", false},
      {"127.0.0.1", false},     {"evil:8123", false},     {"[::1]:8123", false},    {"127.0.0.1:8123x", false},
  };
  for (const auto& [host, allowed] : cases) {
    auto request = request_for("/");
    request.headers.add("host", host);
    EXPECT_EQ(host_allowed(request, 8123), allowed) << host;
  }
  // A request without any Host header is refused as well.
  EXPECT_FALSE(host_allowed(request_for("/"), 8123));
}

TEST(OriginRule, OwnAndListedOrigins) {
  OriginPolicy policy{8123, {"https://lan.example:9000"}};
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8123", true}, {"http://localhost:8123", true},  {"https://lan.example:9000", true},
      {"http://127.0.0.1:8124", false}, {"https://127.0.0.1:8123", false}, {"http://evil.example", false},
      {"null", false},
  };
  for (const auto& [origin, allowed] : cases) EXPECT_EQ(socketio_origin_allowed(policy, origin), allowed) << origin;
}

TEST(OriginRule, DefaultsFromTheFrameworkUrlAndTheSetting) {
  ::setenv("ZV_FRAMEWORK_URL", "http://0.0.0.0:7000/app", 1);
  ::setenv("CODE_ZOV_ALLOWED_ORIGINS", "http://lan:1, https://x:2", 1);
  // The URL is cut down to its origin, so "/app" disappears, and the two loopback names are added
  // with the same port 7000. The setting is split at commas and the space after a comma is
  // trimmed.
  EXPECT_EQ(default_allowed_origins(), (std::set<std::string>{"http://0.0.0.0:7000", "http://127.0.0.1:7000",
                                                               "http://localhost:7000", "http://lan:1",
                                                               "https://x:2"}));
  ::unsetenv("ZV_FRAMEWORK_URL");
  ::unsetenv("CODE_ZOV_ALLOWED_ORIGINS");
  // The environment belongs to the whole process, so both variables are removed again before later
  // tests run. This also shows that there are no built-in defaults.
  EXPECT_TRUE(default_allowed_origins().empty());
}

TEST(MediaTypes, RowsTheIdeReliesOn) {
  // ".js" and ".mjs" have different types, and so do ".woff2" and ".woff". A name without an
  // extension and one with an unknown extension both fall back to application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"a.js", "text/javascript"},   {"a.mjs", "application/javascript"}, {"a.css", "text/css"},
      {"a.json", "application/json"}, {"a.wasm", "application/wasm"},     {"a.html", "text/html"},
      {"a.svg", "image/svg+xml"},    {"a.png", "image/png"},              {"a.ttf", "font/ttf"},
      {"a.woff2", "font/woff2"},     {"a.woff", "application/font-woff"}, {"a.map", "text/plain"},
      {"a.txt", "text/plain"},       {"a.md", "text/markdown"},           {"a", "application/octet-stream"},
      {"a.unknown", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(media_type_for(name), type) << name;
  // Pins the length of the script in bytes; an edit that changes its length has to change this
  // number as well.
  EXPECT_EQ(css_module_script().size(), 331u);
}

TEST(AssetQueries, GrammarAndIconParsing) {
  const std::string digest(64, 'a');
  // A missing sha256 is not an error: the result still has the key, with an empty string. Values
  // stay strings, so revision is "1" and not a number.
  auto grammar = parse_grammar_query("id=a&revision=1");
  ASSERT_TRUE(grammar);
  EXPECT_EQ(*grammar, ServiceValue(ValueMap{{"kind", "grammar"}, {"id", "a"}, {"revision", "1"}, {"sha256", ""}}));
  EXPECT_TRUE(parse_grammar_query("id=a+b&revision=%31&sha256=" + digest));
  // In order: an uppercase digest, one of 63 digits, a repeated key, an unknown key, a missing
  // revision, a missing id, an id of 2,049 bytes, and a query whose fields are fine but which
  // 8,192 extra '&' make too long.
  for (std::string query : {"id=a&revision=1&sha256=" + std::string(64, 'A'), "id=a&revision=1&sha256=" + digest.substr(1),
                            std::string("id=a&id=b&revision=1"), std::string("id=a&revision=1&x=2"), std::string("id=a"),
                            std::string("revision=1"), "id=" + std::string(2049, 'a') + "&revision=1",
                            "id=a&revision=1&" + std::string(8192, '&')}) {
    EXPECT_FALSE(parse_grammar_query(query)) << query.substr(0, 80);
  }
  auto icon = parse_icon_query("id=a&version=1");
  ASSERT_TRUE(icon);
  EXPECT_EQ(*icon, ServiceValue(ValueMap{{"kind", "extension_icon"}, {"id", "a"}, {"version", "1"}}));
  // An empty version counts as invalid, not as absent with a default. The last query has valid
  // fields again and fails through its 1,034 bytes.
  for (std::string query : {std::string("id=a&version="), "id=" + std::string(257, 'a') + "&version=1",
                            std::string("id=a"), std::string("id=a&version=1&x=1"),
                            "id=a&version=1" + std::string(1020, '&')}) {
    EXPECT_FALSE(parse_icon_query(query)) << query.substr(0, 80);
  }
}

TEST(AssetQueries, IconAnswers) {
  auto answer = [](std::string mime, std::size_t size) {
    return ServiceValue(ValueMap{{"content", Binary{std::string(size, 'i')}}, {"mime", std::move(mime)}});
  };
  // 1,048,576 bytes is the largest icon served; one byte more is among the refusals below. The
  // policy header matters for SVG, which can carry scripts: opened as a page, it runs none and
  // loads nothing, yet its inline styles still apply.
  auto served = build_icon_response(answer("image/png", 1'048'576));
  EXPECT_EQ(served.status, 200u);
  EXPECT_EQ(served.headers.get("content-type"), "image/png");
  EXPECT_EQ(served.headers.get("cache-control"), "no-store");
  EXPECT_EQ(served.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(served.headers.get("content-security-policy"), "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  EXPECT_EQ(served.body.size(), 1'048'576u);
  // The type is compared with its letter case, and the content must be a Binary, not text. A nil
  // answer is handled the same way, and every refusal gives one and the same 404 body.
  for (const auto& refused : {answer("image/x-icon", 3), answer("image/png", 1'048'577), answer("IMAGE/PNG", 3),
                              ServiceValue(), ServiceValue(ValueMap{{"content", "text"}, {"mime", "image/png"}})}) {
    auto response = build_icon_response(refused);
    EXPECT_EQ(response.status, 404u);
    EXPECT_EQ(response.body, R"({"detail":"Icon unavailable"})");
  }
}

}  // namespace
}  // namespace zov::worker
