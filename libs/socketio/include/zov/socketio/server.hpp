#pragma once
// A socket.io 4.x server (Engine.IO 4, Socket.IO 5) mounted as an HTTP layer.
//
// Threading: the server runs on the executor of the HTTP server that calls its layer, normally one
// io_context run by several threads. Each Engine.IO
// connection owns one strand; every namespace socket of that connection, its event, ack and
// disconnect handlers, and its send buffer live on that strand, so handlers of one socket never run
// concurrently. Handlers are plain callbacks and must not block; long work belongs on the blocking
// pool or in a coroutine the handler spawns. Every public method of Socket, Namespace and Server may
// be called from any thread: sends are posted to the target's strand and never wait for the peer.
// A socket whose send buffer overflows is disconnected (or, with refuse_full_sends, the send that
// does not fit fails); a broadcast goes on to the others.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zov/async/asio.hpp"
#include "zov/core/error.hpp"
#include "zov/http/handler.hpp"
#include "zov/socketio/protocol.hpp"

namespace zov::socketio {

struct ServerOptions {
  std::string path = "/socket.io";
  bool allow_polling = true;  // false: WebSocket only, polling requests are refused
  bool allow_upgrades = true;
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  std::chrono::milliseconds connect_timeout{45000};  // from the Engine.IO open to the first namespace connect
  std::chrono::milliseconds upgrade_timeout{10000};
  // From a binary packet's header to its last attachment; past it the connection closes as for a
  // packet it cannot read.
  std::chrono::milliseconds attachment_timeout{5000};
  std::size_t max_payload = 1000000;        // bytes of one WebSocket message or polling request body
  std::size_t max_packets_per_payload = 256;  // packets in one polling request body
  DecodeLimits decode;                        // JSON nesting and attachments of one packet
  // What may wait to be sent on one connection: socket.io packets (an event with its attachments
  // counts once) and their bytes.
  std::size_t max_send_buffer_bytes = 16 * 1024 * 1024;
  std::size_t max_send_buffer_packets = 4096;
  // A send that finds the buffer full fails (Socket::send) instead of closing the connection.
  bool refuse_full_sends = false;
  // Disconnect reasons as names ("TransportClose", "ClosingServer", ...) instead of socket.io's
  // phrases ("transport close", "server shutting down", ...).
  bool reason_names = false;
  // When set, a request carrying an Origin header is refused (403) unless this admits it; the
  // request is there for rules that compare the Origin with what the request names (its Host).
  std::function<bool(std::string_view origin, const http::Request& request)> origin_allowed;
};

// What the connecting client presented.
struct Handshake {
  http::Headers headers;
  std::map<std::string, std::string> query;  // percent-decoded; the first of a repeated name
  std::string raw_query;                      // the opening request's query as it came
  std::optional<asio::ip::tcp::endpoint> peer;
  Json auth = Json::object();  // the namespace connect payload
  // The connect payload's JSON text as it came; none when the client sent none.
  std::optional<std::string> auth_text;
};

// A refused namespace connect: the client receives CONNECT_ERROR {"message", "data"}.
struct Refusal {
  std::string message;
  Json data = Json(Json::value_t::discarded);  // omitted when discarded
};

class Socket;
class Namespace;
class Connection;
using SocketPtr = std::shared_ptr<Socket>;

// Answers a client's ack request with the given arguments (a JSON array); a no-op when the
// client asked for none. Only the first call sends.
using Ack = std::function<void(Json args)>;
using EventHandler = std::function<void(const SocketPtr& socket, Json args, Ack ack)>;
// Called with the ack's arguments, or with "operation has timed out" / "socket has been disconnected".
using AckCallback = std::function<void(Result<Json> args)>;
using ConnectHandler = std::function<std::expected<void, Refusal>(const SocketPtr& socket)>;
using DisconnectHandler = std::function<void(const SocketPtr& socket, const std::string& reason)>;

// An event as it came, with ServerOptions::raw_events: its name, its JSON array (the name first)
// and its attachments in arrival order.
struct RawEvent {
  std::string name;
  RawArgs args;
};
// Sends the acknowledgement, once; empty when the client asked for none.
using RawAck = std::function<Result<void>(const RawArgs& args)>;
using RawEventHandler = std::function<void(const SocketPtr& socket, RawEvent event, RawAck ack)>;

// A namespace whose admission takes time: `check` is awaited on the socket's strand before the
// socket joins; `connected` runs once the client has its connect answer; `disconnected` runs for
// every admitted socket that leaves, also one whose connection closed while it was being checked.
struct NamespaceHooks {
  std::function<asio::awaitable<std::expected<void, Refusal>>(SocketPtr socket)> check;
  std::function<void(const SocketPtr& socket)> connected;
  DisconnectHandler disconnected;
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  struct Impl;
  explicit Socket(std::shared_ptr<Impl> impl);

