#pragma once
// Opening a client WebSocket over ws or wss: resolve, connect, TLS, handshake. Shared by the
// socket.io client and the proxies' WebSocket bridge.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zov/async/asio.hpp"

#include <boost/asio/ssl/context.hpp>

#include "zov/core/error.hpp"
#include "zov/http/websocket.hpp"

namespace zov::http {

struct WebSocketEndpoint {
  std::string scheme;  // "ws" or "wss"; connect refuses any other
  std::string host;    // without brackets
  std::string port;    // decimal
  std::string target;  // path and query, "/" at least
};

// scheme://host[:port][/path][?query]; the fragment is dropped. The port defaults to 80 for ws and
// http, 443 for wss and https (which map to ws and wss). Fails when there is no scheme or no host.
Result<WebSocketEndpoint> parse_websocket_url(std::string_view url);

struct WebSocketConnectOptions {
  // Bounds resolving, connecting and both handshakes, and later the closing handshake; none: as
  // long as the system and the peer take.
  std::optional<std::chrono::milliseconds> timeout;
  // For wss: the trusted certificates. Peer certificates and host names are verified unless
  // verify_tls is false.
  asio::ssl::context* tls = nullptr;
  bool verify_tls = true;
  // Set on the handshake request after the generated fields, replacing any of the same name.
  WebSocketHeaders headers;
  // Largest message read (0: the WebSocket implementation's default).
  std::size_t read_message_max = 0;
};

// The open WebSocket, its I/O objects on `executor`. Failures: "unsupported URL scheme: <s>",
// "failed to resolve <host>: <why>", "failed to connect to <host>:<port>: <why>", "TLS handshake
// failed: <why>", "WebSocket handshake failed: <why>".
asio::awaitable<Result<std::unique_ptr<WebSocket>>> connect_websocket(asio::any_io_executor executor,
                                                           const WebSocketEndpoint& endpoint,
                                                           const WebSocketConnectOptions& options);

}  // namespace zov::http
