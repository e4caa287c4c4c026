#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "proxy/raw_path.hpp"
#include "proxy/sio_proxy.hpp"
#include "proxy/transport.hpp"
#include "proxy/upstream_url.hpp"
#include "proxy/websocket_bridge.hpp"

namespace zov::server {
namespace {

TEST(ProxyHeaders, HopByHopAndForwardable) {
  struct Row {
    const char* name;
    bool hop;
    bool forwardable;
  };
  const Row rows[] = {
      {"te", true, false},          {"TE", true, false},        {"Trailer", true, false},
      {"Trailers", false, true},    {"upgrade", true, false},   {"Connection", true, false},
      {"Keep-Alive", true, false},  {"keep-alive", true, false}, {"Transfer-Encoding", true, false},
      {"Proxy-Authenticate", true, false}, {"proxy-authorization", true, false},
      {"Proxy-Connection", false, true},   {"Content-Length", false, false}, {"content-length", false, false},
      {"Set-Cookie", false, true},  {"Host", false, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_hop_by_hop_header(row.name), row.hop) << row.name;
    EXPECT_EQ(is_forwardable_response_header(row.name), row.forwardable) << row.name;
  }
}

TEST(ProxyHeaders, RequestAndResponseCopies) {
  http::Headers in;
  for (auto [name, value] : std::vector<std::pair<const char*, const char*>>{
           {"Host", "browser"}, {"X-A", "1"}, {"Connection", "close"}, {"X-A", "2"}, {"Cookie", "c"},
           {"Content-Length", "4"}, {"proxy-authorization", "p"}, {"Trailers", "t"}})
    in.add(name, value);
  const auto out = upstream_request_headers(in);
  std::vector<std::string> seen;
  for (const auto& [name, value] : out) seen.push_back(name + "=" + value);
  EXPECT_EQ(seen, (std::vector<std::string>{"X-A=1", "X-A=2", "Cookie=c", "Content-Length=4", "Trailers=t"}));

  http::Headers upstream;
  upstream.add("Set-Cookie", "a=1");
  upstream.add("Content-Length", "9");
  upstream.add("Set-Cookie", "b=2");
  upstream.add("Transfer-Encoding", "chunked");
  const auto head = upstream_response_head(200, upstream);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(head.headers.size(), 2u);
  EXPECT_EQ(upstream_response_head(99, {}).status, 502u);
  EXPECT_EQ(upstream_response_head(1000, {}).status, 502u);
  EXPECT_EQ(upstream_response_head(999, {}).status, 999u);
}

TEST(ProxyMethods, SendableMethods) {
  for (const char* method : {"GET", "PATCH", "PROPFIND", "M-SEARCH", "x~"}) EXPECT_TRUE(is_sendable_method(method));
  for (const char* method : {"", "GE T", "GET\r\n", "A(B"}) EXPECT_FALSE(is_sendable_method(method));
}

// Node's URL, with the pathname and search setters, writes the expectations.
TEST(UpstreamUrl, RebaseAgreesWithNode) {
  struct Row {
    std::string base, path, query;
    bool websocket;
  };
  const std::vector<Row> rows = {
      {"http://127.0.0.1:4100", "/api/x", "a=1", false},
      {"http://127.0.0.1:4100", "/api/x", "", false},
      {"http://127.0.0.1:4100/prefix/deep?old=1#frag", "/api/x", "", false},
      {"https://example.test/base", "/s", "q", true},
      {"http://127.0.0.1:80/", "/s", "", true},
      {"http://h:443", "/s", "", true},
      {"https://h:80", "/s", "", true},
      {"http://h", "no/slash", "", false},
      {"http://h", "/a b/é/%2F/c?d#e", "x=%20&y", false},
      {"http://[::1]:9/", "/v6", "", true},
      {"ws://h:1/", "/p", "", false},
  };
  std::vector<std::string> argv{"/usr/bin/env", "node", "-e",
                                "const a = process.argv.slice(1);"
                                "for (let i = 0; i < a.length; i += 4) {"
                                "  const u = new URL(a[i]);"
                                "  if (a[i + 3] === '1') u.protocol = u.protocol === 'https:' ? 'wss:' : 'ws:';"
                                "  u.pathname = a[i + 1]; u.search = a[i + 2];"
                                "  console.log(u.href);"
                                "}"};
  for (const auto& row : rows) {
    argv.insert(argv.end(), {row.base, row.path, row.query, row.websocket ? "1" : "0"});
  }
  const auto result = testing::run_process(argv);
  ASSERT_EQ(result.exit_code, 0);
  std::size_t start = 0;
  for (const auto& row : rows) {
    const auto end = result.output.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string expected = result.output.substr(start, end - start);
    start = end + 1;
    EXPECT_EQ(rebase_upstream_url(row.base, row.path, row.query, row.websocket).value_or("!"), expected)
        << row.base << " " << row.path;
  }
  EXPECT_FALSE(rebase_upstream_url("not a url", "/x", std::nullopt, false));
  EXPECT_FALSE(rebase_upstream_url("mailto:a@b", "/x", std::nullopt, true));
}

TEST(UpstreamUrl, Build) {
  EXPECT_EQ(build_upstream_url("http", "127.0.0.1", 4100, "/a", "x=1"), "http://127.0.0.1:4100/a?x=1");
  EXPECT_EQ(build_upstream_url("ws", "127.0.0.1", 1, "/a", ""), "ws://127.0.0.1:1/a");
  EXPECT_EQ(build_upstream_url("ws", "h", 1, "/a", std::nullopt), "ws://h:1/a");
}

TEST(RawPath, DotSegmentsAndRests) {
  struct Row {
    const char* path;
    bool dot;
  };
  const Row rows[] = {
      {"/a/b", false},     {"/a/../b", true},   {"/a/./b", true},    {"/a/%2e%2E/b", true}, {"/a/.%2e", true},
      {"/a/%2E", true},    {"/a\\..\\b", true}, {"/a/.../b", false}, {"/a/..b", false},     {"/a/%2e%2e%2e", false},
      {"/a/b/..", true},   {"/.", true},        {"/a//b", false},    {"/a/%2f..", false},
  };
  for (const auto& row : rows) EXPECT_EQ(has_dot_segment(row.path), row.dot) << row.path;
  EXPECT_EQ(path_after_segments("/api/app/x/a%2Fb/c", 3), "/a%2Fb/c");
  EXPECT_EQ(path_after_segments("/api/app/x//a", 3), "//a");
  EXPECT_EQ(path_after_segments("/api/app/x", 3), "");
}

TEST(Bridge, HandshakeHeadersTakenFromTheBrowser) {
  http::Headers in;
  in.add("Cookie", "first=1");
  in.add("Authorization", "Bearer x");
  in.add("Cookie", "second=2");
  in.add("User-Agent", "ua");
  in.add("Origin", "http://o");
  in.add("Sec-WebSocket-Protocol", "chat");
  in.add("X-Custom", "c");
  const HandshakeHeaders expected = {
      {"origin", "http://o"}, {"cookie", "first=1"}, {"user-agent", "ua"}, {"sec-websocket-protocol", "chat"}};
  EXPECT_EQ(copy_bridge_request_headers(in), expected);
}

}  // namespace
}  // namespace zov::server
