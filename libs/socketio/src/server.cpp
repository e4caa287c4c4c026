/*
 * Serves Socket.IO on top of Engine.IO protocol 4, over HTTP long polling and WebSocket. A request
 * enters through the server's HTTP layer, which opens a session, hands a poll or POST to an
 * existing one, or takes the stream over for a WebSocket. Incoming frames are decoded into packets
 * and dispatched to the socket of their namespace, whose handlers run on the session's strand.
 * Outgoing packets go the other way into one outbox per session, emptied by a waiting poll or by
 * the WebSocket writer. Session state belongs to the strand; the session table, the rooms and the
 * send budget have mutexes of their own, so that other threads can use them. Closing a session
 * takes it out of the table and runs the disconnect handlers of its sockets.
 */
#include "zov/socketio/server.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "coalescing_layer.hpp"
#include "handlers.hpp"
#include "ids.hpp"
#include "zov/core/log.hpp"
#include "zov/core/text.hpp"
#include "zov/http/takeover.hpp"
#include "zov/http/websocket.hpp"

namespace zov::socketio {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Strand = asio::strand<asio::any_io_executor>;

using WsStream = http::WebSocketOver<CoalescingLayer>;

namespace {

constexpr std::string_view kLogTarget = "zov_socketio";
// How long a closing WebSocket may take over its close handshake before close() drops the stream.
constexpr std::chrono::seconds kCloseGrace{5};

// The ordered JSON type keeps `code` ahead of `message` in the body; the plain one would sort keys
// by name.
http::Response engine_error(unsigned status, int code, std::string_view message) {
  nlohmann::ordered_json body = {{"code", code}, {"message", message}};
  return http::Response::json_text(status, body.dump());
}

http::Response polling_response(std::string body) {
  return http::Response::text(200, std::move(body), "text/plain; charset=UTF-8");
}

// Makes an await store its error in `ec` instead of throwing. The waits here are routinely
// cancelled as a wake-up signal, so a cancelled wait must not surface as an exception.
auto use_ec(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Whether the endpoint at `endpoint` serves `path`: itself and what is under it.
bool serves(std::string_view endpoint, std::string_view path) {
  // With the endpoint "/io", "/io" and "/io/x" are served while "/iox" is not. The size test comes
  // before the index, which would otherwise read past the end when both are equally long.
  return path == endpoint || (path.starts_with(endpoint) && path.size() > endpoint.size() && path[endpoint.size()] == '/');
}

// Why a connection closed; the text its sockets' disconnect handlers see.
enum class Reason {
  transport_close,
  transport_error,
  parse_error,
  ping_timeout,
  polling_overlap,
  server_shutdown,
  connect_timeout,
};

// Why a socket left its namespace alone.
enum class SocketReason { client_disconnect, server_disconnect };

// `names` picks between two vocabularies for the same reason. In the plain one a polling overlap
// reads like any transport error; in the other it has a name of its own.
std::string reason_text(Reason reason, bool names) {
  switch (reason) {
    case Reason::transport_close:
      return names ? "TransportClose" : "transport close";
    case Reason::transport_error:
      return names ? "TransportError" : "transport error";
    case Reason::parse_error:
      return names ? "PacketParsingError" : "parse error";
    case Reason::ping_timeout:
      return names ? "HeartbeatTimeout" : "ping timeout";
    case Reason::polling_overlap:
      return names ? "MultipleHttpPollingError" : "transport error";
    case Reason::server_shutdown:
      return names ? "ClosingServer" : "server shutting down";
    case Reason::connect_timeout:
      return "connect timeout";  // no socket is there to see it
  }
  // Reached by no enumerator; it gives the function a value after the switch.
  return {};
}

std::string reason_text(SocketReason reason, bool names) {
  if (reason == SocketReason::client_disconnect) return names ? "ClientNSDisconnect" : "client namespace disconnect";
  return names ? "ServerNSDisconnect" : "server namespace disconnect";
}

// The largest frame the connection copies and frames itself; larger ones the WebSocket writes.
constexpr std::size_t kCopiedFrameBytes = 16 * 1024;

// Appends a final, unmasked WebSocket frame of at most kCopiedFrameBytes, as a server sends it: a
// binary message, or a text message of an Engine.IO packet (its type, then its data).
void append_frame(std::string& out, bool binary, EngineType type, std::string_view payload) {
  static_assert(kCopiedFrameBytes < 0xffff, "two length bytes");
  // The type byte of a text message is part of the WebSocket payload, so it counts toward the
  // frame length; binary messages carry no type.
  const std::size_t length = payload.size() + (binary ? 0 : 1);
  // The high bit marks the frame as final, the low bits are the opcode: 2 for binary, 1 for text.
  out += static_cast<char>(0x80 | (binary ? 0x2 : 0x1));
  // Lengths up to 125 fit in the second byte. From 126 on that byte is 126 and the length follows
  // in two bytes, high byte first: a text payload of 299 bytes has length 300 and gives 126, 1,
  // 44.
  if (length < 126) {
    out += static_cast<char>(length);
  } else {
    out += static_cast<char>(126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
  }
  if (!binary) out += static_cast<char>(type);
  out += payload;
}

// The size charged to the send buffer, with one extra byte for each frame. Reserving and releasing
// both use this figure and must agree on it. It is never 0, the value release() takes to mean "not
// counted".
std::size_t encoded_bytes(const EncodedPacket& encoded) {
  std::size_t bytes = encoded.text.size() + 1;
  for (const auto& attachment : encoded.attachments) bytes += attachment.size() + 1;
  return bytes;
}

}  // namespace

// Declared ahead because a socket's state points back at its connection.
class Connection;

// Shared by the Namespace handles and by the sockets in the namespace. `mu` guards the two maps;
// the name, handlers and hooks are read without it, so they are to be set before the namespace is
// in use.
struct Namespace::Impl {
  std::string name;
  ConnectHandler on_connect;
  DisconnectHandler on_disconnect;
  NamespaceHooks hooks;  // when hooks.check is set, it admits instead of on_connect

  mutable std::mutex mu;
  // Weak, so that membership does not keep a socket alive: the connection's own map owns it. An
  // expired entry is skipped on lookup.
  std::map<std::string, std::weak_ptr<Socket>> sockets;
  // A room exists while it has members; leave() and remove() erase a set that becomes empty.
  std::map<std::string, std::set<std::string>> rooms;  // room -> socket ids

  // Collects the sockets of `room`, or of the whole namespace when it is null, without
  // `except_id`.
  std::vector<SocketPtr> targets(const std::string* room, const std::string& except_id) const;
  void remove(const std::string& id, const std::set<std::string>& rooms_of);
};

struct Socket::Impl {
  Impl(std::weak_ptr<Connection> connection, Strand strand, std::shared_ptr<Namespace::Impl> ns, std::string id,
       Handshake handshake)
      : connection(std::move(connection)),
        strand(std::move(strand)),
        ns(std::move(ns)),
        id(std::move(id)),
        handshake(std::move(handshake)) {}

  // Weak because the connection owns its sockets; a strong pointer back would keep both alive
  // forever. Users lock it and give up if the connection is gone.
  std::weak_ptr<Connection> connection;
  Strand strand;
  std::shared_ptr<Namespace::Impl> ns;
  std::string id;
  Handshake handshake;
  // Atomic because any thread may ask, while the changes are made in admit() and closed_socket().
  // It is false while the connect handler or check still runs.
  std::atomic<bool> connected{false};

  // Strand only.
  std::map<std::string, EventHandler> handlers;
  RawEventHandler any_handler;
  DisconnectHandler on_disconnect;
  // Callbacks waiting for the client's answer, by packet id. The answer, the timeout or the
  // disconnect takes an entry out before calling it, so a callback runs for just one of them.
  std::map<std::uint64_t, AckCallback> acks;
  std::uint64_t next_ack = 0;

  mutable std::mutex rooms_mu;
  // The socket's own record of its rooms. It is filled even before admission, when the namespace
  // does not know the socket yet, and it is what remove() later goes by.
  std::set<std::string> rooms;
};

// Connections and this object hold each other by shared pointer; forget(), called when a
// connection closes, breaks the cycle.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions options;
  // Not covered by `mu`: connections look names up here while they run, so namespaces have to be
  // added before requests are served.
  std::map<std::string, std::shared_ptr<Namespace::Impl>> namespaces;

  std::mutex mu;
  std::map<std::string, std::shared_ptr<Connection>> connections;
  // Once set, new requests get a 503 and new namespace connects on open sessions are refused.
  std::atomic<bool> shutting_down{false};

  asio::awaitable<http::Response> handle(http::Request request);
  std::shared_ptr<Connection> find(const std::string& sid);
  void forget(const std::string& sid);
  std::string open_packet(const std::string& sid, bool upgrades) const;
};

// One Engine.IO session and the namespace sockets on it. Everything below runs on `strand`.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Transport { polling, websocket };

