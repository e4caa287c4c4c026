#pragma once
// The JSON reply envelopes of the API: {"error":..., "ok":false} and {"ok":true,"data":...}.

#include <string_view>

#include <nlohmann/json.hpp>

#include "zov/http/message.hpp"

namespace zov::http {

// Body {"error":<message>,"ok":false}; invalid UTF-8 in the message is replaced.
Response json_error_response(unsigned status, std::string_view message);
// Status 200, body {"ok":true,"data":<data>}; invalid UTF-8 in strings is replaced.
Response api_success(const nlohmann::json& data);
// The same with `data`'s members in the order given (records written in their declared order).
Response api_success(const nlohmann::ordered_json& data);

}  // namespace zov::http
