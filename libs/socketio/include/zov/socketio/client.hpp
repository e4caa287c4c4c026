#pragma once
// A socket.io 4.x client over WebSocket (no long-polling), for ws/http and wss/https URLs.
//
// Threading: the client lives on a strand of the executor it is created with; event handlers and
// the connect/disconnect callbacks run there, one at a time, and must not block. Register handlers
// before connect(). emit, emit_with_ack and disconnect may be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zov/async/asio.hpp"
#include "zov/core/error.hpp"
#include "zov/socketio/protocol.hpp"

namespace zov::socketio {

struct ClientOptions {
  // http://, https://, ws:// or wss://; a path in the URL names the namespace, as in socket.io-client.
  std::string url;
  std::string path = "/socket.io";
  std::optional<std::string> nsp;  // overrides the URL's namespace
  Json auth = Json::object();      // sent with every namespace connect, reconnections included
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the WebSocket handshake

  bool reconnect = true;  // after a lost connection
  // The first connection too, as socket.io-client does: a failed transport is retried with the same
  // backoff and attempt limit, while a refusal still fails connect() at once.
  bool retry_first_connect = true;
  bool reconnect_on_server_disconnect = false;
  std::optional<unsigned> max_reconnect_attempts;  // none: no limit
  std::chrono::milliseconds reconnect_delay{1000};
  std::chrono::milliseconds reconnect_delay_max{5000};
  double randomization_factor = 0.5;
  std::chrono::milliseconds connect_timeout{20000};

  // TLS: the peer's certificate is verified against the system store (or ca_file) and the host name.
  bool verify_tls = true;
  std::string ca_file;

  std::size_t max_payload = 100 * 1024 * 1024;  // largest message accepted from the server
  DecodeLimits decode;
};

// Answers the server's ack request; a no-op when none was asked. Only the first call sends.
using ClientAck = std::function<void(Json args)>;
using ClientEventHandler = std::function<void(Json args, ClientAck ack)>;

class Client {
 public:
  struct Impl;
  Client(asio::any_io_executor executor, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void on(std::string event, ClientEventHandler handler);
  void on_connect(std::function<void()> handler);
  // Reasons: "io server disconnect", "io client disconnect", "ping timeout", "parse error",
  // "transport close", "transport error".
  void on_disconnect(std::function<void(const std::string& reason)> handler);

  // Completes once the first connection is made; afterwards lost connections are re-established as
  // the options say. Fails with the server's refusal message, or the last transport error once no
  // retry is left (or disconnect() was called meanwhile).
  asio::awaitable<Result<void>> connect();
  bool connected() const;
  std::string id() const;  // the namespace socket id, empty when not connected

  // `args` is a JSON array of the arguments, or one argument; binary values travel as attachments.
  Result<void> emit(std::string event, Json args = Json::array());
  asio::awaitable<Result<Json>> emit_with_ack(std::string event, Json args, std::chrono::milliseconds timeout);

  // Leaves the namespace, closes the connection and stops reconnecting.
  asio::awaitable<void> disconnect();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zov::socketio