  Connection(std::shared_ptr<Server::Impl> server, const asio::any_io_executor& executor, Handshake base,
             Transport transport)
      : server_(std::move(server)),
        sid_(detail::random_id()),
        strand_(asio::make_strand(executor)),
        base_(std::move(base)),
        transport_(transport),
        wake_(strand_),
        ping_timer_(strand_),
        attachment_timer_(strand_) {}

  const std::string& sid() const { return sid_; }
  const Strand& strand() const { return strand_; }

  // Starts the heartbeat and the connect deadline.
  void start() {
    // The coroutine holds the connection by shared pointer, so it stays alive until it has closed,
    // even when no request is under way.
    asio::co_spawn(strand_, heartbeat(shared_from_this()), asio::detached);
    // Weak, so a pending deadline does not prolong a connection that is already done. A namespace
    // whose check is still running counts as connected here; a slow check does not trip the
    // deadline.
    std::weak_ptr<Connection> weak = shared_from_this();
    after(server_->options.connect_timeout, [weak] {
      auto self = weak.lock();
      if (self && self->sockets_.empty() && self->connecting_.empty()) self->close(Reason::connect_timeout);
    });
  }

  // Runs `fn` on the strand after `delay`. Nothing outside can cancel it, so `fn` must check for
  // itself whether it still applies. Whatever `fn` captures stays alive until then.
  void after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(strand_, delay);
    // The handler holds the timer itself; without that the timer would be destroyed when this
    // function returns, and the wait cancelled.
    timer->async_wait(asio::bind_executor(strand_, [timer, fn = std::move(fn)](beast::error_code ec) {
      if (!ec) fn();
    }));
  }

  // ---- sending ----

  // Engine.IO's own packets (open, ping, noop); they do not count against the send buffer.
  void send(EnginePacket packet) {
    if (closed_) return;
    outbox_.push_back({packet.type, packet.binary, std::move(packet.data), nullptr, 0, 0});
    wake();
  }

  // A socket.io packet and its attachments, counted as one packet of the send buffer. Over the
  // buffer the connection closes; when the server refuses full sends instead, the caller has
  // `reserved` room already, or the packet is the server's own and goes anyway. The frames share
  // the packet: a broadcast is encoded once for all its connections.
  void send_encoded(std::shared_ptr<const EncodedPacket> encoded, bool reserved = false) {
    // Worked out before the closed check, because a sender's reservation has to be given back even
    // when the packet is dropped.
    const std::size_t bytes = encoded_bytes(*encoded);
    if (closed_) {
      if (reserved) release(bytes);
      return;
    }
    if (!reserved && !reserve(bytes)) {
      if (!server_->options.refuse_full_sends) {
        log::warn(kLogTarget, "send buffer full, closing the connection", {{"sid", sid_}});
        close(Reason::transport_error);
        return;
      }
      // Counted although it exceeds the limits, so that the later release balances.
      force_reserve(bytes);
    }
    // The text frame carries the charge of the whole packet and the attachments carry 0. A text of
    // 10 bytes with one attachment of 100 is charged 11 + 101 = 112, released in one step when the
    // text frame leaves the outbox.
    outbox_.push_back({EngineType::message, false, {}, encoded, 0, bytes});
    for (std::size_t part = 1; part <= encoded->attachments.size(); ++part) {
      outbox_.push_back({EngineType::message, true, {}, encoded, part, 0});
    }
    wake();
  }

  void send_packet(const Packet& packet) { send_encoded(std::make_shared<const EncodedPacket>(encode_packet(packet))); }

  // Room in the send buffer for one packet of `bytes`; any thread.
  bool reserve(std::size_t bytes) {
    // Socket::send() reserves on the thread of its caller while the strand releases, hence a mutex
    // for these two counters alone.
    std::lock_guard lock(budget_mu_);
    const auto& options = server_->options;
    // Filling the buffer exactly is allowed: with a limit of 1000 bytes and 900 queued, a packet
    // of 100 fits and one of 101 does not. The packet limit applies independently.
    if (queued_packets_ >= options.max_send_buffer_packets || queued_bytes_ + bytes > options.max_send_buffer_bytes) {
      return false;
    }
    ++queued_packets_;
    queued_bytes_ += bytes;
    return true;
  }
  // The server's own packets go whatever the buffer holds.
  void force_reserve(std::size_t bytes) {
    std::lock_guard lock(budget_mu_);
    ++queued_packets_;
    queued_bytes_ += bytes;
  }
  void release(std::size_t bytes) {
    // An uncounted frame, such as a ping or an attachment, must not lower the packet count either.
    if (bytes == 0) return;
    std::lock_guard lock(budget_mu_);
    --queued_packets_;
    queued_bytes_ -= bytes;
  }
  bool closed() const { return closed_; }
  bool reason_names() const { return server_->options.reason_names; }
  bool refuses_full_sends() const { return server_->options.refuse_full_sends; }

  // ---- polling ----

  asio::awaitable<http::Response> poll() {
    // Answers one long poll: it waits until there is something to send, the session closes or a
    // WebSocket takes over, then empties the whole outbox into one response.
    if (transport_ != Transport::polling || closed_) co_return engine_error(400, 3, "Bad request");
    // One poll at a time. A second one closes the session; the first wakes up from that and
    // returns the close packet, while the second gets the error.
    if (polling_) {
      close(Reason::polling_overlap);
      co_return engine_error(400, 3, "Bad request");
    }
    polling_ = true;
    while (outbox_.empty() && !closed_ && transport_ == Transport::polling) {
      // The timer never expires by itself and serves purely as a signal: cancelling it resumes the
      // poll. The loop then tests its conditions again, so a wake-up without cause does no harm.
      wake_.expires_at(asio::steady_timer::time_point::max());
      beast::error_code ec;
      co_await wake_.async_wait(use_ec(ec));
    }
    polling_ = false;
    // A poll still open when the upgrade completes ends with a noop; what is queued now belongs to
    // the WebSocket.
    if (transport_ != Transport::polling) co_return polling_response(encode_frame({EngineType::noop, {}, false}));
    // The client's own close ends its waiting poll with a noop; a close is the server's to send.
    if (closed_) {
      const EngineType last = closed_by_client_ ? EngineType::noop : EngineType::close;
      co_return polling_response(encode_frame({last, {}, false}));
    }
    std::vector<EnginePacket> packets;
    packets.reserve(outbox_.size());
    for (auto& queued : outbox_) {
      // The budget is freed as soon as the frame is copied into the response, not when the client
      // has received it.
      release(queued.counted_bytes);
      packets.push_back({queued.type, std::string(queued.payload()), queued.binary});
    }
    outbox_.clear();
    co_return polling_response(encode_payload(packets));
  }

  // A POST of this session whose body is coming, in flight until the body is whole: the client sends
  // one at a time (so that its packets come in order), and a second one at once closes the session.
  std::shared_ptr<void> post_coming() {
    struct InFlight {
      explicit InFlight(std::shared_ptr<Connection> of) : connection(std::move(of)) {}
      InFlight(const InFlight&) = delete;
      InFlight& operator=(const InFlight&) = delete;
      // Runs when the last holder lets go of the token, whether the body arrived or its request
      // was abandoned. The token keeps the connection alive, so the counter still exists.
      ~InFlight() { --connection->posts_in_flight_; }
      std::shared_ptr<Connection> connection;
    };
    // The increment returns the old count: the first POST sees 0 and passes, a second before the
    // first is done sees 1. The close is posted because this runs off the strand.
    if (posts_in_flight_++ > 0) {
      asio::post(strand_, [self = shared_from_this()] { self->close(Reason::polling_overlap); });
    }
    // Handed out for the overlapping POST as well, since its increment has to be undone too.
    return std::make_shared<InFlight>(shared_from_this());
  }

