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
};

}  // namespace zov::http
