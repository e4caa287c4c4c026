// The WebSocket operations over TLS on a TCP connection, compiled here once.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "zov/http/websocket_over.hpp"

template class zov::http::WebSocketOver<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
