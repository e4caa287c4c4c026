#pragma once
// Joining a browser's WebSocket, once the server has switched it, to a WebSocket on an upstream and
// relaying messages both ways until either side stops.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zov/async/asio.hpp"

#include "zov/http/message.hpp"
#include "zov/http/takeover.hpp"
#include "zov/http/websocket.hpp"

namespace zov::server {

using HandshakeHeaders = http::WebSocketHeaders;

struct BridgeTarget {
  std::string url;    // ws:// or wss://
  std::string label;  // names the route family in log events
  HandshakeHeaders extra_headers;  // set after those taken over from the browser
};

// The answer to a browser's valid upgrade request: the connection is switched (101, no subprotocol)
// and then bridged to the target.
http::Response bridge_upgrade(const http::Request& request, BridgeTarget target);

// Runs one bridge over a switched browser socket until it ends; every outcome goes to the log.
asio::awaitable<void> bridge_websocket(std::unique_ptr<http::WebSocket> browser, const http::Headers& headers,
                                       BridgeTarget target);

// Origin, cookie, user-agent and sec-websocket-protocol of the browser's request (first values), in
// that order, for the upstream handshake.
HandshakeHeaders copy_bridge_request_headers(const http::Headers& headers);

struct BridgeStartupTiming {
  std::uint64_t trace_id = 0;  // 0: timing off
  std::string bridge_label;
  std::chrono::steady_clock::time_point start;
};

// Takes the next trace id while runtime debugging is on, else 0 without counting.
BridgeStartupTiming start_bridge_timing(std::string label);
// Logs "websocket_startup_timing" for trace ids 1 to 128.
void record_startup_phase(const BridgeStartupTiming& timing, std::string_view phase);

}  // namespace zov::server
