// The WebSocket operations over the socket.io server's coalescing layer, and the server's side of
// the opening, compiled here once.
#include "coalescing_layer.hpp"
#include "zov/http/websocket_over.hpp"

namespace zov::http {

template class WebSocketOver<socketio::CoalescingLayer>;
template asio::awaitable<boost::beast::error_code> server_handshake(WebSocketOver<socketio::CoalescingLayer>&,
                                                                    const WebSocketRequest&);

}  // namespace zov::http
