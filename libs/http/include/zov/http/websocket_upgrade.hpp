#pragma once
// What a request must carry to be switched to a WebSocket, and the refusal when it does not.

#include <optional>

#include "zov/http/message.hpp"

namespace zov::http {

// None for a valid WebSocket upgrade (HTTP/1.1 GET with Connection: upgrade, Upgrade: websocket,
// version 13 and a key); otherwise the refusal: 426 over HTTP/2, else 400 naming what is missing.
std::optional<Response> refuse_websocket_upgrade(const Request& request);

bool is_websocket_upgrade(const Request& request);

}  // namespace zov::http
