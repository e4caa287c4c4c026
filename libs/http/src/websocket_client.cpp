/*
 * Parses a WebSocket URL into its parts and opens a connection to it. connect_websocket resolves
 * the host, connects TCP, runs the TLS handshake for wss, then moves the stream into a
 * WebSocketOver and awaits its opening handshake. Failing to resolve, connect or shake hands ends
 * the coroutine with an error that names the step. Both branches use set_up before the opening
 * handshake, because it sets that handshake's time limit and builds the Host value.
 */
#include "zov/http/websocket_client.hpp"

#include <charconv>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tls_peer.hpp"
#include "zov/core/text.hpp"

namespace zov::http {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

auto use_ec(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Sets up a WebSocket over either kind of stream for its handshake; the Host field it asks with.
std::string set_up(WebSocket& ws, const WebSocketEndpoint& endpoint, const WebSocketConnectOptions& options) {
  // No handshake limit, no idle limit and no pings: without options.timeout the opening handshake
  // may wait without end.
  websocket::stream_base::timeout timeouts{websocket::stream_base::none(), websocket::stream_base::none(), false};
  if (options.timeout) timeouts.handshake_timeout = *options.timeout;
  ws.set_timeouts(timeouts);
  if (options.read_message_max > 0) ws.read_message_max(options.read_message_max);
  // Host names the port when it is not the scheme's own: ws on 80 gives "host", ws on 8080 gives
  // "host:8080". The ports are compared as text.
  const bool default_port = endpoint.port == (endpoint.scheme == "wss" ? "443" : "80");
  // The parser strips the brackets of an IPv6 literal, so they go back on here: ::1 with port 8080
  // becomes [::1]:8080.
  std::string host = endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
  if (!default_port) host += ":" + endpoint.port;
  return host;
}

}  // namespace

Result<WebSocketEndpoint> parse_websocket_url(std::string_view url) {
  auto invalid = [&](std::string why) { return fail("invalid WebSocket URL " + std::string(url) + ": " + why); };
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return invalid("no scheme");
  WebSocketEndpoint endpoint;
  endpoint.scheme = ascii_lower(url.substr(0, scheme_end));
  if (endpoint.scheme == "http") endpoint.scheme = "ws";
  if (endpoint.scheme == "https") endpoint.scheme = "wss";
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));
  const auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return invalid("user information");
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed '['");
    endpoint.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return invalid("unexpected text after ']'");
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto colon = authority.rfind(':');
    endpoint.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (endpoint.host.empty()) return invalid("no host");
  // Both "host" and "host:" end up here. A scheme other than ws and wss keeps an empty port;
  // connect_websocket refuses such an endpoint.
  if (port.empty()) {
    if (endpoint.scheme == "ws") endpoint.port = "80";
    if (endpoint.scheme == "wss") endpoint.port = "443";
  } else {
    std::uint16_t number = 0;
    // The 16-bit type makes 65536 fail as out of range, and the end check refuses "80x". Printing
    // the number again turns "0080" into "80", so set_up recognises a default port.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc{} || end != port.data() + port.size()) return invalid("bad port");
    endpoint.port = std::to_string(number);
  }
  // A query without a path gets one: "?q" becomes "/?q", and an empty target becomes "/".
  endpoint.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  return endpoint;
}

// The endpoint and options are references used after suspensions, so the caller must keep both
// alive until the coroutine ends.
asio::awaitable<Result<std::unique_ptr<WebSocket>>> connect_websocket(asio::any_io_executor executor,
                                                           const WebSocketEndpoint& endpoint,
                                                           const WebSocketConnectOptions& options) {
  const bool tls = endpoint.scheme == "wss";
  if (!tls && endpoint.scheme != "ws") co_return fail("unsupported URL scheme: " + endpoint.scheme);
  if (tls && !options.tls) co_return fail("TLS handshake failed: no TLS context");
  beast::error_code ec;
  beast::tcp_stream stream(executor);
  // One deadline spans the TCP connect and, for wss, the TLS handshake; it is not renewed in
  // between.
  if (options.timeout) stream.expires_after(*options.timeout);
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_ec(ec));
  if (ec) co_return fail("failed to resolve " + endpoint.host + ": " + ec.message());
  co_await stream.async_connect(endpoints, use_ec(ec));
  if (ec) co_return fail("failed to connect to " + endpoint.host + ":" + endpoint.port + ": " + ec.message());
  // A failure here does not end the connection: the handshake below overwrites ec.
  stream.socket().set_option(tcp::no_delay(true), ec);

  if (!tls) {
    // The WebSocket has timers of its own; the stream's deadline, left on, would later cut the
    // open connection.
    stream.expires_never();
    auto ws = std::make_unique<WebSocketOver<beast::tcp_stream>>(std::move(stream));
    ec = co_await client_handshake(*ws, set_up(*ws, endpoint, options), endpoint.target, options.headers);
    if (ec) co_return fail("WebSocket handshake failed: " + ec.message());
    co_return std::unique_ptr<WebSocket>(std::move(ws));
  }

  beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *options.tls);
  if (options.verify_tls) {
    secure.set_verify_mode(ssl::verify_peer);
    if (auto named = expect_peer_name(secure.native_handle(), endpoint.host); !named)
      co_return fail("TLS handshake failed: " + named.error().message());
  } else {
    secure.set_verify_mode(ssl::verify_none);
    // The certificate goes unchecked, but the server still gets the name, by which it may choose
    // what to serve.
    SSL_set_tlsext_host_name(secure.native_handle(), endpoint.host.c_str());
  }
  co_await secure.async_handshake(ssl::stream_base::client, use_ec(ec));
  if (ec) co_return fail("TLS handshake failed: " + tls_failure_text(secure.native_handle(), ec.message()));
  beast::get_lowest_layer(secure).expires_never();
  auto ws = std::make_unique<WebSocketOver<beast::ssl_stream<beast::tcp_stream>>>(std::move(secure));
  ec = co_await client_handshake(*ws, set_up(*ws, endpoint, options), endpoint.target, options.headers);
  if (ec) co_return fail("WebSocket handshake failed: " + ec.message());
  co_return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace zov::http