  asio::awaitable<http::Response> receive(std::string body) {
    if (transport_ != Transport::polling || closed_) co_return engine_error(400, 3, "Bad request");
    // Checked before decoding, so an oversized body is not parsed at all.
    if (body.size() > server_->options.max_payload) {
      close(Reason::parse_error);
      co_return engine_error(413, 3, "Bad request");
    }
    auto packets = decode_payload(body, server_->options.max_packets_per_payload);
    if (!packets) {
      log::debug(kLogTarget, "invalid polling payload", {{"sid", sid_}, {"error", packets.error().message()}});
      close(Reason::parse_error);
      co_return engine_error(400, 3, "Bad request");
    }
    for (auto& packet : *packets) {
      // A packet of the payload may close the session, for example a close packet or an invalid
      // one; those after it are dropped. The POST is still answered with "ok".
      if (closed_) break;
      on_packet(std::move(packet));
    }
    co_return http::Response::text(200, "ok", "text/html");
  }

  // ---- WebSocket ----

  // Serves a WebSocket that opened this connection.
  asio::awaitable<void> run_websocket(std::shared_ptr<WsStream> ws) {
    // Set before the first send, since wake() starts the writer only when there is a WebSocket to
    // write to.
    ws_ = ws;
    // Offers no upgrades: the session is on a WebSocket already.
    send({EngineType::open, server_->open_packet(sid_, false), false});
    co_await read_loop(ws);
  }

  // Serves a WebSocket that upgrades this polling connection: probe, then the upgrade packet.
  asio::awaitable<void> upgrade(std::shared_ptr<WsStream> ws) {
    // One upgrade at a time, and only from polling. Returning lets go of the stream and leaves the
    // session as it was.
    if (closed_ || transport_ != Transport::polling || upgrading_) co_return;
    upgrading_ = true;
    // Lets close() drop the stream while this coroutine is waiting in a read.
    probe_ws_ = ws;
    std::weak_ptr<Connection> weak = shared_from_this();
    // Dropping the stream is what ends a read that would otherwise wait forever for the probe or
    // the upgrade packet. After a completed upgrade the transport is no longer polling and the
    // deadline does nothing.
    after(server_->options.upgrade_timeout, [weak, ws] {
      auto self = weak.lock();
      if (self && self->transport_ == Transport::polling) ws->drop();
    });
    bool probed = false;
    while (!closed_) {
      beast::flat_buffer buffer;
      auto ec = co_await ws->read(buffer);
      // The session may have closed during the read, and a binary frame has no place in the probe.
      if (ec || closed_ || !ws->got_text()) break;
      auto packet = decode_text_frame(beast::buffers_to_string(buffer.data()));
      if (!packet) break;
      // Accepted once; a second probe falls through to the last branch and fails the upgrade.
      if (packet->type == EngineType::ping && packet->data == "probe" && !probed) {
        probed = true;
        const std::string pong = encode_frame({EngineType::pong, "probe", false});
        ec = co_await ws->write(asio::buffer(pong), true);
        if (ec) break;
        // Ends a poll that is waiting, so that the client can finish with polling before it sends
        // the upgrade packet. Without this the poll would hang until something else was queued.
        send({EngineType::noop, {}, false});
      } else if (packet->type == EngineType::upgrade && probed) {
        // From here to the start of the read loop nothing suspends. The transport changes before
        // the poll is woken, so the poll sees it and leaves the outbox alone; write_next() then
        // sends what had queued up.
        transport_ = Transport::websocket;
        ws_ = ws;
        probe_ws_.reset();
        wake_.cancel();
        write_next();
        co_await read_loop(ws);
        co_return;
      } else {
        break;
      }
    }
    // A failed upgrade leaves the polling transport in place.
    upgrading_ = false;
    probe_ws_.reset();
    ws->drop();
  }

  // Ends the session, once, whatever the cause: frees the budget, stops the timers, lets a waiting
  // poll or the writer finish, and disconnects the sockets. The caller must hold the connection,
  // since forget() gives up the table's reference.
  void close(Reason why) {
    if (closed_) return;
    // Set before anything else, so that sends made from here on are dropped and a nested close
    // returns at once.
    closed_ = true;
    const std::string reason = reason_text(why, server_->options.reason_names);
    close_reason_ = reason;
    log::debug(kLogTarget, "connection closed", {{"sid", sid_}, {"reason", reason}});
    // Gives back the room of packets that will not be sent. Reservations whose packets have not
    // reached the outbox are released in send_encoded().
    for (const auto& queued : outbox_) release(queued.counted_bytes);
    outbox_.clear();
    ping_timer_.cancel();
    attachment_timer_.cancel();
    if (probe_ws_) probe_ws_->drop();
    // Has to come before write_next(), which may move ws_ away. The timer keeps its own pointer to
    // the stream.
    if (ws_) {
      // The writer sends a close frame; a peer that stopped reading must not keep the socket.
      after(kCloseGrace, [ws = ws_] { ws->drop(); });
    }
    wake_.cancel();
    // Sends the close frame now if no write is under way; otherwise write_frame() comes back here
    // when its write is done.
    write_next();
    server_->forget(sid_);
    // Taken out of the member first, so that handlers which change sockets_ cannot disturb the
    // loop.
    auto sockets = std::move(sockets_);
    sockets_.clear();
    for (auto& [nsp, socket] : sockets) closed_socket(socket, reason);
  }

  // Called when a namespace socket leaves; the connection stays.
  void drop_socket(const std::string& nsp) { sockets_.erase(nsp); }

  static void closed_socket(const SocketPtr& socket, const std::string& reason);
  Socket::Impl& impl_of(const SocketPtr& socket);

 private:
  static asio::awaitable<void> heartbeat(std::shared_ptr<Connection> self) {
    const auto& options = self->server_->options;
    while (!self->closed_) {
      beast::error_code ec;
      // A client that falls silent is closed after one interval plus one timeout: with 25 s and 20
      // s, the ping goes out at 25 s and the close follows at 45 s.
      self->ping_timer_.expires_after(options.ping_interval);
      co_await self->ping_timer_.async_wait(use_ec(ec));
      if (self->closed_) break;
      // Cleared before the ping goes out, so that a pong from an earlier round does not count for
      // this one.
      self->pong_received_ = false;
      // While this is set a pong may cancel the timer. During the interval wait it is not, or a
      // stray pong would bring the next ping forward.
      self->awaiting_pong_ = true;
      self->send({EngineType::ping, {}, false});
      // The pong cancels the wait: the next ping comes one interval after it, as clients expect.
      self->ping_timer_.expires_after(options.ping_timeout);
      co_await self->ping_timer_.async_wait(use_ec(ec));
      self->awaiting_pong_ = false;
      if (self->closed_) break;
      if (!self->pong_received_) self->close(Reason::ping_timeout);
    }
  }

  // The WebSocket writer, one write at a time: what queued up meanwhile leaves together, small
  // frames copied into one buffer ahead of the last, which the WebSocket writes from where it is.
  // Once the connection has closed, the close frame.
  void write_next() {
    // A finished write calls this again, so returning while one is under way loses nothing.
    if (writing_ || !ws_) return;
    if (closed_) {
      // Never reset on this path, so no data frame can follow the close frame.
      writing_ = true;
      // Moving ws_ out leaves the connection without a stream; later wake-ups find nothing to
      // write to.
      asio::co_spawn(strand_, send_close(std::move(ws_)), asio::detached);
      return;
    }
    if (outbox_.empty()) return;
    writing_ = true;
    batch_.clear();
    // Leaves at least one frame for the WebSocket to write. Of three small frames, two are copied
    // and the third is written in place; a first frame of 16 KiB or more ends the loop at once.
    // The batch is tested before each append, so it can grow to 65535 + 16388 = 81923 bytes.
    while (outbox_.size() > 1 && batch_.size() < kBatchBytes && outbox_.front().payload().size() < kCopiedFrameBytes) {
      const Queued& queued = outbox_.front();
      append_frame(batch_, queued.binary, queued.type, queued.payload());
      // Released before the pop, which destroys the entry and with it the reference above.
      release(outbox_.front().counted_bytes);
      outbox_.pop_front();
    }
    // Kept in a member because the write reads from it until it completes. Its payload is taken
    // after the move: a short string stores its characters inside the object, so an earlier view
    // could point into the popped entry.
    writing_frame_ = std::move(outbox_.front());
    outbox_.pop_front();
    release(writing_frame_.counted_bytes);
    // A member for the same reason: the frame's first buffer points at it.
    frame_type_ = static_cast<char>(writing_frame_.type);
    // A text frame is the type byte followed by the payload, without copying the payload; for a
    // binary one the first buffer is empty.
    const std::array<asio::const_buffer, 2> frame{
        writing_frame_.binary ? asio::const_buffer() : asio::buffer(&frame_type_, 1),
        asio::buffer(writing_frame_.payload().data(), writing_frame_.payload().size())};
    // The batch must stay untouched until the write ends, which `writing_` ensures: nothing else
    // here modifies it.
    ws_->next_layer().prefix(asio::buffer(batch_));
    asio::co_spawn(strand_, write_frame(shared_from_this(), ws_, frame, !writing_frame_.binary), asio::detached);
  }

