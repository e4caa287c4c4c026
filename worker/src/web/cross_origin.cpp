#include "web/cross_origin.hpp"

#include <charconv>

#include "web/asset_router.hpp"
#include "zov/core/env.hpp"
#include "zov/core/text.hpp"
#include "zov/url/url.hpp"

namespace zov::worker {
namespace {

bool is_loopback_name(std::string_view host) { return host == "127.0.0.1" || ascii_iequals(host, "localhost"); }

// "host:port" split at its last colon; no port when there is none.
std::pair<std::string_view, std::optional<std::uint16_t>> split_authority(std::string_view authority) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.find(']') != std::string_view::npos) return {authority, {}};
  std::uint16_t port = 0;
  auto digits = authority.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return {authority, {}};
  return {authority.substr(0, colon), port};
}

std::string origin_text(std::string_view scheme, std::string_view host, std::optional<std::uint16_t> port) {
  std::string out = std::string(scheme) + "://" + std::string(host);
  if (port) out += ":" + std::to_string(*port);
  return out;
}

}  // namespace

std::set<std::string> default_allowed_origins() {
  std::set<std::string> out;
  if (auto framework = env_text("ZV_FRAMEWORK_URL")) {
    if (auto parsed = url::parse(*framework); parsed && (parsed->scheme == "http" || parsed->scheme == "https")) {
      out.insert(origin_text(parsed->scheme, parsed->host, parsed->port));
      for (std::string_view host : {"127.0.0.1", "localhost"}) out.insert(origin_text(parsed->scheme, host, parsed->port));
    }
  }
  if (auto extra = env_text("CODE_ZOV_ALLOWED_ORIGINS")) {
    std::string_view rest = *extra;
    while (!rest.empty()) {
      auto cut = rest.find_first_of(", \t");
      auto item = trim(rest.substr(0, cut));
      if (!item.empty()) out.insert(std::string(item));
      if (cut == std::string_view::npos) break;
      rest = rest.substr(cut + 1);
    }
  }
  return out;
}

void rewrite_engineio_path(http::Request& request) {
  for (std::string_view base : kEngineioPublicPaths) {
    std::string_view path = request.path;
    if (path != base && !(path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/')) continue;
    request.path = "/socket.io/";
    const bool had_query = request.target.find('?') != std::string::npos;
    request.target = had_query ? "/socket.io/?" + request.query : "/socket.io/";
    return;
  }
}

bool host_allowed(const http::Request& request, std::uint16_t port) {
  auto host = request.headers.get("host");
  if (!host) return false;
  auto [name, named_port] = split_authority(*host);
  return is_loopback_name(name) && named_port == port;
}

bool socketio_origin_allowed(const OriginPolicy& policy, std::string_view origin) {
  if (policy.allowed_origins.contains(std::string(origin))) return true;
  auto parsed = url::parse(origin);
  if (!parsed || parsed->scheme != "http" || parsed->path != "/" || parsed->query || parsed->fragment) return false;
  return is_loopback_name(parsed->host) && parsed->port == policy.port;
}

http::Layer outer_layer(OriginPolicy policy) {
  return [policy = std::move(policy)](http::Request request, const http::Handler& next) -> asio::awaitable<http::Response> {
    if (!host_allowed(request, policy.port)) co_return json_detail_response(403, "Forbidden");
    rewrite_engineio_path(request);
    std::optional<std::string> origin;
    if (auto header = request.headers.get("origin")) origin = std::string(*header);
    std::optional<std::string> requested_headers;
    if (auto header = request.headers.get("access-control-request-headers")) requested_headers = std::string(*header);
    const bool honoured = origin && policy.allowed_origins.contains(*origin);
    const bool preflight = honoured && request.method == "OPTIONS";

    http::Response response;
    if (preflight) {
      response.status = 204;
      response.headers.set("content-type", "text/plain");
    } else {
      auto answering = next(std::move(request));
      response = co_await std::move(answering);
    }
    if (!honoured) co_return response;
    response.headers.set("access-control-allow-origin", *origin);
    response.headers.set("access-control-allow-credentials", "true");
    response.headers.add("vary", "Origin");
    if (preflight) {
      response.headers.set("access-control-allow-methods", "GET, HEAD, POST, OPTIONS");
      if (requested_headers) response.headers.set("access-control-allow-headers", *requested_headers);
    }
    co_return response;
  };
}

}  // namespace zov::worker
