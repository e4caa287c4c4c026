#pragma once
// A connection handed over by the server, for protocols that leave HTTP/1.1 behind (WebSocket, tunnels).

#include "zov/async/asio.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "zov/http/message.hpp"

namespace zov::http {

struct Takeover {
  boost::beast::tcp_stream stream;
  // Bytes already read past the request.
  boost::beast::flat_buffer buffer;
  // The request head as received; its body went to Request::body.
  boost::beast::http::request<boost::beast::http::string_body> request;
  ConnectionInfo connection;
  // On connection threads, the connection's place on its thread, counted there while it is held:
  // kept as long as the stream is served from its executor, so that new connections go elsewhere.
  std::shared_ptr<void> place;
};

// Where a connection taken over for a long-lived stream that keeps its thread busy (a proxied
// WebSocket) had best run: connection threads take connections a few at a time, which suits
// requests but crowds a burst of such streams onto few threads; this deals them out one by one.
// `current` itself when it is no connection thread's. The socket moves there by a release and a
// new socket (and `place` is dropped).
asio::any_io_executor executor_for_stream(const asio::any_io_executor& current);

}  // namespace zov::http
