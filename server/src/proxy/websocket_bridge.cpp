#include "proxy/websocket_bridge.hpp"

#include <atomic>
#include <deque>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <openssl/ssl.h>

#include "pipe/runtime_debug_pipe.hpp"
#include "zov/core/log.hpp"
#include "zov/http/websocket_client.hpp"

namespace zov::server {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::string_view kLogTarget = "zov_server::proxy_transport";
constexpr std::uint64_t kTimedBridges = 128;
// Bounds our own closing handshakes (and the browser's opening one); relaying has no time limit.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Pings and pongs waiting for the other side; more are dropped (each side answers pings itself too).
constexpr std::size_t kMaxPendingControl = 16;

std::atomic<std::uint64_t> bridge_trace_ids{0};

auto use_ec(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

websocket::stream_base::timeout bridge_timeouts() {
  return {kHandshakeTimeout, websocket::stream_base::none(), false};
}

// Trusted roots for wss upstreams: the system's (SSL_CERT_FILE and SSL_CERT_DIR apply).
ssl::context& upstream_tls() {
  static ssl::context context = [] {
    ssl::context made(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(made.native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    made.set_default_verify_paths(ec);
    made.set_verify_mode(ssl::verify_peer);
    return made;
  }();
  return context;
}

struct ControlFrames {
  std::deque<std::pair<http::ControlFrame, websocket::ping_data>> pending;
  bool writing = false;
};

struct Session : std::enable_shared_from_this<Session> {
  Session(std::unique_ptr<http::WebSocket> browser_socket, std::unique_ptr<http::WebSocket> upstream_socket,
          asio::any_io_executor executor)
      : browser(std::move(browser_socket)), upstream(std::move(upstream_socket)), done(executor) {}

  std::unique_ptr<http::WebSocket> browser;
  std::unique_ptr<http::WebSocket> upstream;
  ControlFrames to_browser;
  ControlFrames to_upstream;
  int running = 2;
  asio::steady_timer done;

  // The first direction to stop ends the other at once: both connections are dropped.
  void direction_ended() {
    browser->drop();
    upstream->drop();
    if (--running == 0) done.cancel();
  }
};

asio::awaitable<void> write_control(std::shared_ptr<void> keep, http::WebSocket& ws, ControlFrames& frames) {
  while (!frames.pending.empty()) {
    auto frame = std::move(frames.pending.front());
    frames.pending.pop_front();
    beast::error_code ec;
    if (frame.first == http::ControlFrame::ping) {
      ec = co_await ws.ping(frame.second);
    } else {
      ec = co_await ws.pong(frame.second);
    }
    if (ec) frames.pending.clear();
  }
  frames.writing = false;
}

// Passes a ping or pong that one side received on to the other side.
void relay_control(std::shared_ptr<void> keep, http::WebSocket& to, ControlFrames& frames, http::ControlFrame kind,
                   std::string_view payload) {
  if (kind == http::ControlFrame::close || frames.pending.size() >= kMaxPendingControl) return;
  websocket::ping_data data;
  data.assign(payload.data(), std::min(payload.size(), data.max_size()));
  frames.pending.emplace_back(kind, data);
  if (frames.writing) return;
  frames.writing = true;
  asio::co_spawn(to.get_executor(), write_control(std::move(keep), to, frames), asio::detached);
}

// One direction: a message at a time, read whole and written whole; a close goes on without its
// code and reason and ends the direction.
asio::awaitable<void> relay_direction(std::shared_ptr<Session> session, http::WebSocket& from, http::WebSocket& to) {
  beast::flat_buffer buffer;
  for (;;) {
    auto ec = co_await from.read(buffer);
    if (ec == websocket::error::closed) {
      co_await to.close(websocket::close_reason());
      break;
    }
    if (ec) break;
    ec = co_await to.write(buffer.data(), from.got_text());
    if (ec) break;
    buffer.consume(buffer.size());
  }
  session->direction_ended();
}

asio::awaitable<void> relay_websocket_messages(std::unique_ptr<http::WebSocket> browser,
                                               std::unique_ptr<http::WebSocket> upstream) {
  auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<Session>(std::move(browser), std::move(upstream), executor);
  Session* raw = session.get();
  raw->browser->control_callback([raw](http::ControlFrame kind, std::string_view payload) {
    relay_control(raw->shared_from_this(), *raw->upstream, raw->to_upstream, kind, payload);
  });
  raw->upstream->control_callback([raw](http::ControlFrame kind, std::string_view payload) {
    relay_control(raw->shared_from_this(), *raw->browser, raw->to_browser, kind, payload);
  });
  raw->browser->set_timeouts(bridge_timeouts());
  raw->upstream->set_timeouts(bridge_timeouts());
  // A message is held whole already: it goes as one frame. In 4 KiB fragments, a page's browser hands each
  // fragment to the page's main thread on its own.
  raw->browser->auto_fragment(false);
  raw->upstream->auto_fragment(false);
  asio::co_spawn(executor, relay_direction(session, *raw->browser, *raw->upstream), asio::detached);
  asio::co_spawn(executor, relay_direction(session, *raw->upstream, *raw->browser), asio::detached);
  while (raw->running > 0) {
    raw->done.expires_at(asio::steady_timer::time_point::max());
    beast::error_code ec;
    co_await raw->done.async_wait(use_ec(ec));
  }
  // The callbacks hold no reference; clear them so nothing calls into a finished relay.
  raw->browser->control_callback({});
  raw->upstream->control_callback({});
}

// The browser's socket on `executor`, so that every part of the bridge runs on one strand.
Result<tcp::socket> rebind(tcp::socket socket, const asio::any_io_executor& executor) {
  beast::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return fail("cannot take over the connection", Error(ec.message()));
  const auto native = socket.release(ec);
  if (ec) return fail("cannot take over the connection", Error(ec.message()));
  return tcp::socket(executor, protocol, native);
}

asio::awaitable<void> accept_and_bridge(std::unique_ptr<http::Takeover> connection, tcp::socket socket,
                                        http::Headers headers, BridgeTarget target) {
  auto browser = std::make_unique<http::WebSocketOver<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)));
  browser->set_timeouts(bridge_timeouts());
  const auto ec = co_await http::server_handshake(*browser, connection->request);
  if (ec) co_return;  // the switch failed: there is no bridge to report
  connection.reset();
  co_await bridge_websocket(std::move(browser), headers, std::move(target));
}

}  // namespace

