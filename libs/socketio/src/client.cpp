#include "zov/socketio/client.hpp"

#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "handlers.hpp"
#include "ids.hpp"
#include "zov/async/event.hpp"
#include "zov/async/oneshot.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/log.hpp"
#include "zov/http/websocket_client.hpp"

namespace zov::socketio {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

namespace {

constexpr std::string_view kLogTarget = "zov_socketio";

auto use_ec(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string path;  // the namespace part, "/" when none
};

Result<Url> parse_url(std::string_view text) {
  Url url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return fail("invalid socket.io URL: " + std::string(text));
  std::string_view scheme = text.substr(0, scheme_end);
  if (scheme == "http" || scheme == "ws") {
    url.port = "80";
  } else if (scheme == "https" || scheme == "wss") {
    url.tls = true;
    url.port = "443";
  } else {
    return fail("unsupported URL scheme: " + std::string(scheme));
  }
  std::string_view rest = text.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid socket.io URL: " + std::string(text));
    url.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') url.port = std::string(authority.substr(close + 2));
  } else {
    auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) url.port = std::string(authority.substr(colon + 1));
  }
  if (url.host.empty() || url.port.empty()) return fail("invalid socket.io URL: " + std::string(text));
  url.path = path.empty() ? "/" : std::string(path);
  return url;
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  using Strand = asio::strand<asio::any_io_executor>;

  Impl(asio::any_io_executor executor, ClientOptions opts)
      : strand(asio::make_strand(executor)),
        options(std::move(opts)),
        tls(ssl::context::tls_client),
        wake(strand),
        watchdog(strand),
        retry_timer(strand) {}

  Strand strand;
  ClientOptions options;
  Url url;
  std::string nsp;
  ssl::context tls;

  std::map<std::string, ClientEventHandler> handlers;
  std::function<void()> connect_handler;
  std::function<void(const std::string&)> disconnect_handler;

  // Strand only.
  std::shared_ptr<http::WebSocket> transport;
  std::deque<EnginePacket> outbox;
  asio::steady_timer wake;
  asio::steady_timer watchdog;
  asio::steady_timer retry_timer;
  std::uint64_t generation = 0;  // one per connection; stale writers and timers compare it
  bool timed_out = false;
  bool parse_failed = false;
  bool closing = false;
  bool flush_and_close = false;
  bool server_disconnected = false;
  std::map<std::uint64_t, std::function<void(Result<Json>)>> acks;
  std::uint64_t next_ack = 0;
  std::optional<PendingPacket> partial;
  std::vector<std::string> attachments;
  std::optional<async::OneshotSender<Result<void>>> first_connect;
  bool started = false;
  async::Event finished;

  std::atomic<bool> is_connected{false};
  mutable std::mutex id_mu;
  std::string sid;

  struct SessionEnd {
    bool was_connected;
    std::string reason;
    bool refused = false;  // the server answered the namespace connect with CONNECT_ERROR
  };

  void send(EnginePacket packet) {
    outbox.push_back(std::move(packet));
    wake.cancel();
  }

  void send_packet(const Packet& packet) {
    auto encoded = encode_packet(packet);
    send({EngineType::message, std::move(encoded.text), false});
    for (auto& attachment : encoded.attachments) send({EngineType::message, std::move(attachment), true});
  }

  // Aborts the connection when the deadline passes without a new arm().
  void arm(std::chrono::milliseconds delay) {
    watchdog.expires_after(delay);
    watchdog.async_wait(asio::bind_executor(
        strand, [self = shared_from_this(), current = generation](beast::error_code ec) {
          if (ec || current != self->generation || !self->transport) return;
          self->timed_out = true;
          self->transport->drop();
        }));
  }

