// The WebSocket operations over the socket.io server's coalescing layer, compiled here once.
#include "coalescing_layer.hpp"
#include "zov/http/websocket_over.hpp"

template class zov::http::WebSocketOver<zov::socketio::CoalescingLayer>;