  static asio::awaitable<void> write_frame(std::shared_ptr<Connection> self, std::shared_ptr<WsStream> ws,
                                           std::array<asio::const_buffer, 2> frame, bool text) {
    const auto ec = co_await ws->write_parts(frame, text);
    // A write the WebSocket refused (closing) never took its prefix.
    ws->next_layer().prefix(asio::const_buffer());
    // Reset before close() and write_next() below, as both depend on it: with the flag still set,
    // neither the next batch nor the close frame would go out.
    self->writing_ = false;
    // Lets go of the shared packet now instead of at the next write.
    self->writing_frame_ = {};
    if (ec) {
      self->close(Reason::transport_error);
      co_return;
    }
    self->write_next();
  }

  // Holds the stream but not the connection, which may go away while the handshake runs. The
  // result is ignored: the grace timer deals with a peer that does not answer.
  static asio::awaitable<void> send_close(std::shared_ptr<WsStream> ws) {
    co_await ws->close(websocket::close_code::normal);
  }

  // Something to send, or the connection closed: the WebSocket writer goes on, a waiting poll returns.
  void wake() {
    if (ws_) write_next();
    if (polling_) wake_.cancel();
  }

  // Reads until the session closes. The caller keeps the connection alive, since this coroutine
  // holds nothing but `this`.
  asio::awaitable<void> read_loop(std::shared_ptr<WsStream> ws) {
    // Reused: no allocation per message; what a large message took is given back after it.
    beast::flat_buffer buffer;
    while (!closed_) {
      buffer.clear();
      // Shrinks after the clear, while the buffer is empty, so the memory of a large message is
      // really freed.
      if (buffer.capacity() > kKeptReadBytes) buffer.shrink_to_fit();
      const auto ec = co_await ws->read(buffer);
      // The session closed while the read was waiting; its reason is already recorded, so the read
      // error does not matter.
      if (closed_) break;
      if (ec) {
        // A finished close handshake is a normal close; any other error counts as a transport
        // failure.
        close(ec == websocket::error::closed ? Reason::transport_close : Reason::transport_error);
        break;
      }
      const auto bytes = buffer.cdata();
      // A view into the read buffer, valid until the next clear; a binary message is therefore
      // copied into its packet.
      const std::string_view data(static_cast<const char*>(bytes.data()), bytes.size());
      if (!ws->got_text()) {
        on_packet({EngineType::message, std::string(data), true});
        continue;
      }
      auto packet = decode_text_frame(data);
      if (!packet) {
        close(Reason::parse_error);
        break;
      }
      on_packet(std::move(*packet));
    }
  }

  // Handles one packet from either transport.
  void on_packet(EnginePacket packet) {
    // A client sends a binary packet's attachments right behind its header: whatever else comes
    // first means they are not coming.
    if (partial_ && packet.type != EngineType::message && packet.type != EngineType::close)
      return refuse("packet while attachments were expected");
    switch (packet.type) {
      case EngineType::pong:
        // Recorded in addition to the cancel, because the heartbeat cannot tell from the end of
        // its wait alone whether a pong came.
        pong_received_ = true;
        if (awaiting_pong_) ping_timer_.cancel();
        return;
      case EngineType::message:
        on_message(std::move(packet));
        return;
      case EngineType::close:
        // Evaluated before close(), which sets `closed_`. The waiting poll reads it to choose
        // between a noop and a close packet.
        closed_by_client_ = !closed_;
        close(Reason::transport_close);
        return;
      case EngineType::noop:
        return;
      // Types a client has no reason to send here, such as open or ping; the upgrade packet is
      // handled in upgrade() before the read loop starts.
      default:
        close(Reason::parse_error);
        return;
    }
  }

  void refuse(const std::string& what) {
    log::debug(kLogTarget, "invalid packet", {{"sid", sid_}, {"error", what}});
    close(Reason::parse_error);
  }

  // Assembles socket.io packets: a text message is a packet or the header of one with attachments,
  // a binary message is the next attachment of the header before it.
  void on_message(EnginePacket message) {
    if (message.binary) {
      if (!partial_) return refuse("unexpected binary attachment");
      attachments_.push_back(std::move(message.data));
      // For a header announcing two attachments, the first one returns here and the second
      // completes the packet.
      if (attachments_.size() < partial_->attachments) return;
      // The members are emptied before the packet is dispatched, so the next header finds a clean
      // state even if this packet is refused or its handler throws.
      PendingPacket pending = std::move(*partial_);
      partial_.reset();
      attachment_timer_.cancel();
      std::vector<std::string> attachments = std::move(attachments_);
      attachments_.clear();
      if (pending.raw) {
        // In raw form the arguments stay text, so the attachments are not put in place; what is
        // checked is that the placeholders match their number.
        const auto& decode = server_->options.decode;
        if (auto checked = check_placeholders(*pending.raw, attachments.size(), decode.max_depth); !checked)
          return refuse(checked.error().message());
        return dispatch_safely(std::move(pending.packet), RawArgs{std::move(*pending.raw), std::move(attachments)});
      }
      auto packet = attach_binary(std::move(pending), std::move(attachments));
      if (!packet) return refuse(packet.error().message());
      return dispatch_safely(std::move(*packet));
    }
    if (partial_) return refuse("text packet while attachments were expected");
    auto pending = decode_packet(message.data, server_->options.decode);
    if (!pending) return refuse(pending.error().message());
    if (pending->attachments > 0) {
      partial_ = std::move(*pending);
      await_attachments();
      return;
    }
    std::optional<RawArgs> raw;
    if (pending->raw) raw = RawArgs{std::move(*pending->raw), {}};
    dispatch_safely(std::move(pending->packet), std::move(raw));
  }