  asio::awaitable<Result<std::shared_ptr<http::WebSocket>>> open_transport() {
    auto executor = co_await asio::this_coro::executor;
    http::WebSocketEndpoint endpoint;
    endpoint.scheme = url.tls ? "wss" : "ws";
    endpoint.host = url.host;
    endpoint.port = url.port;
    endpoint.target = options.path;
    if (!endpoint.target.ends_with('/')) endpoint.target += '/';
    endpoint.target += "?EIO=4&transport=websocket";
    for (const auto& [name, value] : options.query) {
      endpoint.target += "&" + detail::encode_query_component(name) + "=" + detail::encode_query_component(value);
    }
    http::WebSocketConnectOptions connect;
    connect.timeout = options.connect_timeout;
    connect.tls = &tls;
    connect.verify_tls = options.verify_tls;
    connect.headers = options.headers;
    connect.read_message_max = options.max_payload;
    auto socket = co_await http::connect_websocket(executor, endpoint, connect);
    if (!socket) co_return fail(socket.error());
    co_return std::shared_ptr<http::WebSocket>(std::move(*socket));
  }

  static asio::awaitable<void> writer(std::shared_ptr<Impl> self, std::uint64_t current,
                                      std::shared_ptr<http::WebSocket> transport) {
    while (true) {
      while (self->outbox.empty() && current == self->generation && !self->flush_and_close) {
        beast::error_code ec;
        self->wake.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake.async_wait(use_ec(ec));
      }
      if (current != self->generation) co_return;
      if (self->outbox.empty()) {
        co_await transport->close(websocket::close_code::normal);
        co_return;
      }
      EnginePacket packet = std::move(self->outbox.front());
      self->outbox.pop_front();
      const std::string frame = encode_frame(packet);
      auto ec = co_await transport->write(asio::buffer(frame), !packet.binary);
      if (ec) {
        transport->drop();
        co_return;
      }
    }
  }

  // As socket.io-client does, a packet it cannot read ends the connection ("parse error").
  void parse_error(const std::string& what) {
    log::debug(kLogTarget, "invalid packet from the server", {{"error", what}});
    parse_failed = true;
    if (transport) transport->drop();
  }

  // One Engine.IO message from the server: a packet or one of its attachments.
  void on_message(EnginePacket message) {
    std::optional<Packet> packet;
    if (message.binary) {
      if (!partial) return parse_error("unexpected binary attachment");
      attachments.push_back(std::move(message.data));
      if (attachments.size() < partial->attachments) return;
      auto joined = attach_binary(std::move(*partial), std::move(attachments));
      partial.reset();
      attachments.clear();
      if (!joined) return parse_error(joined.error().message());
      packet = std::move(*joined);
    } else {
      if (partial) return parse_error("text packet while attachments were expected");
      auto pending = decode_packet(message.data, options.decode);
      if (!pending) return parse_error(pending.error().message());
      if (pending->attachments > 0) {
        partial = std::move(*pending);
        attachments.clear();
        return;
      }
      packet = std::move(pending->packet);
    }
    if (packet->nsp != nsp) return;
    try {
      dispatch(std::move(*packet));
    } catch (const std::exception& e) {
      parse_error(e.what());
    }
  }

  void dispatch(Packet packet) {
    switch (packet.type) {
      case PacketType::event:
      case PacketType::binary_event:
        return on_event(std::move(packet));
      case PacketType::ack:
      case PacketType::binary_ack: {
        if (!packet.id) return;
        auto found = acks.find(*packet.id);
        if (found == acks.end()) return;
        auto done = std::move(found->second);
        acks.erase(found);
        // An ack without a payload answers with no arguments, as socket.io reads it.
        done(packet.data.is_discarded() ? Json::array() : std::move(packet.data));
        return;
      }
      case PacketType::disconnect:
        server_disconnected = true;
        if (transport) transport->drop();
        return;
      default:
        return;
    }
  }

