#pragma once
// A WebSocket behind one interface, whatever stream carries it. Beast's WebSocket operations are
// heavy to compile; they are compiled once for each kind of stream, where WebSocketOver is
// instantiated (websocket_over.hpp), not in every file that reads or writes messages.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zov/async/asio.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream_base.hpp>

namespace zov::http {

using WebSocketRequest = boost::beast::http::request<boost::beast::http::string_body>;
using WebSocketHeaders = std::vector<std::pair<std::string, std::string>>;
enum class ControlFrame { close, ping, pong };
// Told of each control frame received, with its payload.
using WebSocketControl = std::function<void(ControlFrame, std::string_view)>;

class WebSocket {
 public:
  using error_code = boost::beast::error_code;

  virtual ~WebSocket() = default;

  virtual asio::any_io_executor get_executor() = 0;
  virtual void set_timeouts(const boost::beast::websocket::stream_base::timeout& timeouts) = 0;
  // Largest message read (0: no limit).
  virtual void read_message_max(std::size_t bytes) = 0;
  virtual void auto_fragment(bool fragment) = 0;
  // An empty callback stops the telling.
  virtual void control_callback(WebSocketControl callback) = 0;

  // One whole message; got_text() then tells whether it was text.
  virtual asio::awaitable<error_code> read(boost::beast::flat_buffer& buffer) = 0;
  virtual bool got_text() const = 0;
  // One message of the two parts' bytes, one after the other (either may be empty); the bytes stay
  // valid until the write completes.
  virtual asio::awaitable<error_code> write_parts(std::array<asio::const_buffer, 2> parts, bool text) = 0;
  asio::awaitable<error_code> write(asio::const_buffer message, bool text) {
    return write_parts({message, asio::const_buffer()}, text);
  }
  // The closing handshake: sends `reason` and reads until the peer's close frame.
  virtual asio::awaitable<error_code> close(boost::beast::websocket::close_reason reason) = 0;
  virtual asio::awaitable<error_code> ping(boost::beast::websocket::ping_data payload) = 0;
  virtual asio::awaitable<error_code> pong(boost::beast::websocket::ping_data payload) = 0;
  // Closes the connection under the WebSocket at once, without a close frame; what waits on it fails.
  virtual void drop() = 0;
};

// The WebSocket over a `Stream` (moved in): beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>
// (websocket_plain.cpp, websocket_tls.cpp), or a layer of the caller's own that instantiates it.
template <class Stream>
class WebSocketOver final : public WebSocket {
 public:
  struct State;  // the Beast stream, known only where the operations are compiled

  explicit WebSocketOver(Stream&& stream);
  ~WebSocketOver() override;

  Stream& next_layer();
  State& state() { return *state_; }

  asio::any_io_executor get_executor() override;
  void set_timeouts(const boost::beast::websocket::stream_base::timeout& timeouts) override;
  void read_message_max(std::size_t bytes) override;
  void auto_fragment(bool fragment) override;
  void control_callback(WebSocketControl callback) override;
  asio::awaitable<error_code> read(boost::beast::flat_buffer& buffer) override;
  bool got_text() const override;
  asio::awaitable<error_code> write_parts(std::array<asio::const_buffer, 2> parts, bool text) override;
  asio::awaitable<error_code> close(boost::beast::websocket::close_reason reason) override;
  asio::awaitable<error_code> ping(boost::beast::websocket::ping_data payload) override;
  asio::awaitable<error_code> pong(boost::beast::websocket::ping_data payload) override;
  void drop() override;

 private:
  std::unique_ptr<State> state_;
};

// The opening handshakes, apart from the class: each is compiled only for the streams that take
// that side (the server's over plain connections and the socket.io server's layer, the client's over
// plain and TLS connections).

// The server's side, answering `request`.
template <class Stream>
asio::awaitable<boost::beast::error_code> server_handshake(WebSocketOver<Stream>& ws, const WebSocketRequest& request);
// The client's: asks for `target` on `host` (its Host field), with `headers` set after the generated
// fields, replacing any of the same name.
template <class Stream>
asio::awaitable<boost::beast::error_code> client_handshake(WebSocketOver<Stream>& ws, std::string host,
                                                           std::string target, WebSocketHeaders headers);

}  // namespace zov::http