  // A header whose attachments never come would hold the connection (and what it announced) forever.
  void await_attachments() {
    // Cancelling cannot stop a timer handler that is already queued to run. If packet 1 completes
    // just as its deadline expires and packet 2 then starts waiting, the old handler carries 1,
    // finds 2 and leaves packet 2 alone.
    const std::uint64_t generation = ++partial_generation_;
    attachment_timer_.expires_after(server_->options.attachment_timeout);
    std::weak_ptr<Connection> weak = shared_from_this();
    attachment_timer_.async_wait(asio::bind_executor(strand_, [weak, generation](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->partial_ || self->partial_generation_ != generation) return;
      self->refuse("binary attachments did not arrive in time");
    }));
  }

  // Application callbacks are guarded one by one; whatever else throws closes this connection
  // instead of unwinding into the transport's coroutine.
  void dispatch_safely(Packet packet, std::optional<RawArgs> raw = std::nullopt) {
    try {
      dispatch(std::move(packet), std::move(raw));
    } catch (const std::exception& e) {
      log::error(kLogTarget, "socket.io packet failed", {{"sid", sid_}, {"error", e.what()}});
      close(Reason::transport_error);
    }
  }

  void dispatch(Packet packet, std::optional<RawArgs> raw);
  void dispatch_raw_event(const SocketPtr& socket, Packet& packet, RawArgs raw);
  void connect_namespace(Packet packet, std::optional<std::string> auth_text);
  static asio::awaitable<void> check_namespace(std::shared_ptr<Connection> self, SocketPtr socket);
  void admit(const SocketPtr& socket);

  std::shared_ptr<Server::Impl> server_;
  std::string sid_;
  Strand strand_;
  // What the opening request said; each namespace socket gets a copy, with its own auth added.
  Handshake base_;
  // Changes once at most, from polling to websocket.
  Transport transport_;
  bool closed_ = false;
  bool closed_by_client_ = false;  // by its close packet
  std::atomic<int> posts_in_flight_ = 0;  // counted where the HTTP server reads them, off the strand

  // One frame: an Engine.IO packet of its own, or a piece of a shared socket.io packet.
  struct Queued {
    EngineType type = EngineType::message;
    bool binary = false;
    std::string data;
    std::shared_ptr<const EncodedPacket> packet;
    std::size_t part = 0;  // of `packet`: 0 its text, then its attachments from 1
    std::size_t counted_bytes = 0;  // what it holds of the send buffer's budget; 0 for uncounted pieces

    std::string_view payload() const {
      // Computed on each call instead of stored, because a view of `data` would not survive moving
      // the entry.
      if (!packet) return data;
      return part == 0 ? std::string_view(packet->text) : std::string_view(packet->attachments[part - 1]);
    }
  };
  std::deque<Queued> outbox_;
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  static constexpr std::size_t kKeptReadBytes = 64 * 1024;
  // True while a write is under way, and for good once the close frame has been started.
  bool writing_ = false;
  std::string batch_;     // the frames copied ahead of writing_frame_
  Queued writing_frame_;  // the frame the WebSocket is writing
  char frame_type_ = 0;
  // The send buffer's budget: packets queued, or reserved by senders on other threads.
  std::mutex budget_mu_;
  std::size_t queued_packets_ = 0;
  std::size_t queued_bytes_ = 0;
  // Kept for a namespace check that finishes after the close and then has to report why the
  // session ended.
  std::string close_reason_;
  asio::steady_timer wake_;  // a waiting poll's: cancelled when there is something to send or the connection closed
  bool polling_ = false;
  bool upgrading_ = false;
  std::shared_ptr<WsStream> ws_;  // the upgraded or opening WebSocket
  // The stream of an upgrade still in its probe. It stays apart from ws_ so that the writer does
  // not use it yet.
  std::shared_ptr<WsStream> probe_ws_;
  asio::steady_timer ping_timer_;
  bool pong_received_ = false;
  bool awaiting_pong_ = false;

  // Admitted sockets by namespace name, at most one for each. This is the reference that keeps
  // them alive.
  std::map<std::string, SocketPtr> sockets_;
  std::set<std::string> connecting_;  // namespaces whose connect check is under way
  // The header still waiting for attachments; while it is set, any packet other than a binary
  // message or a close is an error.
  std::optional<PendingPacket> partial_;
  std::vector<std::string> attachments_;
  asio::steady_timer attachment_timer_;  // the deadline of partial_'s attachments
  std::uint64_t partial_generation_ = 0;
};

// ---- Socket ----

Socket::Socket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
const std::string& Socket::id() const { return impl_->id; }
const std::string& Socket::nsp() const { return impl_->ns->name; }
const Handshake& Socket::handshake() const { return impl_->handshake; }
bool Socket::connected() const { return impl_->connected; }

// Touches the handlers directly, without posting, so it has to be called on the socket's strand,
// as the connect handler is. The same goes for on_disconnect() and on_any(). A second handler for
// an event replaces the first.
void Socket::on(std::string event, EventHandler handler) { impl_->handlers[std::move(event)] = std::move(handler); }
void Socket::on_disconnect(DisconnectHandler handler) { impl_->on_disconnect = std::move(handler); }
void Socket::on_any(RawEventHandler handler) { impl_->any_handler = std::move(handler); }
asio::any_io_executor Socket::executor() const { return impl_->strand; }

// Can be called from any thread. Success means the packet was accepted for sending, not that it
// was sent: the socket may still leave before the posted work runs.
Result<void> Socket::send(std::shared_ptr<const EncodedPacket> packet) {
  auto connection = impl_->connection.lock();
  if (!connection || !impl_->connected) return fail("socket is closed");
  const bool reserved = connection->refuses_full_sends();
  // Reserved here, on the caller's thread, so that a full buffer can be reported at once; on the
  // strand it would be too late to return an error.
  if (reserved && !connection->reserve(encoded_bytes(*packet))) return fail("send buffer full");
  asio::post(impl_->strand, [impl = impl_, connection, packet = std::move(packet), reserved] {
    if (impl->connected) {
      connection->send_encoded(packet, reserved);
    } else if (reserved) {
      // The socket left in the meantime, so the room reserved for the packet is given back.
      connection->release(encoded_bytes(*packet));
    }
  });
  return {};
}

// Fire and forget: the packet is encoded on the strand and silently dropped if the socket has gone
// by then.
void Socket::emit(std::string event, Json args) {
  Packet packet{PacketType::event, impl_->ns->name, std::nullopt, event_data(std::move(event), std::move(args))};
  asio::post(impl_->strand, [impl = impl_, packet = std::move(packet)] {
    auto connection = impl->connection.lock();
    if (connection && impl->connected) connection->send_packet(packet);
  });
}

void Socket::emit_with_ack(std::string event, Json args, std::chrono::milliseconds timeout, AckCallback done) {
  Json data = event_data(std::move(event), std::move(args));
  asio::post(impl_->strand, [impl = impl_, data = std::move(data), timeout, done = std::move(done)]() mutable {
    auto connection = impl->connection.lock();
    if (!connection || !impl->connected) {
      done(fail("socket has been disconnected"));
      return;
    }
    // Ids count up from 0 for each socket, so they need to be unique only within its own `acks`.
    const std::uint64_t id = impl->next_ack++;
    // Stored before sending: if the send closes the connection over a full buffer, closed_socket()
    // finds the callback and fails it.
    impl->acks.emplace(id, std::move(done));
    connection->send_packet({PacketType::event, impl->ns->name, id, std::move(data)});
    // The timer is not cancelled when the answer comes; it then finds no entry for its id and does
    // nothing.
    connection->after(timeout, [impl, id] {
      auto pending = impl->acks.find(id);
      if (pending == impl->acks.end()) return;
      auto callback = std::move(pending->second);
      // Erased before the call, so a late answer from the client finds nothing.
      impl->acks.erase(pending);
      detail::run_handler("ack", [&] { callback(fail("operation has timed out")); });
    });
  });
}

void Socket::join(const std::string& room) {
  {
    // The two locks are taken one after the other, never nested. The socket's own set comes first,
    // because admit() reads it when it enters the rooms into the namespace.
    std::lock_guard lock(impl_->rooms_mu);
    impl_->rooms.insert(room);
  }
  std::lock_guard lock(impl_->ns->mu);
  // Before admission the room stays in the socket's own set and admit() enters it. After the
  // socket has left, nothing is added, so no dead id gets into a room.
  if (impl_->connected) impl_->ns->rooms[room].insert(impl_->id);
}

void Socket::leave(const std::string& room) {
  {
    std::lock_guard lock(impl_->rooms_mu);
    impl_->rooms.erase(room);
  }
  std::lock_guard lock(impl_->ns->mu);
  auto found = impl_->ns->rooms.find(room);
  if (found == impl_->ns->rooms.end()) return;
  found->second.erase(impl_->id);
  // The last member takes the room with it, so unused names do not pile up.
  if (found->second.empty()) impl_->ns->rooms.erase(found);
}

std::set<std::string> Socket::rooms() const {
  std::lock_guard lock(impl_->rooms_mu);
  return impl_->rooms;
}

Result<void> Socket::disconnect() {
  if (!impl_->connected) return fail("socket is closed");
  // Posted even from the strand itself, so the disconnect handlers do not run inside the caller.
  asio::post(impl_->strand, [self = shared_from_this()] {
    auto connection = self->impl_->connection.lock();
    // Checked again, as the socket may have left between the call and this point.
    if (!connection || !self->impl_->connected) return;
    // The discarded value stands for a packet without payload.
    connection->send_packet({PacketType::disconnect, self->nsp(), std::nullopt, Json(Json::value_t::discarded)});
    connection->drop_socket(self->nsp());
    Connection::closed_socket(self, reason_text(SocketReason::server_disconnect, connection->reason_names()));
  });
  return {};
}

