/*
 * Carries one request to an upstream and turns its answer, or the failure to get one, into a
 * Response. proxy_upstream works out the URL, sends upgrades to the WebSocket bridge and gives the
 * rest to forward_buffered or forward_streaming. Those two check the method, filter the headers
 * and open the exchange in the same way; they differ in the body, which one reads whole before
 * answering and the other leaves to be pulled later. An exchange is used up by the call, since its
 * parts are moved out.
 */
#include "proxy/transport.hpp"

#include <array>

#include "core/log_targets.hpp"
#include "proxy/upstream_url.hpp"
#include "proxy/websocket_bridge.hpp"
#include "zov/core/log.hpp"
#include "zov/core/text.hpp"
#include "zov/http/json_response.hpp"
#include "zov/http/websocket_upgrade.hpp"

namespace zov::server {
namespace {


// These headers concern a single connection, so they are not carried across the proxy in either
// direction.
constexpr std::array<std::string_view, 8> kHopByHop = {
    "te", "trailer", "upgrade", "connection", "keep-alive", "transfer-encoding", "proxy-authenticate",
    "proxy-authorization"};

class UpstreamBodyStream final : public http::BodyStream {
 public:
  explicit UpstreamBodyStream(http::ClientBody body) : body_(std::move(body)) {}

  asio::awaitable<std::optional<std::string>> next() override {
    // Once a read has failed the stream stays broken: body_ has been replaced by an empty one and
    // must not be read again.
    if (broken_) co_return std::nullopt;
    auto piece = co_await body_.next();
    if (piece) co_return std::move(*piece);
    broken_ = true;
    body_ = http::ClientBody();  // closes the upstream connection
    co_return std::nullopt;
  }
  bool broken() const override { return broken_; }
  // A broken stream counts as ready because next() then answers at once.
  bool ready() const override { return broken_ || body_.ready(); }

 private:
  http::ClientBody body_;
  bool broken_ = false;
};

// Moves the method, URL and body out of the exchange, so callers copy the URL they want to log
// beforehand.
http::ClientRequest client_request(UpstreamExchange& exchange) {
  http::ClientRequest request;
  request.method = std::move(exchange.method);
  request.url = std::move(exchange.url);
  request.headers = upstream_request_headers(exchange.headers);
  request.body = std::move(exchange.body);
  return request;
}

}  // namespace

bool is_hop_by_hop_header(std::string_view name) {
  for (const auto hop : kHopByHop)
    if (ascii_iequals(name, hop)) return true;
  return false;
}

bool is_forwardable_response_header(std::string_view name) {
  // The upstream's length is left out because the body is attached separately and need not keep
  // that length.
  return !is_hop_by_hop_header(name) && !ascii_iequals(name, "content-length");
}

http::Headers upstream_request_headers(const http::Headers& headers) {
  http::Headers out;
  // Host names the address the caller used, not the upstream's.
  for (const auto& [name, value] : headers)
    if (!is_hop_by_hop_header(name) && !ascii_iequals(name, "host")) out.add(name, value);
  return out;
}

http::Response upstream_response_head(unsigned status, const http::Headers& headers) {
  http::Response response;
  // A status outside 100 to 999, such as 42, becomes 502.
  response.status = status >= 100 && status <= 999 ? status : 502;
  for (const auto& [name, value] : headers)
    if (is_forwardable_response_header(name)) response.headers.add(name, value);
  return response;
}

bool is_sendable_method(std::string_view method) {
  if (method.empty()) return false;
  for (const char c : method) {
    // These are HTTP's token characters: "M-SEARCH" passes, while "GET /x" fails at the space,
    // which would otherwise split the request line.
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

std::shared_ptr<http::BodyStream> upstream_body_stream(http::ClientBody body) {
  return std::make_shared<UpstreamBodyStream>(std::move(body));
}

asio::awaitable<http::Response> forward_buffered(http::HttpClient& client, UpstreamExchange exchange) {
  if (!is_sendable_method(exchange.method)) co_return http::json_error_response(405, kUnsupportedMethod);
  const std::string url = exchange.url;
  http::ClientRequest outgoing = client_request(exchange);
  auto opened = co_await client.open(std::move(outgoing));
  if (!opened) {
    log::warn(kProxyTransportLog, "failed to reach upstream HTTP proxy target",
              {{"error", opened.error().chain_text()}, {"upstream_url", url}});
    co_return http::json_error_response(502, kUpstreamUnreachable);
  }
  // The read is bound by the client's max_response_bytes. The response head is built only
  // afterwards, so a failed read can still be answered with 502.
  auto body = co_await opened->body.read_all(client.options().max_response_bytes);
  if (!body) {
    log::warn(kProxyTransportLog, "failed to read upstream HTTP proxy response body", {{"error", body.error().chain_text()}});
    co_return http::json_error_response(502, "Upstream proxy response could not be read.");
  }
  http::Response response = upstream_response_head(opened->status, opened->headers);
  response.body = std::move(*body);
  co_return response;
}

asio::awaitable<http::Response> forward_streaming(http::HttpClient& client, UpstreamExchange exchange) {
  if (!is_sendable_method(exchange.method)) co_return http::json_error_response(405, kUnsupportedMethod);
  const std::string url = exchange.url;
  http::ClientRequest outgoing = client_request(exchange);
  auto opened = co_await client.open(std::move(outgoing));
  if (!opened) {
    log::warn(kProxyTransportLog, "failed to reach upstream streaming proxy target",
              {{"error", opened.error().chain_text()}, {"upstream_url", url}});
    co_return http::json_error_response(502, kUpstreamUnreachable);
  }
  // The upstream's status is settled here, before the body is read; a later read failure shows
  // only through the stream's broken().
  http::Response response = upstream_response_head(opened->status, opened->headers);
  response.stream = upstream_body_stream(std::move(opened->body));
  co_return response;
}

// The client is held by shared_ptr in this frame because the forward functions take it by
// reference and suspend while using it.
asio::awaitable<http::Response> proxy_upstream(std::shared_ptr<http::HttpClient> client, http::Request request,
                                               ProxyUpstream upstream) {
  // Has to be worked out before the headers are moved into the exchange; it also decides which
  // kind of URL is built.
  const bool upgrade = http::is_websocket_upgrade(request);
  auto url = rebase_upstream_url(upstream.base, upstream.path, upstream.query, upgrade);
  if (!url) co_return http::json_error_response(503, upstream.unavailable_message);
  if (upgrade) {
    co_return bridge_upgrade(request, BridgeTarget{std::move(*url), std::move(upstream.bridge_label),
                                                   std::move(upstream.handshake_headers)});
  }
  UpstreamExchange exchange{std::move(request.method), std::move(*url), std::move(request.headers),
                            std::move(request.body)};
  if (upstream.stream) co_return co_await forward_streaming(*client, std::move(exchange));
  co_return co_await forward_buffered(*client, std::move(exchange));
}

}  // namespace zov::server
