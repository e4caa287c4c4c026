// The WebSocket operations over a plain TCP connection, both sides of its opening, compiled here once.
#include <boost/beast/core/tcp_stream.hpp>

#include "zov/http/websocket_over.hpp"

namespace zov::http {

using PlainStream = boost::beast::tcp_stream;

template class WebSocketOver<PlainStream>;
template asio::awaitable<boost::beast::error_code> server_handshake(WebSocketOver<PlainStream>&,
                                                                    const WebSocketRequest&);
template asio::awaitable<boost::beast::error_code> client_handshake(WebSocketOver<PlainStream>&, std::string,
                                                                    std::string, WebSocketHeaders);

}  // namespace zov::http
