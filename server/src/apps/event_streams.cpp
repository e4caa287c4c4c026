#include "apps/event_streams.hpp"

#include <boost/beast/core/tcp_stream.hpp>

#include "apps/events.hpp"
#include "request_types/http_records.hpp"
#include "zov/core/text.hpp"
#include "zov/http/json_response.hpp"
#include "zov/http/websocket.hpp"
#include "zov/http/websocket_upgrade.hpp"
#include "zov/records/http_body.hpp"

namespace zov::server {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxClientMessage = 64 * 1024;  // client messages are read only to be dropped

class AppsEventStream final : public http::BodyStream {
 public:
  AppsEventStream(SharedState state, std::optional<std::string> app_id, std::chrono::milliseconds keep_alive)
      : state_(std::move(state)),
        app_id_(std::move(app_id)),
        keep_alive_(keep_alive),
        events_(state_->app_events.subscribe()) {}

  asio::awaitable<std::optional<std::string>> next() override {
    if (!sent_snapshot_) {
      sent_snapshot_ = true;
      co_return co_await snapshot("apps_snapshot");
    }
    auto item = co_await events_.recv_until(Clock::now() + keep_alive_);
    if (auto* event = std::get_if<AppsEvent>(&item)) co_return app_event_sse(*event);
    if (std::holds_alternative<async::TimedOut>(item)) co_return std::string(": ping\n\n");
    if (std::holds_alternative<async::Lagged<AppsEvent>>(item)) co_return co_await snapshot("catalog_snapshot");
    co_return std::nullopt;  // the channel closed
  }

 private:
  asio::awaitable<std::string> snapshot(const char* type) {
    Json payload = co_await build_catalog_snapshot(state_, app_id_);
    co_return app_event_sse(AppsEvent{type, std::move(payload)});
  }

  SharedState state_;
  std::optional<std::string> app_id_;
  std::chrono::milliseconds keep_alive_;
  async::Receiver<AppsEvent> events_;
  bool sent_snapshot_ = false;
};

asio::awaitable<bool> send_text(http::WebSocket& ws, const std::string& text) {
  const auto ec = co_await ws.write(asio::buffer(text), true);
  co_return !ec;
}

// Reads and drops what the browser sends; a close, an error or the end of the connection stops the
// session's wait for events.
asio::awaitable<void> drain_client(std::shared_ptr<http::WebSocket> ws,
                                   std::shared_ptr<async::Receiver<AppsEvent>> events) {
  beast::flat_buffer buffer;
  for (;;) {
    const auto ec = co_await ws->read(buffer);
    if (ec) break;
    buffer.clear();
  }
  events->stop();
}

}  // namespace

std::shared_ptr<http::BodyStream> apps_event_stream(SharedState state, std::optional<std::string> app_id,
                                                    std::chrono::milliseconds keep_alive) {
  if (app_id) {
    app_id = std::string(trim(*app_id));
    if (app_id->empty()) app_id.reset();
  }
  return std::make_shared<AppsEventStream>(std::move(state), std::move(app_id), keep_alive);
}

http::Handler stream_apps_events(SharedState state, std::chrono::milliseconds keep_alive) {
  return [state, keep_alive](http::Request request) -> asio::awaitable<http::Response> {
    auto query = records::query<records::AppEventsQuery>(request);
    if (!query) co_return std::move(query.error());
    http::Response response;
    response.status = 200;
    response.headers.add("content-type", "text/event-stream");
    response.headers.add("cache-control", "no-cache");
    response.headers.add("connection", "keep-alive");
    response.headers.add("x-accel-buffering", "no");
    response.stream = apps_event_stream(state, std::move(query->app_id), keep_alive);
    co_return response;
  };
}

http::Handler upgrade_apps_socket(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    if (auto refused = http::refuse_websocket_upgrade(request)) co_return std::move(*refused);
    http::Response response;
    response.takeover = [state](std::unique_ptr<http::Takeover> connection) {
      auto strand = asio::make_strand(connection->stream.get_executor());
      asio::co_spawn(strand, run_apps_socket(std::move(connection), state), asio::detached);
    };
    co_return response;
  };
}

asio::awaitable<void> run_apps_socket(std::unique_ptr<http::Takeover> connection, SharedState state) {
  connection->stream.expires_never();
  auto ws = std::make_shared<http::WebSocketOver<beast::tcp_stream>>(std::move(connection->stream));
  ws->set_timeouts(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
  ws->read_message_max(kMaxClientMessage);
  if (co_await http::server_handshake(*ws, connection->request)) co_return;

  // Subscribed before the snapshot is read: what changes after it reaches this client, in order.
  auto events = std::make_shared<async::Receiver<AppsEvent>>(state->app_events.subscribe());
  Json first = co_await build_catalog_snapshot(state, std::nullopt);
  const std::string opening = app_event_json(AppsEvent{"apps_snapshot", std::move(first)});
  const bool sent = co_await send_text(*ws, opening);
  if (!sent) co_return;
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, drain_client(ws, events), asio::detached);

  for (;;) {
    auto item = co_await events->recv_until(Clock::time_point::max());
    std::string text;
    if (auto* event = std::get_if<AppsEvent>(&item)) {
      text = app_event_json(*event);
    } else if (std::holds_alternative<async::Lagged<AppsEvent>>(item)) {
      Json snapshot = co_await build_catalog_snapshot(state, std::nullopt);
      text = app_event_json(AppsEvent{"catalog_snapshot", std::move(snapshot)});
    } else {
      break;  // the channel closed, or the browser's side ended
    }
    const bool delivered = co_await send_text(*ws, text);
    if (!delivered) break;
  }
  // Ends the reader too; no close frame of our own.
  ws->drop();
}

}  // namespace zov::server
