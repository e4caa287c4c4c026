/*
 * Hands a request on to the next handler only when its token matches, and otherwise answers it
 * here.
 */
#include "web/token_gate.hpp"

#include "web/asset_router.hpp"
#include "zov/core/crypto.hpp"
#include "zov/http/credentials.hpp"
#include "zov/http/respond_now.hpp"

namespace zov::worker {

http::Layer token_gate(std::string token) {
  return [token = std::move(token)](http::Request request, const http::Handler& next) -> asio::awaitable<http::Response> {
    // A wrong key in this header is refused even beside a right bearer token.
    std::optional<std::string_view> given = request.headers.get("x-framework-key");
    if (!given) given = http::bearer_token(request.headers);
    if (!given || !constant_time_equal(*given, token))
      return http::respond_now(json_detail_response(401, "Unauthorized"));
    return next(std::move(request));
  };
}

}  // namespace zov::worker
