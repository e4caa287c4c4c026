// The WebSocket operations over a plain TCP connection, compiled here once.
#include <boost/beast/core/tcp_stream.hpp>

#include "zov/http/websocket_over.hpp"

template class zov::http::WebSocketOver<boost::beast::tcp_stream>;
