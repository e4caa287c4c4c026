#pragma once
// Socket.io arguments and service values: the argument of an incoming event, the auth object of a
// namespace connect, and the argument list of an outgoing event or acknowledgement.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_zov/values/service_value.hpp"
#include "zov/core/error.hpp"

namespace zov::worker {

// JSON nesting the conversions read.
inline constexpr std::size_t kSocketJsonDepth = 128;

// The JSON array of an event (its name first) and the binary attachments that arrived with it.
struct EventPayload {
  std::string_view text;
  const std::vector<std::string>* attachments = nullptr;
};

// An argument list as socket.io sends it: JSON text, placeholders standing for the attachments.
struct SocketArgs {
  std::string text;
  std::vector<std::string> attachments;
};

// The first argument after the event name, nil when there is none; placeholders take the
// attachments in the order they appear, whatever their "num" says. Further arguments are read but
// dropped.
Result<ServiceValue> decode_event_argument(EventPayload payload);

// The auth value (nil when the client sent none), without attachments.
Result<ServiceValue> decode_connect_auth(const std::optional<std::string>& text);

// "[value]" for an acknowledgement, "[event,value]" for an event; binary values (and text that is
// not UTF-8) become attachments.
// Extension values have no socket.io form.
Result<SocketArgs> encode_socket_args(const ServiceValue& value, std::optional<std::string_view> event = std::nullopt);

}  // namespace zov::worker