// Takes a socket out of its namespace and runs its callbacks: pending acks fail first, then the
// socket's own disconnect handler, the namespace's handler and the hook.
void Connection::closed_socket(const SocketPtr& socket, const std::string& reason) {
  auto& impl = *socket->impl_;
  // Only the call that turns the flag off goes on, so the handlers run once even when a disconnect
  // and a closing connection meet.
  if (!impl.connected.exchange(false)) return;
  // Out of the namespace first, so no emit reaches it; its handlers still see its rooms.
  impl.ns->remove(impl.id, socket->rooms());
  auto acks = std::move(impl.acks);
  impl.acks.clear();
  for (auto& [id, callback] : acks) {
    detail::run_handler("ack", [&] { callback(fail("socket has been disconnected")); });
  }
  if (impl.on_disconnect) detail::run_handler("disconnect", [&] { impl.on_disconnect(socket, reason); });
  if (impl.ns->on_disconnect) detail::run_handler("disconnect", [&] { impl.ns->on_disconnect(socket, reason); });
  if (impl.ns->hooks.disconnected) {
    detail::run_handler("disconnect", [&] { impl.ns->hooks.disconnected(socket, reason); });
  }
  {
    std::lock_guard lock(impl.rooms_mu);
    impl.rooms.clear();
  }
  // Handlers often capture their own socket; clearing them breaks that cycle so the socket can be
  // freed.
  impl.handlers.clear();
  impl.any_handler = nullptr;
  impl.on_disconnect = nullptr;
}

Socket::Impl& Connection::impl_of(const SocketPtr& socket) { return *socket->impl_; }

// Answers a client's connect request: an unknown namespace or a refusal gets a connect_error,
// otherwise the socket is created and admitted, directly or after an asynchronous check.
void Connection::connect_namespace(Packet packet, std::optional<std::string> auth_text) {
  auto ns = server_->namespaces.find(packet.nsp);
  if (ns == server_->namespaces.end()) {
    send_packet({PacketType::connect_error, packet.nsp, std::nullopt, Json{{"message", "Invalid namespace"}}});
    return;
  }
  // A repeated connect is ignored, also while the first one is still being checked.
  if (sockets_.contains(packet.nsp) || connecting_.contains(packet.nsp)) return;
  if (server_->shutting_down) {
    send_packet({PacketType::connect_error, packet.nsp, std::nullopt, Json{{"message", "server shutting down"}}});
    return;
  }
  auto impl = std::make_shared<Socket::Impl>(weak_from_this(), strand_, ns->second, detail::random_id(), base_);
  if (packet.data.is_object()) impl->handshake.auth = std::move(packet.data);
  impl->handshake.auth_text = std::move(auth_text);
  auto socket = std::make_shared<Socket>(impl);

  if (ns->second->hooks.check) {
    // Recorded before the check starts: the socket enters sockets_ only once admitted, and until
    // then this entry holds off duplicates and the connect deadline.
    connecting_.insert(packet.nsp);
    asio::co_spawn(strand_, check_namespace(shared_from_this(), socket), asio::detached);
    return;
  }
  // Begins as a refusal, so a handler that fails before returning a verdict leaves the client
  // refused rather than admitted.
  std::expected<void, Refusal> admitted = std::unexpected(Refusal{"server error"});
  if (ns->second->on_connect) {
    // The socket is not connected yet, so send() fails in here. An emit() is posted, runs after
    // admit() and so follows the connect packet.
    detail::run_handler("connect", [&] { admitted = ns->second->on_connect(socket); });
  } else {
    admitted = {};
  }
  if (!admitted) {
    Json data = {{"message", admitted.error().message}};
    // Extra data is sent only if the handler supplied some.
    if (!admitted.error().data.is_discarded()) data["data"] = admitted.error().data;
    send_packet({PacketType::connect_error, packet.nsp, std::nullopt, std::move(data)});
    return;
  }
  admit(socket);
}

// Awaits the namespace's own check, then admits or refuses. The connection may close meanwhile;
// the shared pointers held here keep it and the socket valid.
asio::awaitable<void> Connection::check_namespace(std::shared_ptr<Connection> self, SocketPtr socket) {
  auto& impl = self->impl_of(socket);
  std::expected<void, Refusal> admitted = std::unexpected(Refusal{"server error"});
  try {
    auto checking = impl.ns->hooks.check(socket);
    admitted = co_await std::move(checking);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "socket.io handler failed", {{"handler", "connect"}, {"error", e.what()}});
  }
  // Cleared for every outcome, or a refused client could not try this namespace again.
  self->connecting_.erase(impl.ns->name);
  if (!admitted) {
    if (self->closed_) co_return;
    Json data = {{"message", admitted.error().message}};
    if (!admitted.error().data.is_discarded()) data["data"] = admitted.error().data;
    self->send_packet({PacketType::connect_error, impl.ns->name, std::nullopt, std::move(data)});
    co_return;
  }
  if (self->closed_) {
    // Admitted by a check that outlived its connection: it leaves at once, as every admitted
    // socket does, through its disconnect handlers.
    impl.connected = true;
    // The flag set just before is what lets closed_socket() proceed. The `connected` hook is
    // skipped on this path, but the disconnect handlers run.
    closed_socket(socket, self->close_reason_);
    co_return;
  }
  self->admit(socket);
  // After admit(), so the connect packet is queued ahead of anything the hook sends.
  if (impl.ns->hooks.connected) detail::run_handler("connect", [&] { impl.ns->hooks.connected(socket); });
}

// Makes an accepted socket a member of its connection, namespace and rooms, then confirms it to
// the client.
void Connection::admit(const SocketPtr& socket) {
  auto& impl = impl_of(socket);
  sockets_[impl.ns->name] = socket;
  {
    // The rooms the connect handler joined, and the socket's own, enter the namespace with it.
    std::scoped_lock lock(impl.rooms_mu, impl.ns->mu);
    // Set under both locks so that a join() on another thread cannot fall between: either its room
    // is already in the set copied below, or it sees the flag and enters the room itself.
    impl.connected = true;
    // Each socket has a room named by its own id, so emit_to() with an id reaches that one socket.
    impl.rooms.insert(impl.id);
    impl.ns->sockets[impl.id] = socket;
    for (const auto& room : impl.rooms) impl.ns->rooms[room].insert(impl.id);
  }
  send_packet({PacketType::connect, impl.ns->name, std::nullopt, Json{{"sid", impl.id}}});
}

void Connection::dispatch(Packet packet, std::optional<RawArgs> raw) {
  // Handled before the lookup, as there is no socket for the namespace yet.
  if (packet.type == PacketType::connect) {
    std::optional<std::string> auth_text;
    if (raw) auth_text = std::move(raw->text);
    return connect_namespace(std::move(packet), std::move(auth_text));
  }
  auto found = sockets_.find(packet.nsp);
  // A packet for a namespace this session has not joined is ignored; it may have been under way
  // when the socket left.
  if (found == sockets_.end()) return;
  // A copy, because erasing the map entry below may drop the last other reference.
  SocketPtr socket = found->second;
  auto& impl = impl_of(socket);
  switch (packet.type) {
    case PacketType::disconnect:
      sockets_.erase(found);
      closed_socket(socket, reason_text(SocketReason::client_disconnect, reason_names()));
      return;
    case PacketType::event:
    case PacketType::binary_event: {
      if (raw) return dispatch_raw_event(socket, packet, std::move(*raw));
      Json& data = packet.data;
      // Expects a non-empty array, with the name in front. A name that is not a string is matched
      // by its JSON text: 7 is looked up as "7".
      std::string name = data[0].is_string() ? data[0].get<std::string>() : data[0].dump();
      auto handler = impl.handlers.find(name);
      // Nobody listens: the event is dropped, and an ack the client asked for is not sent.
      if (handler == impl.handlers.end()) return;
      Json args = Json::array();
      // Everything after the name: ["move", 3, 4] gives the arguments [3, 4].
      for (std::size_t i = 1; i < data.size(); ++i) args.push_back(std::move(data[i]));
      // Does nothing, so a handler can call its ack without knowing whether the client asked for
      // one.
      Ack ack = [](Json) {};
      if (packet.id) {
        // Shared by all copies of the ack, so the first call answers and later ones do nothing,
        // from whichever thread.
        auto sent = std::make_shared<std::atomic<bool>>(false);
        ack = [socket, id = *packet.id, sent](Json reply) {
          if (sent->exchange(true)) return;
          // An array is taken as the list of arguments, anything else as a single one: 5 is sent
          // as [5], while [1, 2] is sent as two arguments.
          if (!reply.is_array()) reply = Json::array({std::move(reply)});
          asio::dispatch(socket->impl_->strand, [socket, id, reply = std::move(reply)]() mutable {
            auto connection = socket->impl_->connection.lock();
            if (connection && socket->connected()) {
              connection->send_packet({PacketType::ack, socket->nsp(), id, std::move(reply)});
            }
          });
        };
      }
      detail::run_handler(name, [&] { handler->second(socket, std::move(args), std::move(ack)); });
      return;
    }
    case PacketType::ack:
    case PacketType::binary_ack: {
      if (!packet.id) return;
      auto pending = impl.acks.find(*packet.id);
      // Unknown, already answered or timed out; a late answer is dropped.
      if (pending == impl.acks.end()) return;
      auto callback = std::move(pending->second);
      impl.acks.erase(pending);
      // An ack without a payload answers with no arguments, as socket.io reads it.
      Json args = packet.data.is_discarded() ? Json::array() : std::move(packet.data);
      detail::run_handler("ack", [&] { callback(std::move(args)); });
      return;
    }
    // What is left, such as a connect_error, is not for a client to send; it closes the whole
    // session, not just this socket.
    default:
      refuse("unexpected packet type");
      return;
  }
}