  void on_event(Packet packet) {
    Json& data = packet.data;
    std::string name = data[0].is_string() ? data[0].get<std::string>() : data[0].dump();
    auto handler = handlers.find(name);
    if (handler == handlers.end()) return;
    Json args = Json::array();
    for (std::size_t i = 1; i < data.size(); ++i) args.push_back(std::move(data[i]));
    ClientAck ack = [](Json) {};
    if (packet.id) {
      auto sent = std::make_shared<std::atomic<bool>>(false);
      ack = [self = shared_from_this(), id = *packet.id, current = generation, sent](Json reply) {
        if (sent->exchange(true)) return;
        if (!reply.is_array()) reply = Json::array({std::move(reply)});
        asio::post(self->strand, [self, id, current, reply = std::move(reply)]() mutable {
          if (current == self->generation && self->is_connected) {
            self->send_packet({PacketType::ack, self->nsp, id, std::move(reply)});
          }
        });
      };
    }
    detail::run_handler(name, [&] { handler->second(std::move(args), std::move(ack)); });
  }

  asio::awaitable<SessionEnd> session() {
    ++generation;
    timed_out = false;
    parse_failed = false;
    server_disconnected = false;
    flush_and_close = false;
    partial.reset();
    outbox.clear();
    auto opened = co_await open_transport();
    if (!opened) co_return SessionEnd{false, opened.error().message()};
    if (closing) {
      (*opened)->drop();
      co_return SessionEnd{false, "io client disconnect"};
    }
    transport = *opened;
    auto current_transport = transport;
    arm(options.connect_timeout);

    // The open packet, then the namespace connect.
    beast::flat_buffer buffer;
    auto ec = co_await transport->read(buffer);
    auto end_before_connect = [&](std::string why, bool refused = false) {
      transport->drop();
      transport.reset();
      ++generation;
      return SessionEnd{false, std::move(why), refused};
    };
    if (ec) co_return end_before_connect(timed_out ? "connect timeout" : "connection failed: " + ec.message());
    auto open = decode_text_frame(beast::buffers_to_string(buffer.data()));
    if (!open || open->type != EngineType::open) co_return end_before_connect("invalid open packet");
    auto settings = json_text::parse(open->data);
    if (!settings || !settings->is_object()) co_return end_before_connect("invalid open packet");
    const auto heartbeat = std::chrono::milliseconds(settings->value("pingInterval", 25000) +
                                                     settings->value("pingTimeout", 20000));

    Packet connect_packet{PacketType::connect, nsp, std::nullopt, options.auth};
    const std::string connect_frame = encode_frame({EngineType::message, encode_packet(connect_packet).text, false});
    ec = co_await transport->write(asio::buffer(connect_frame), true);
    if (ec) co_return end_before_connect("connection failed: " + ec.message());
    while (true) {
      buffer.clear();
      ec = co_await transport->read(buffer);
      if (ec) co_return end_before_connect(timed_out ? "connect timeout" : "connection failed: " + ec.message());
      if (!transport->got_text()) continue;
      auto frame = decode_text_frame(beast::buffers_to_string(buffer.data()));
      if (!frame) co_return end_before_connect("invalid packet");
      if (frame->type == EngineType::ping) {
        const std::string pong = encode_frame({EngineType::pong, frame->data, false});
        ec = co_await transport->write(asio::buffer(pong), true);
        if (ec) co_return end_before_connect("connection failed: " + ec.message());
        continue;
      }
      if (frame->type != EngineType::message) continue;
      auto reply = decode_packet(frame->data, options.decode);
      if (!reply || reply->packet.nsp != nsp) continue;
      if (reply->packet.type == PacketType::connect_error) {
        const Json& data = reply->packet.data;
        std::string message = data.is_string() ? data.get<std::string>()
                              : data.is_object() ? data.value("message", "connection refused")
                                                 : "connection refused";
        co_return end_before_connect(message, true);
      }
      if (reply->packet.type == PacketType::connect) {
        std::lock_guard lock(id_mu);
        sid = reply->packet.data.is_object() ? reply->packet.data.value("sid", "") : "";
        break;
      }
    }

    is_connected = true;
    arm(heartbeat);
    asio::co_spawn(strand, writer(shared_from_this(), generation, transport), asio::detached);
    if (first_connect) {
      first_connect->send(Result<void>());
      first_connect.reset();
    }
    if (connect_handler) detail::run_handler("connect", connect_handler);

    std::string reason;
    while (true) {
      buffer.clear();
      ec = co_await transport->read(buffer);
      if (ec) {
        reason = closing            ? "io client disconnect"
                 : server_disconnected ? "io server disconnect"
                 : timed_out        ? "ping timeout"
                 : parse_failed     ? "parse error"
                 : ec == websocket::error::closed ? "transport close"
                                                  : "transport error";
        break;
      }
      std::string data = beast::buffers_to_string(buffer.data());
      if (!transport->got_text()) {
        on_message({EngineType::message, std::move(data), true});
        continue;
      }
      auto frame = decode_text_frame(data);
      if (!frame) continue;
      if (frame->type == EngineType::ping) {
        arm(heartbeat);
        send({EngineType::pong, std::move(frame->data), false});
      } else if (frame->type == EngineType::message) {
        on_message(std::move(*frame));
      } else if (frame->type == EngineType::close) {
        transport->drop();
      }
    }

    is_connected = false;
    {
      std::lock_guard lock(id_mu);
      sid.clear();
    }
    ++generation;
    outbox.clear();
    wake.cancel();
    watchdog.cancel();
    transport->drop();
    transport.reset();
    auto pending = std::move(acks);
    acks.clear();
    for (auto& [id, done] : pending) done(fail("socket has been disconnected"));
    if (disconnect_handler) detail::run_handler("disconnect", [&] { disconnect_handler(reason); });
    co_return SessionEnd{true, reason};
  }

