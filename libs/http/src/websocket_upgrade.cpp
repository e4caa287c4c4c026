/*
 * Decides whether a request may open a WebSocket. The checks run in a fixed order and the first
 * that fails supplies the refusal; nullopt means that all passed. The yes/no form runs the same
 * checks, so the two cannot disagree.
 */
#include "zov/http/websocket_upgrade.hpp"

#include "field_syntax.hpp"

namespace zov::http {
namespace {

bool any_value_has_token(const Request& request, std::string_view name, std::string_view token) {
  for (auto value : request.headers.get_all(name))
    if (has_token(value, token)) return true;
  return false;
}

}  // namespace

std::optional<Response> refuse_websocket_upgrade(const Request& request) {
  // The version is ten times the major number plus the minor, so 11 is HTTP/1.1 and passes, while
  // 20 is refused.
  if (request.version >= 20) return Response::text(426, "Connection is not upgradable");
  if (request.method != "GET") return Response::text(405, "Request method must be `GET`");
  if (!any_value_has_token(request, "connection", "upgrade"))
    return Response::text(400, "Connection header did not include 'upgrade'");
  if (!any_value_has_token(request, "upgrade", "websocket"))
    return Response::text(400, "`Upgrade` header did not include 'websocket'");
  if (request.headers.get("sec-websocket-version") != "13")
    return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!request.headers.get("sec-websocket-key")) return Response::text(400, "`Sec-WebSocket-Key` header missing");
  return std::nullopt;
}

bool is_websocket_upgrade(const Request& request) { return !refuse_websocket_upgrade(request); }

}  // namespace zov::http
