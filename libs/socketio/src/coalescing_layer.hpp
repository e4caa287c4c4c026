#pragma once
// The socket.io server's layer between a connection's WebSocket and its TCP stream.

#include <cstddef>
#include <utility>

#include "zov/async/asio.hpp"

#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace zov::socketio {

namespace beast = boost::beast;

// The stream under a connection's WebSocket. Frames built by the connection ride in front of the
// next write the WebSocket makes, so a burst of messages leaves in one system call while the
// WebSocket's own control frames (pong, close) stay ordered with them under its write lock.
class CoalescingLayer {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit CoalescingLayer(beast::tcp_stream&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  beast::tcp_stream& next_layer() noexcept { return next_; }
  const beast::tcp_stream& next_layer() const noexcept { return next_; }

  // Bytes for the next write to send first; they must stay valid until that write completes.
  void prefix(asio::const_buffer bytes) { prefix_ = bytes; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const asio::const_buffer prefix = std::exchange(prefix_, asio::const_buffer());
    auto all = beast::buffers_cat(prefix, buffers);
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(
        PrefixedWrite<decltype(all)>{next_, all, prefix.size()}, token, next_);
  }

 private:
  // Writes the prefix and the caller's bytes whole, reporting the caller's bytes only. Whole, so
  // that the WebSocket never comes back for the rest of a frame and a prefix lands between frames.
  template <class Buffers>
  struct PrefixedWrite {
    beast::tcp_stream& next;
    Buffers buffers;
    std::size_t prefix_bytes;
    bool started = false;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t written = 0) {
      if (!started) {
        started = true;
        asio::async_write(next, buffers, std::move(self));
        return;
      }
      self.complete(ec, written > prefix_bytes ? written - prefix_bytes : 0);
    }
  };

  beast::tcp_stream next_;
  asio::const_buffer prefix_;
};

template <class Handler>
void async_teardown(beast::role_type role, CoalescingLayer& layer, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, layer.next_layer(), std::forward<Handler>(handler));
}

}  // namespace zov::socketio
