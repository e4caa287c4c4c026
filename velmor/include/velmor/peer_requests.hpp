#pragma once
// The peer's side of the hub's /zez namespace: the wire records, answering the hub's input
// requests, and turning the manager's shell events into notifications.

#include <optional>
#include <string>
#include <vector>

#include "velmor/manager.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"
#include "zov/socketio/client.hpp"

namespace zov::velmor {

struct ZezPeerAuth {
  std::string role = "peer";
  std::string api_token;
  std::string runtime_id;
  std::string pid;  // decimal text, never a number
};

struct ZezPeerSubscriptions {
  std::vector<std::string> shell_ids;
};

struct ZezPeerShellInputParams {
  std::string shell_id;
  std::string data;
  bool append_newline = false;
  bool eof = false;
  std::string source;
};

struct ZezPeerShellInputRequest {
  std::string method;
  ZezPeerShellInputParams params;
};

struct ZezJsonRpcNotification {
  std::string jsonrpc = "2.0";
  std::string method;
  Json params;
};

// The message and its causes joined by ": ", as peer errors are shown.
std::string peer_error_text(const Error& error);

Json encode_peer_auth(const ZezPeerAuth& auth);
Json encode_notification(const ZezJsonRpcNotification& notification);

// The hub's records are objects, or arrays holding the members in order (trailing defaults may be
// left out); unknown members are ignored, a missing or mistyped member refuses the record.
Result<ZezPeerSubscriptions> decode_peer_subscriptions(const Json& value);
Result<ZezPeerShellInputRequest> decode_peer_input_request(const Json& value);

// The one JSON value of an event's arguments: the first one; nothing for no argument or binary data.
std::optional<Json> peer_request_value(const Json& args);

// Answers one "zez_peer_request"; the answer goes back through `ack` (a no-op without an ack id).
void handle_peer_request(const NativeManager& manager, const Json& args, const socketio::ClientAck& ack);
// The answer itself, as `handle_peer_request` acknowledges it.
Json answer_peer_request(const NativeManager& manager, const Json& args);

ZezJsonRpcNotification peer_notification_from_event(const NativeShellEvent& event);
// The 31-member JSON object of one shell, as the hub shows its own shells but for `pid`, always the
// record's number.
Json peer_shell_payload(const NativeShellRecord& record);

ZezPeerShellInputRequest build_peer_input_request(std::string shell_id, std::string data, std::string source,
                                                  bool append_newline, bool eof);

}  // namespace zov::velmor
