#include "zov/http/json_response.hpp"

#include <string>

#include "zov/core/json.hpp"

namespace zov::http {

Response json_error_response(unsigned status, std::string_view message) {
  try {
    return Response::json_text(status, to_compact(Json{{"error", std::string(message)}, {"ok", false}}));
  } catch (...) {
    return Response::empty(500);
  }
}

Response api_success(const nlohmann::json& data) {
  // Written by hand: `ok` leads, and nlohmann::json would sort it after `data`.
  return Response::json_text(200, "{\"ok\":true,\"data\":" + to_compact(data) + "}");
}

Response api_success(const nlohmann::ordered_json& data) {
  return Response::json_text(200, "{\"ok\":true,\"data\":" + to_compact(data) + "}");
}

}  // namespace zov::http