  std::chrono::milliseconds backoff(unsigned attempt) {
    static thread_local std::mt19937 random{std::random_device{}()};
    double delay = double(options.reconnect_delay.count()) * std::pow(2.0, double(std::min(attempt, 30u)));
    if (options.randomization_factor > 0) {
      std::uniform_real_distribution<double> unit(0.0, 1.0);
      const double deviation = unit(random) * options.randomization_factor * delay;
      delay = (int(unit(random) * 10) & 1) ? delay + deviation : delay - deviation;
    }
    delay = std::min(delay, double(options.reconnect_delay_max.count()));
    return std::chrono::milliseconds(std::max<long long>(0, static_cast<long long>(delay)));
  }

  bool retries(const SessionEnd& end, unsigned attempts) const {
    if (closing || !options.reconnect) return false;
    // Before the first connection only a failed transport is retried; a refusal answers connect().
    if (first_connect && (end.refused || !options.retry_first_connect)) return false;
    if (end.reason == "io server disconnect" && !options.reconnect_on_server_disconnect) return false;
    return !options.max_reconnect_attempts || attempts < *options.max_reconnect_attempts;
  }

  static asio::awaitable<void> run(std::shared_ptr<Impl> self) {
    unsigned attempts = 0;
    std::string failure;
    while (true) {
      SessionEnd end = co_await self->session();
      if (end.was_connected) attempts = 0;
      const bool again = self->retries(end, attempts);
      failure = std::move(end.reason);
      if (!again) break;
      beast::error_code ec;
      self->retry_timer.expires_after(self->backoff(attempts));
      ++attempts;
      co_await self->retry_timer.async_wait(use_ec(ec));
      if (self->closing) break;
    }
    if (self->first_connect) {
      self->first_connect->send(fail(failure));
      self->first_connect.reset();
    }
    self->finished.set();
  }
};

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

Client::~Client() {
  asio::post(impl_->strand, [impl = impl_] {
    impl->closing = true;
    impl->retry_timer.cancel();
    if (impl->transport) impl->transport->drop();
  });
}

