#include "framework_services/run_targets/run_target_tunnel.hpp"

#include <vector>

#include <boost/beast/core/tcp_stream.hpp>

#include "zov/core/log.hpp"
#include "zov/http/json_response.hpp"
#include "zov/http/websocket.hpp"
#include "zov/http/websocket_upgrade.hpp"

namespace zov::server::run_targets {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kLogTarget = "zov_server";

// The two directions run as two tasks, one chunk in flight each (a WebSocket read cannot be
// cancelled without ending the stream, so the two cannot share one wait). The first to end shuts
// the tunnel down; the other then fails its wait and returns.
struct Tunnel {
  Tunnel(std::unique_ptr<http::WebSocket> ws, tcp::socket socket) : ws(std::move(ws)), socket(std::move(socket)) {}
  std::unique_ptr<http::WebSocket> ws;
  tcp::socket socket;
  bool ending = false;

  asio::awaitable<void> end() {
    if (ending) co_return;
    ending = true;
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
    co_await ws->close(websocket::close_code::normal);
  }
};

// Browser to development server: binary messages written whole; anything else ends the tunnel.
// Pings are answered by the WebSocket library with the same payload.
asio::awaitable<void> browser_to_server(std::shared_ptr<Tunnel> tunnel) {
  beast::flat_buffer message;
  for (;;) {
    auto ec = co_await tunnel->ws->read(message);
    if (ec || tunnel->ws->got_text() || tunnel->ending) break;
    const std::size_t size = message.size();
    const std::size_t written =
        co_await asio::async_write(tunnel->socket, message.data(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || (size > 0 && written == 0)) break;
    message.consume(size);
  }
  co_await tunnel->end();
}

// Development server to browser: each read becomes one binary message of exactly its bytes.
asio::awaitable<void> server_to_browser(std::shared_ptr<Tunnel> tunnel) {
  std::vector<char> buffer(kTunnelReadBuffer);
  for (;;) {
    beast::error_code ec;
    const std::size_t n =
        co_await tunnel->socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0 || tunnel->ending) break;
    ec = co_await tunnel->ws->write(asio::buffer(buffer.data(), n), false);
    if (ec) break;
  }
  co_await tunnel->end();
}

}  // namespace

http::Handler run_target_tunnel_handler(std::shared_ptr<RunTargetRegistry> registry) {
  return [registry](http::Request request) -> asio::awaitable<http::Response> {
    if (auto refused = http::refuse_websocket_upgrade(request)) co_return std::move(*refused);
    const auto port = registry->touch(request.params["ticket"]);
    if (!port) co_return http::json_error_response(404, "Run target route is missing or expired");
    http::Response response;
    response.takeover = [port = *port](std::unique_ptr<http::Takeover> connection) {
      auto strand = asio::make_strand(connection->stream.get_executor());
      asio::co_spawn(strand, run_target_tunnel(std::move(connection), port), asio::detached);
    };
    co_return response;
  };
}

asio::awaitable<void> run_target_tunnel(std::unique_ptr<http::Takeover> connection, std::uint16_t port) {
  connection->stream.expires_never();
  auto ws = std::make_unique<http::WebSocketOver<beast::tcp_stream>>(std::move(connection->stream));
  ws->read_message_max(kTunnelMessageMax);
  auto ec = co_await http::server_handshake(*ws, connection->request);
  if (ec) co_return;

  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    log::warn(kLogTarget, "run target loopback connection failed", {{"error", ec.message()}, {"port", port}});
    ws->drop();  // no close frame
    co_return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto tunnel = std::make_shared<Tunnel>(std::move(ws), std::move(socket));
  asio::co_spawn(executor, browser_to_server(tunnel), asio::detached);
  co_await server_to_browser(tunnel);
}

}  // namespace zov::server::run_targets