  const std::string& id() const;
  const std::string& nsp() const;
  const Handshake& handshake() const;

  // Register from the connect handler (or from another handler of this socket).
  void on(std::string event, EventHandler handler);
  void on_disconnect(DisconnectHandler handler);
  // Every event of the socket, as it came (ServerOptions::raw_events).
  void on_any(RawEventHandler handler);

  // The strand the socket's handlers run on.
  asio::any_io_executor executor() const;

  // `args` is a JSON array of the event's arguments, or one argument; binary values go out as attachments.
  void emit(std::string event, Json args = Json::array());
  void emit_with_ack(std::string event, Json args, std::chrono::milliseconds timeout, AckCallback done);

  void join(const std::string& room);
  void leave(const std::string& room);
  std::set<std::string> rooms() const;

  // Queues a packet made for this socket's namespace (encode_raw_packet); fails when the socket
  // is closed or, with refuse_full_sends, its connection's send buffer is full.
  Result<void> send(std::shared_ptr<const EncodedPacket> packet);

  // Leaves the namespace (the client sees "io server disconnect"); fails when the socket is closed.
  Result<void> disconnect();
  bool connected() const;

 private:
  friend class Namespace;
  friend class Connection;
  void send_encoded(std::shared_ptr<const EncodedPacket> encoded);
  std::shared_ptr<Impl> impl_;
};

class Namespace {
 public:
  struct Impl;
  explicit Namespace(std::shared_ptr<Impl> impl);

  const std::string& name() const;
  // Every connected socket of this namespace, or those in `room`, minus the socket `except_id`.
  void emit(std::string event, Json args = Json::array(), const std::string& except_id = {});
  void emit_to(const std::string& room, std::string event, Json args = Json::array(),
               const std::string& except_id = {});
  SocketPtr socket(const std::string& id) const;
  std::size_t size() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class Server {
 public:
  struct Impl;
  explicit Server(ServerOptions options = {});

  // Namespaces are registered before serving; a connect to any other is refused "Invalid namespace".
  // The connect handler admits (and registers the socket's handlers) or refuses.
  Namespace add_namespace(std::string name, ConnectHandler on_connect, DisconnectHandler on_disconnect = {});
  Namespace add_namespace(std::string name, NamespaceHooks hooks);
  std::optional<Namespace> find_namespace(const std::string& name) const;

  // Serves requests for the endpoint path (and under it) and passes the rest on.
  http::Layer layer() const;
  // A handler serving only the endpoint (404 elsewhere).
  http::Handler handler() const;
  // For the HTTP server's ServerOptions::body_watch: a polling session's POST is in flight from its
  // head until its body is whole, and a second one in flight at once closes the session, as
  // Engine.IO does.
  http::BodyWatch body_watch() const;

  // Closes every connection.
  void close();
  // Refuses new connections and namespace connects, closes every connection ("server shutting
  // down", or "ClosingServer" with reason_names) and completes once every socket's disconnect
  // handlers have run.
  asio::awaitable<void> shut_down();
  const ServerOptions& options() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zov::socketio
