/*
 * Each WebSocket operation is passed to one Beast stream held behind a pointer, and its outcome is
 * turned into a returned error code. A stream is moved in first, then one of the two handshakes
 * opens the WebSocket, and only after that can messages, pings and the closing handshake run.
 * Options and operations act on that same Beast object, so a setting made by one call governs the
 * calls after it.
 */
#pragma once
// WebSocketOver's members and the opening handshakes, for the one file that compiles them for a kind
// of stream by explicit instantiations (`template class zov::http::WebSocketOver<Stream>;` and those
// of the handshakes the stream takes). Everyone else includes websocket.hpp only.

#include <boost/beast/websocket.hpp>

#include "zov/http/websocket.hpp"

namespace zov::http {

template <class Stream>
struct WebSocketOver<Stream>::State {
  explicit State(Stream&& stream) : ws(std::move(stream)) {}
  // Without permessage-deflate, which is never offered nor accepted here: every operation compiles
  // smaller without its compression paths.
  boost::beast::websocket::stream<Stream, false> ws;
};

template <class Stream>
WebSocketOver<Stream>::WebSocketOver(Stream&& stream) : state_(std::make_unique<State>(std::move(stream))) {}

// Defaulted here and not in the class, because destroying the unique_ptr needs the complete State.
template <class Stream>
WebSocketOver<Stream>::~WebSocketOver() = default;

// The layer directly under the WebSocket: for a TLS connection the ssl_stream, not the TCP stream
// beneath it.
template <class Stream>
Stream& WebSocketOver<Stream>::next_layer() {
  return state_->ws.next_layer();
}

template <class Stream>
asio::any_io_executor WebSocketOver<Stream>::get_executor() {
  return state_->ws.get_executor();
}

template <class Stream>
void WebSocketOver<Stream>::set_timeouts(const boost::beast::websocket::stream_base::timeout& timeouts) {
  state_->ws.set_option(timeouts);
}

template <class Stream>
void WebSocketOver<Stream>::read_message_max(std::size_t bytes) {
  state_->ws.read_message_max(bytes);
}

template <class Stream>
void WebSocketOver<Stream>::auto_fragment(bool fragment) {
  state_->ws.auto_fragment(fragment);
}

template <class Stream>
void WebSocketOver<Stream>::control_callback(WebSocketControl callback) {
  namespace websocket = boost::beast::websocket;
  // An empty std::function must not be wrapped below: the lambda would count as a set callback,
  // and calling it at the next control frame would throw.
  if (!callback) {
    state_->ws.control_callback();
    return;
  }
  state_->ws.control_callback(
      [callback = std::move(callback)](websocket::frame_type kind, boost::beast::string_view payload) {
        const ControlFrame frame = kind == websocket::frame_type::ping   ? ControlFrame::ping
                                   : kind == websocket::frame_type::pong ? ControlFrame::pong
                                                                         : ControlFrame::close;
        // The view covers Beast's own payload bytes, so a callback that keeps them must copy them.
        callback(frame, std::string_view(payload.data(), payload.size()));
      });
}

template <class Stream>
asio::awaitable<WebSocket::error_code> WebSocketOver<Stream>::read(boost::beast::flat_buffer& buffer) {
  error_code ec;
  // redirect_error puts a failure in `ec` where use_awaitable alone would throw. The message is
  // appended to `buffer`, so a caller reusing it consumes the previous one first.
  co_await state_->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class Stream>
bool WebSocketOver<Stream>::got_text() const {
  return state_->ws.got_text();
}

template <class Stream>
asio::awaitable<WebSocket::error_code> WebSocketOver<Stream>::write_parts(std::array<asio::const_buffer, 2> parts,
                                                                          bool text) {
  error_code ec;
  // The stream keeps this setting between messages, so it is set on each write, before the first
  // frame's opcode is chosen.
  state_->ws.text(text);
  co_await state_->ws.async_write(parts, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class Stream>
asio::awaitable<WebSocket::error_code> WebSocketOver<Stream>::close(boost::beast::websocket::close_reason reason) {
  error_code ec;
  co_await state_->ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class Stream>
asio::awaitable<WebSocket::error_code> WebSocketOver<Stream>::ping(boost::beast::websocket::ping_data payload) {
  error_code ec;
  co_await state_->ws.async_ping(payload, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Beast answers received pings itself while a read is running; this sends a pong in addition.
template <class Stream>
asio::awaitable<WebSocket::error_code> WebSocketOver<Stream>::pong(boost::beast::websocket::ping_data payload) {
  error_code ec;
  co_await state_->ws.async_pong(payload, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class Stream>
void WebSocketOver<Stream>::drop() {
  error_code ignored;
  // Goes past any TLS layer to the TCP socket. The overload taking an error code doesn't throw if
  // closing fails.
  boost::beast::get_lowest_layer(state_->ws).socket().close(ignored);
}

template <class Stream>
asio::awaitable<boost::beast::error_code> server_handshake(WebSocketOver<Stream>& ws, const WebSocketRequest& request) {
  boost::beast::error_code ec;
  // `request` and `ws` are references, so both must outlive the awaited handshake.
  co_await ws.state().ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

template <class Stream>
asio::awaitable<boost::beast::error_code> client_handshake(WebSocketOver<Stream>& ws, std::string host,
                                                           std::string target, WebSocketHeaders headers) {
  namespace websocket = boost::beast::websocket;
  auto& stream = ws.state().ws;
  // Must be set before async_handshake, which runs the decorator while building its request.
  stream.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& request) {
    // set() replaces, so of two entries with one name the last wins: X: a then X: b sends only X:
    // b.
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  boost::beast::error_code ec;
  co_await stream.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace zov::http
