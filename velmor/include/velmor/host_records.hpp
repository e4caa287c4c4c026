#pragma once
// The hub's JSON records: the shell payload, the hub's self-description, the answer envelopes and
// the JSON-RPC reply builders. HTTP bodies are compact and keep the declared member order.

#include <optional>
#include <string>
#include <string_view>

#include "velmor/host_state.hpp"
#include "velmor/record.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"
#include "zov/http/message.hpp"

namespace zov::velmor {

// A handler's failure until it is sent: the message and its HTTP status.
struct HostFailure {
  std::string message;
  unsigned status = 500;
};

HostFailure conflict_from_error(const Error& error);  // 409
HostFailure internal_from_error(const Error& error);  // 500

// The public shape of one shell, 31 members in order. The run secret never appears in it.
OrderedJson shell_payload_from_entry(NativeShellRecord entry);

OrderedJson runtime_info_json(const NativeRuntimeConfig& runtime);
OrderedJson host_capabilities_json(const NativeHostState& state);

// {"ok":true,"data":...} with status 200, and {"ok":false,"error":...} with the failure's status.
http::Response host_data_response(const OrderedJson& data);
http::Response host_error_response(const HostFailure& failure);

// Status 200 with caching turned off.
http::Response host_no_cache_response(std::string content_type, std::string body);

// JSON-RPC replies; `id` is echoed only when it is text.
Json json_rpc_error_reply(const std::optional<std::string>& id, std::int64_t code, std::string_view message,
                          std::string_view error_code, const std::optional<std::string>& shell_id = std::nullopt);
Json dashboard_state_reply(const std::optional<std::string>& id, bool accepted, const NativeManager& manager);

}  // namespace zov::velmor