// Delivers an event whose arguments were left as text. It goes to the on_any() handler alone;
// handlers registered by event name are not consulted.
void Connection::dispatch_raw_event(const SocketPtr& socket, Packet& packet, RawArgs raw) {
  auto& impl = impl_of(socket);
  // An event whose name cannot be read reaches nobody.
  auto name = raw_event_name(raw.text);
  if (!name || !impl.any_handler) return;
  // Left unset when the client wants no answer, unlike the ack of a decoded event, which can be
  // called either way.
  RawAck ack;
  if (packet.id) {
    auto sent = std::make_shared<std::atomic<bool>>(false);
    ack = [socket, id = *packet.id, sent](const RawArgs& args) -> Result<void> {
      // The first call uses up the ack even if the send after it fails.
      if (sent->exchange(true)) return fail("already acknowledged");
      // Encoded on the caller's thread and sent through Socket::send(), so a full buffer or a
      // closed socket is reported to whoever acknowledges.
      auto encoded = std::make_shared<const EncodedPacket>(encode_raw_packet(PacketType::ack, socket->nsp(), id, args));
      return socket->send(std::move(encoded));
    };
  }
  RawEvent event{std::move(*name), std::move(raw)};
  detail::run_handler(event.name, [&] { impl.any_handler(socket, std::move(event), std::move(ack)); });
}

// ---- Namespace ----

std::vector<SocketPtr> Namespace::Impl::targets(const std::string* room, const std::string& except_id) const {
  std::vector<SocketPtr> out;
  std::lock_guard lock(mu);
  auto add = [&](const std::string& id) {
    if (id == except_id) return;
    auto found = sockets.find(id);
    if (found == sockets.end()) return;
    // Locking yields strong pointers, so the result stays valid after the mutex is released and
    // callers can send without holding it.
    if (auto socket = found->second.lock()) out.push_back(std::move(socket));
  };
  if (room) {
    auto members = rooms.find(*room);
    // A room nobody is in yields no targets; it is not an error.
    if (members == rooms.end()) return out;
    for (const auto& id : members->second) add(id);
  } else {
    for (const auto& [id, socket] : sockets) add(id);
  }
  return out;
}

// Takes the socket out of the namespace and all its rooms under one lock, so no broadcast sees it
// half gone.
void Namespace::Impl::remove(const std::string& id, const std::set<std::string>& rooms_of) {
  std::lock_guard lock(mu);
  sockets.erase(id);
  for (const auto& room : rooms_of) {
    auto found = rooms.find(room);
    if (found == rooms.end()) continue;
    found->second.erase(id);
    if (found->second.empty()) rooms.erase(found);
  }
}

Namespace::Namespace(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
const std::string& Namespace::name() const { return impl_->name; }

void Namespace::emit(std::string event, Json args, const std::string& except_id) {
  auto targets = impl_->targets(nullptr, except_id);
  // With nobody to reach, the packet is not encoded at all.
  if (targets.empty()) return;
  auto encoded = std::make_shared<const EncodedPacket>(
      encode_packet({PacketType::event, impl_->name, std::nullopt, event_data(std::move(event), std::move(args))}));
  // All targets share one encoded packet; a socket that leaves after the snapshot drops it in
  // send_encoded().
  for (auto& socket : targets) socket->send_encoded(encoded);
}

void Namespace::emit_to(const std::string& room, std::string event, Json args, const std::string& except_id) {
  auto targets = impl_->targets(&room, except_id);
  if (targets.empty()) return;
  auto encoded = std::make_shared<const EncodedPacket>(
      encode_packet({PacketType::event, impl_->name, std::nullopt, event_data(std::move(event), std::move(args))}));
  for (auto& socket : targets) socket->send_encoded(encoded);
}

SocketPtr Namespace::socket(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto found = impl_->sockets.find(id);
  // Null for an unknown id and also for a socket already destroyed.
  return found == impl_->sockets.end() ? nullptr : found->second.lock();
}

std::size_t Namespace::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sockets.size();
}

void Socket::send_encoded(std::shared_ptr<const EncodedPacket> encoded) {
  // Runs at once when already on the strand, otherwise it is queued there.
  asio::dispatch(impl_->strand, [impl = impl_, encoded = std::move(encoded)] {
    auto connection = impl->connection.lock();
    if (connection && impl->connected) connection->send_encoded(encoded);
  });
}

// ---- Server ----

std::shared_ptr<Connection> Server::Impl::find(const std::string& sid) {
  std::lock_guard lock(mu);
  auto found = connections.find(sid);
  // The shared pointer keeps the connection usable after the lock is released, even if it closes
  // and is forgotten meanwhile.
  return found == connections.end() ? nullptr : found->second;
}

void Server::Impl::forget(const std::string& sid) {
  std::lock_guard lock(mu);
  connections.erase(sid);
}

// The handshake data of the open packet: session id, possible upgrades, and the heartbeat and
// payload limits the client is to work with.
std::string Server::Impl::open_packet(const std::string& sid, bool upgrades) const {
  nlohmann::ordered_json open = {
      {"sid", sid},
      {"upgrades", upgrades ? Json::array({"websocket"}) : Json::array()},
      {"pingInterval", options.ping_interval.count()},
      {"pingTimeout", options.ping_timeout.count()},
      {"maxPayload", options.max_payload},
  };
  return open.dump();
}

namespace {

bool is_websocket_upgrade(const http::Request& request) {
  auto upgrade = request.headers.get("upgrade");
  // Header values may come in any case, such as "WebSocket".
  return request.method == "GET" && upgrade && ascii_iequals(*upgrade, "websocket");
}

Handshake handshake_of(const http::Request& request, std::map<std::string, std::string> query) {
  Handshake out;
  out.headers = request.headers;
  out.query = std::move(query);
  out.raw_query = request.query;
  // A request may come without connection details; the peer then keeps its default value.
  if (request.connection) out.peer = request.connection->peer;
  return out;
}

asio::awaitable<std::shared_ptr<WsStream>> accept_websocket(http::Takeover& takeover, std::size_t max_payload) {
  // Switches off the stream's own timeout, which would otherwise cut the WebSocket off; the
  // WebSocket's timeouts replace it.
  takeover.stream.expires_never();
  auto ws = std::make_shared<WsStream>(CoalescingLayer(std::move(takeover.stream)));
  // Ten seconds for the handshake, then no idle timeout and no WebSocket pings: the Engine.IO
  // heartbeat detects a dead peer.
  ws->set_timeouts({std::chrono::seconds(10), websocket::stream_base::none(), false});
  ws->read_message_max(max_payload);
  // The handshake returns an error code, so a true value means failure, which callers see as a
  // null stream.
  if (co_await http::server_handshake(*ws, takeover.request)) co_return nullptr;
  co_return ws;
}

asio::awaitable<void> serve_new_websocket(std::shared_ptr<Server::Impl> server, std::shared_ptr<Connection> connection,
                                          std::unique_ptr<http::Takeover> takeover) {
  auto ws = co_await accept_websocket(*takeover, server->options.max_payload);
  if (!ws) co_return;
  {
    std::lock_guard lock(server->mu);
    // Entered in the table only after the handshake succeeded, so a failed one leaves no session
    // behind.
    server->connections[connection->sid()] = connection;
  }
  connection->start();
  co_await connection->run_websocket(std::move(ws));
}

// A coroutine around close(), so that shut_down() can await it on the connection's strand.
asio::awaitable<void> close_connection(std::shared_ptr<Connection> connection) {
  connection->close(Reason::server_shutdown);
  co_return;
}

asio::awaitable<void> serve_upgrade(std::shared_ptr<Server::Impl> server, std::shared_ptr<Connection> connection,
                                    std::unique_ptr<http::Takeover> takeover) {
  auto ws = co_await accept_websocket(*takeover, server->options.max_payload);
  if (!ws) co_return;
  co_await connection->upgrade(std::move(ws));
}

}  // namespace

