// The WebSocket operations over TLS on a TCP connection, and the client's opening, compiled here once.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "zov/http/websocket_over.hpp"

namespace zov::http {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template class WebSocketOver<TlsStream>;
template asio::awaitable<boost::beast::error_code> client_handshake(WebSocketOver<TlsStream>&, std::string,
                                                                    std::string, WebSocketHeaders);

}  // namespace zov::http