void Client::on(std::string event, ClientEventHandler handler) { impl_->handlers[std::move(event)] = std::move(handler); }
void Client::on_connect(std::function<void()> handler) { impl_->connect_handler = std::move(handler); }
void Client::on_disconnect(std::function<void(const std::string&)> handler) {
  impl_->disconnect_handler = std::move(handler);
}

bool Client::connected() const { return impl_->is_connected; }

std::string Client::id() const {
  std::lock_guard lock(impl_->id_mu);
  return impl_->sid;
}

asio::awaitable<Result<void>> Client::connect() {
  auto url = parse_url(impl_->options.url);
  if (!url) co_return fail(url.error());
  if (impl_->started) co_return fail("the client was already started");
  impl_->started = true;
  impl_->url = *url;
  impl_->nsp = impl_->options.nsp.value_or(url->path);
  if (url->tls) {
    boost::system::error_code ec;
    impl_->tls.set_default_verify_paths(ec);
    if (!impl_->options.ca_file.empty()) {
      impl_->tls.load_verify_file(impl_->options.ca_file, ec);
      if (ec) co_return fail("failed to load CA file " + impl_->options.ca_file + ": " + ec.message());
    }
  }
  auto [sender, receiver] = async::oneshot<Result<void>>();
  impl_->first_connect.emplace(std::move(sender));
  asio::co_spawn(impl_->strand, Impl::run(impl_), asio::detached);
  auto result = co_await receiver.wait();
  if (!result) co_return fail("socket.io client stopped");
  co_return std::move(*result);
}

Result<void> Client::emit(std::string event, Json args) {
  if (!impl_->is_connected) return fail("socket is not connected");
  Json data = event_data(std::move(event), std::move(args));
  asio::post(impl_->strand, [impl = impl_, data = std::move(data)]() mutable {
    if (impl->is_connected) impl->send_packet({PacketType::event, impl->nsp, std::nullopt, std::move(data)});
  });
  return {};
}

asio::awaitable<Result<Json>> Client::emit_with_ack(std::string event, Json args, std::chrono::milliseconds timeout) {
  if (!impl_->is_connected) co_return fail("socket is not connected");
  Json data = event_data(std::move(event), std::move(args));
  auto [sender, receiver] = async::oneshot<Result<Json>>();
  auto shared_sender = std::make_shared<async::OneshotSender<Result<Json>>>(std::move(sender));
  auto id = std::make_shared<std::optional<std::uint64_t>>();  // touched on the strand only
  asio::post(impl_->strand, [impl = impl_, data = std::move(data), shared_sender, id]() mutable {
    if (!impl->is_connected) {
      shared_sender->send(fail("socket is not connected"));
      return;
    }
    const std::uint64_t ack_id = impl->next_ack++;
    *id = ack_id;
    impl->acks.emplace(ack_id, [shared_sender](Result<Json> reply) { shared_sender->send(std::move(reply)); });
    impl->send_packet({PacketType::event, impl->nsp, ack_id, std::move(data)});
  });
  auto result = co_await receiver.wait_for(timeout);
  if (auto* reply = std::get_if<0>(&result)) co_return std::move(*reply);
  if (std::holds_alternative<async::TimedOut>(result)) {
    asio::post(impl_->strand, [impl = impl_, id] {
      if (*id) impl->acks.erase(**id);
    });
    co_return fail("operation has timed out");
  }
  co_return fail("socket has been disconnected");
}

asio::awaitable<void> Client::disconnect() {
  auto impl = impl_;
  if (!impl->started) co_return;
  asio::post(impl->strand, [impl] {
    impl->closing = true;
    impl->retry_timer.cancel();
    if (impl->is_connected) {
      impl->send_packet({PacketType::disconnect, impl->nsp, std::nullopt, Json(Json::value_t::discarded)});
      impl->flush_and_close = true;
      impl->wake.cancel();
    } else if (impl->transport) {
      impl->transport->drop();
    }
  });
  co_await impl->finished.wait();
}

}  // namespace zov::socketio