// Routes one request. After the common checks there are four ways on: a new WebSocket session, an
// upgrade of an existing one, a poll or POST of an existing one, or a new polling session.
asio::awaitable<http::Response> Server::Impl::handle(http::Request request) {
  if (shutting_down) co_return engine_error(503, 3, "Server shutting down");
  if (options.origin_allowed) {
    // A request without an Origin header passes; the check applies to those that name one.
    if (auto origin = request.headers.get("origin"); origin && !options.origin_allowed(*origin, request)) {
      co_return engine_error(403, 4, "Forbidden");
    }
  }
  auto query = detail::parse_query(request.query);
  // Indexing adds a missing key with an empty value, so a request without a version is refused
  // like one with the wrong version.
  if (query["EIO"] != "4") co_return engine_error(400, 5, "Unsupported protocol version");
  const std::string transport = query["transport"];
  const bool polling = transport == "polling";
  // With polling switched off, a polling request is answered as if the transport were unknown.
  if (!(polling && options.allow_polling) && transport != "websocket") co_return engine_error(400, 0, "Transport unknown");
  // Looked up without adding the key, because a missing id means a new session.
  auto sid = query.find("sid");
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;

  if (!polling) {
    if (!is_websocket_upgrade(request)) co_return engine_error(400, 3, "Bad request");
    http::Response response;
    if (sid == query.end()) {
      auto connection = std::make_shared<Connection>(self, executor, handshake_of(request, query), Connection::Transport::websocket);
      // The takeover runs later, when the HTTP server hands over the stream, and it holds the
      // server and the connection until then.
      response.takeover = [self, connection](std::unique_ptr<http::Takeover> takeover) {
        asio::co_spawn(connection->strand(), serve_new_websocket(self, connection, std::move(takeover)),
                       asio::detached);
      };
      co_return response;
    }
    auto connection = find(sid->second);
    if (!connection) co_return engine_error(400, 1, "Session ID unknown");
    if (!options.allow_upgrades) co_return engine_error(400, 3, "Bad request");
    response.takeover = [self, connection](std::unique_ptr<http::Takeover> takeover) {
      asio::co_spawn(connection->strand(), serve_upgrade(self, connection, std::move(takeover)), asio::detached);
    };
    co_return response;
  }

  if (sid != query.end()) {
    auto connection = find(sid->second);
    if (!connection) co_return engine_error(400, 1, "Session ID unknown");
    if (request.method == "GET") {
      // Runs the poll on the connection's strand and resumes here with its response. `connection`
      // lives in this frame, which keeps it alive for as long as the poll waits.
      co_return co_await asio::co_spawn(connection->strand(), connection->poll(), asio::use_awaitable);
    }
    if (request.method == "POST") {
      co_return co_await asio::co_spawn(connection->strand(), connection->receive(std::move(request.body)),
                                        asio::use_awaitable);
    }
    co_return engine_error(400, 3, "Bad request");
  }
  if (request.method != "GET") co_return engine_error(400, 2, "Bad handshake method");
  auto connection = std::make_shared<Connection>(self, executor, handshake_of(request, query), Connection::Transport::polling);
  {
    std::lock_guard lock(mu);
    // Entered before the response goes out, so the client's next request finds its id.
    connections[connection->sid()] = connection;
  }
  // Posted because this code is not on the connection's strand.
  asio::post(connection->strand(), [connection] { connection->start(); });
  // The open packet goes directly into the response, without passing through the outbox.
  co_return polling_response(
      encode_frame({EngineType::open, open_packet(connection->sid(), options.allow_upgrades), false}));
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

Namespace Server::add_namespace(std::string name, NamespaceHooks hooks) {
  auto ns = std::make_shared<Namespace::Impl>();
  ns->name = name;
  ns->hooks = std::move(hooks);
  // Adding a name again replaces the namespace for new connects; sockets already in the old one
  // keep it through their own pointer.
  impl_->namespaces[std::move(name)] = ns;
  return Namespace(ns);
}

// Without `on_connect`, every client that asks is admitted.
Namespace Server::add_namespace(std::string name, ConnectHandler on_connect, DisconnectHandler on_disconnect) {
  auto ns = std::make_shared<Namespace::Impl>();
  ns->name = name;
  ns->on_connect = std::move(on_connect);
  ns->on_disconnect = std::move(on_disconnect);
  impl_->namespaces[std::move(name)] = ns;
  return Namespace(ns);
}

std::optional<Namespace> Server::find_namespace(const std::string& name) const {
  auto found = impl_->namespaces.find(name);
  if (found == impl_->namespaces.end()) return std::nullopt;
  return Namespace(found->second);
}

// The layer holds the server's state by shared pointer, so it works on even after the Server
// object is gone.
http::Layer Server::layer() const {
  return [impl = impl_](http::Request request, const http::Handler& next) -> asio::awaitable<http::Response> {
    // Either way the request is handed on, not awaited in a frame of this layer.
    if (serves(impl->options.path, request.path)) return impl->handle(std::move(request));
    return next(std::move(request));
  };
}

// Asked about a request from its method and target alone, before the body is there. For a polling
// POST of a known session it returns a token that marks the body as on its way; null means nothing
// to watch.
http::BodyWatch Server::body_watch() const {
  return [impl = impl_](std::string_view method, std::string_view target) -> std::shared_ptr<void> {
    const auto question = target.find('?');
    if (method != "POST" || question == std::string_view::npos || !serves(impl->options.path, target.substr(0, question)))
      return nullptr;
    auto query = detail::parse_query(target.substr(question + 1));
    if (query["transport"] != "polling") return nullptr;
    auto connection = impl->find(query["sid"]);
    if (!connection) return nullptr;
    return connection->post_coming();
  };
}

http::Handler Server::handler() const {
  return http::with_layer(layer(), [](http::Request) -> asio::awaitable<http::Response> {
    co_return http::Response::empty(404);
  });
}

// Posts a close to each open session and returns without waiting. Unlike shut_down(), it does not
// stop new sessions from being opened.
void Server::close() {
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(impl_->mu);
    // Copied first, because each close takes the same mutex in forget() and erases from this map.
    for (auto& [sid, connection] : impl_->connections) all.push_back(connection);
  }
  for (auto& connection : all) {
    asio::post(connection->strand(), [connection] { connection->close(Reason::server_shutdown); });
  }
}

asio::awaitable<void> Server::shut_down() {
  // Set before the sessions are collected, so that requests arriving from now on are turned away.
  impl_->shutting_down = true;
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [sid, connection] : impl_->connections) all.push_back(connection);
  }
  // Each close runs its sockets' disconnect handlers on the connection's strand.
  for (auto& connection : all) {
    // One after the other: when this coroutine completes, each collected session has been closed
    // and its disconnect handlers have run.
    auto closing = asio::co_spawn(connection->strand(), close_connection(connection), asio::use_awaitable);
    co_await std::move(closing);
  }
}

const ServerOptions& Server::options() const { return impl_->options; }

}  // namespace zov::socketio
