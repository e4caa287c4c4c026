#pragma once
// Carrying one browser request to a loopback upstream and its answer back: which headers cross,
// the buffered and streamed forms, and how failures are answered.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zov/async/asio.hpp"
#include "zov/http/client.hpp"
#include "zov/http/message.hpp"

namespace zov::server {

inline constexpr std::size_t kProxyRequestBodyLimit = 2 * 1024 * 1024;
inline constexpr const char* kUpstreamUnreachable = "Upstream proxy target is not reachable yet. Please retry shortly.";
inline constexpr const char* kUnsupportedMethod = "Unsupported HTTP method.";

// The eight hop-by-hop names, in any case: te, trailer, upgrade, connection, keep-alive,
// transfer-encoding, proxy-authenticate, proxy-authorization.
bool is_hop_by_hop_header(std::string_view name);
// Every response header but the hop-by-hop ones and content-length.
bool is_forwardable_response_header(std::string_view name);

// The request headers that go upstream: all but the hop-by-hop ones and host, in order.
http::Headers upstream_request_headers(const http::Headers& headers);
// The upstream's status (502 outside 100..999) and its forwardable headers, in order.
http::Response upstream_response_head(unsigned status, const http::Headers& headers);

// Whether the client can send the method (a token); else the proxies answer 405.
bool is_sendable_method(std::string_view method);

// The body of an upstream response, passed on piece by piece; a failed read breaks the reply off.
std::shared_ptr<http::BodyStream> upstream_body_stream(http::ClientBody body);

struct UpstreamExchange {
  std::string method;
  std::string url;
  http::Headers headers;  // as the browser sent them; filtered here
  std::string body;
};

// The whole upstream answer, then the reply.
asio::awaitable<http::Response> forward_buffered(http::HttpClient& client, UpstreamExchange exchange);
// The reply as soon as the upstream's head has arrived, its body streamed.
asio::awaitable<http::Response> forward_streaming(http::HttpClient& client, UpstreamExchange exchange);

struct ProxyUpstream {
  std::string base;  // the upstream's base URL
  std::string path;
  std::optional<std::string> query;
  bool stream = false;
  std::string unavailable_message;  // 503 when no upstream URL can be formed
  std::string bridge_label;
  // Set on the upstream WebSocket handshake besides what the bridge takes over from the browser.
  std::vector<std::pair<std::string, std::string>> handshake_headers;
};

// Forms the upstream URL, bridges a WebSocket upgrade or forwards the request in the asked form.
asio::awaitable<http::Response> proxy_upstream(std::shared_ptr<http::HttpClient> client, http::Request request,
                                               ProxyUpstream upstream);

}  // namespace zov::server