BridgeStartupTiming start_bridge_timing(std::string label) {
  BridgeStartupTiming timing;
  timing.bridge_label = std::move(label);
  timing.start = std::chrono::steady_clock::now();
  if (runtime_debug_env_enabled()) timing.trace_id = bridge_trace_ids.fetch_add(1) + 1;
  return timing;
}

void record_startup_phase(const BridgeStartupTiming& timing, std::string_view phase) {
  if (timing.trace_id < 1 || timing.trace_id > kTimedBridges) return;
  const auto elapsed = std::chrono::steady_clock::now() - timing.start;
  const double elapsed_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  log::info(kLogTarget, "websocket_startup_timing",
            {{"trace_id", timing.trace_id},
             {"bridge_label", timing.bridge_label},
             {"phase", phase},
             {"elapsed_ms", elapsed_ms}});
}

HandshakeHeaders copy_bridge_request_headers(const http::Headers& headers) {
  HandshakeHeaders out;
  for (const char* name : {"origin", "cookie", "user-agent", "sec-websocket-protocol"}) {
    if (auto value = headers.get(name)) out.emplace_back(name, std::string(*value));
  }
  return out;
}

http::Response bridge_upgrade(const http::Request& request, BridgeTarget target) {
  http::Response response;
  response.takeover = [headers = request.headers, target = std::move(target)](
                          std::unique_ptr<http::Takeover> connection) mutable {
    // Moved here, on the thread that served the request, to a strand of a thread of its own.
    auto strand = asio::make_strand(http::executor_for_stream(connection->stream.get_executor()));
    connection->stream.expires_never();
    auto socket = rebind(connection->stream.release_socket(), strand);
    connection->place.reset();
    if (!socket) return;
    asio::co_spawn(strand,
                   accept_and_bridge(std::move(connection), std::move(*socket), std::move(headers), std::move(target)),
                   asio::detached);
  };
  return response;
}

asio::awaitable<void> bridge_websocket(std::unique_ptr<http::WebSocket> browser, const http::Headers& headers,
                                       BridgeTarget target) {
  const BridgeStartupTiming timing = start_bridge_timing(target.label);
  record_startup_phase(timing, "downstream_upgraded");
  auto endpoint = http::parse_websocket_url(target.url);
  if (!endpoint) {
    record_startup_phase(timing, "upstream_request_failed");
    log::warn(kLogTarget, "failed to build upstream websocket request",
              {{"error", endpoint.error().chain_text()}, {"upstream_url", target.url}, {"bridge_label", target.label}});
    co_return;
  }
  http::WebSocketConnectOptions options;
  options.headers = copy_bridge_request_headers(headers);
  for (auto& [name, value] : target.extra_headers) {
    std::erase_if(options.headers, [&](const auto& field) { return beast::iequals(field.first, name); });
    options.headers.emplace_back(name, value);
  }
  if (endpoint->scheme == "wss") options.tls = &upstream_tls();

  record_startup_phase(timing, "upstream_connect_begin");
  auto executor = co_await asio::this_coro::executor;
  auto upstream = co_await http::connect_websocket(executor, *endpoint, options);
  if (!upstream) {
    record_startup_phase(timing, "upstream_connect_failed");
    log::warn(kLogTarget, "failed to connect upstream websocket",
              {{"error", upstream.error().chain_text()}, {"upstream_url", target.url}, {"bridge_label", target.label}});
    co_return;
  }
  record_startup_phase(timing, "upstream_connected");
  co_await relay_websocket_messages(std::move(browser), std::move(*upstream));
  record_startup_phase(timing, "bridge_closed");
}

}  // namespace zov::server
