#include "frontend/preview_origin.hpp"

#include <atomic>

#include "core/connection_auth.hpp"
#include "core/log_targets.hpp"
#include "core/network_exposure.hpp"
#include "frontend/frontend_assets.hpp"
#include "proxy/raw_path.hpp"
#include "proxy/transport.hpp"
#include "zov/core/log.hpp"
#include "zov/core/text.hpp"
#include "zov/http/file_body.hpp"
#include "zov/http/json_response.hpp"
#include "zov/http/respond_now.hpp"
#include "zov/url/form.hpp"
#include "zov/url/url.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxScriptBytes = 1 << 20;
constexpr std::string_view kPreviewPrefix = "/preview/";
constexpr const char* kEnded = "The preview ended with its run: Run it again";
constexpr const char* kUnknown = "This preview address is unknown: no program was given its ticket";

// What a preview's address loads while its service worker does not control it: a page that
// installs the worker and loads the address again through it.
constexpr std::string_view kStartPage =
    "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Preview</title></head>\n"
    "<body><p id=\"preview-note\" role=\"status\">Starting the preview\xe2\x80\xa6</p>\n"
    "<script src=\"/preview_boot.js\"></script></body>\n</html>\n";

http::Response private_answer(http::Response response) {
  response.headers.set("cache-control", "no-store");
  response.headers.set("x-content-type-options", "nosniff");
  return response;
}

// Not this route's: no document of this origin stands at another address (one at another preview's
// path would read that preview's cookies, which the browser keeps by host, not by port).
http::Response not_here() {
  auto response = private_answer(http::Response::empty(404));
  response.headers.set("content-security-policy", "sandbox");
  return response;
}

// Sandboxed as well: it may stand at another preview's address (one that ended) on this origin.
http::Response ended() {
  auto response = private_answer(http::Response::text(404, std::string(kEnded) + "\n"));
  response.headers.set("content-security-policy", "sandbox");
  return response;
}

// The first start page of a route (the server's own count, which no page can set) also empties the
// origin: its port may have served an earlier route's preview in that browser (handed again by the
// system after a restart of the server). Later ones leave the preview's storage and worker as they are.
http::Response start_page(bool first) {
  auto response = private_answer(http::Response::text(200, std::string(kStartPage), "text/html; charset=utf-8"));
  if (first) response.headers.set("clear-site-data", "\"storage\"");
  return response;
}

http::Response with_slash(const http::Request& request) {
  std::string location = request.path + "/";
  if (request.target.find('?') != std::string::npos) location += "?" + request.query;
  auto response = private_answer(http::Response::empty(308));
  response.headers.set("location", std::move(location));
  return response;
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

struct PreviewTarget {
  std::string ticket;
  std::string path;  // the development server's path, "/" at least, raw as received
};

std::optional<PreviewTarget> preview_target(std::string_view path) {
  if (!path.starts_with(kPreviewPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPreviewPrefix.size());
  const auto slash = rest.find('/');
  PreviewTarget target{std::string(rest.substr(0, slash)), "/"};
  if (slash != std::string_view::npos) target.path = std::string(rest.substr(slash));
  return target;
}

// A navigation the service worker did not take (it takes every one of a page it controls) gets
// the start page; the worker's own requests for it carry another mode.
bool is_bare_navigation(const http::Request& request) {
  auto mode = request.headers.get("sec-fetch-mode");
  return request.method == "GET" && mode && ascii_iequals(*mode, "navigate");
}

asio::awaitable<http::Response> proxy_preview(std::shared_ptr<http::HttpClient> client, const ConnectionAuth& auth,
                                              std::uint16_t port, PreviewTarget target, http::Request request) {
  const std::string upstream = "http://127.0.0.1:" + std::to_string(port);
  // The browser sends every port of the host its cookies, and a client may send the token as a
  // bearer: the workbench's credentials stay here.
  remove_workbench_credentials(auth, request.headers);
  // The development server sees a request of its own origin, as it would without the preview.
  if (request.headers.get("origin")) request.headers.set("origin", upstream);
  request.headers.remove("referer");
  ProxyUpstream proxied{upstream, target.path, raw_query(request), true, kUpstreamUnreachable, "preview", {}};
  http::Response response = co_await proxy_upstream(std::move(client), std::move(request), std::move(proxied));
  http::Headers headers;
  for (const auto& [name, value] : response.headers) {
    // A development server's own service worker stays within its preview's address: the origin's
    // root is the preview's worker's.
    if (ascii_iequals(name, "service-worker-allowed")) continue;
    if (ascii_iequals(name, "location")) headers.add(name, preview_location(value, port, target.ticket));
    else if (ascii_iequals(name, "set-cookie")) headers.add(name, preview_set_cookie(value, target.ticket));
    else headers.add(name, value);
  }
  response.headers = std::move(headers);
  co_return response;
}

http::Response script(const fs::path& path) {
  auto file = http::open_file_body(path.native(), kMaxScriptBytes);
  if (!file) return http::Response::empty(404);
  return private_answer(asset_response(std::move(file)));
}

}  // namespace

std::optional<std::string> preview_origin_for(std::string_view host_header, const PreviewListeners::Port& port) {
  auto host = host_name_of(host_header);
  if (!host) return std::nullopt;
  const std::string name = ascii_lower(*host);
  if (port.in_place_of_localhost && (name == "localhost" || name == "localhost.")) host = port.in_place_of_localhost;
  return "http://" + *host + ":" + std::to_string(port.number);
}

http::Router preview_origin_route(std::shared_ptr<run_targets::RunTargetRegistry> registry,
                                  std::shared_ptr<PreviewListeners> previews) {
  http::Router router;
  router.get("/api/preview-origin", [registry, previews](http::Request request) {
    std::string ticket;
    for (auto& [name, value] : url::parse_form_urlencoded(request.query))
      if (name == "ticket") ticket = std::move(value);
    auto host = request.headers.get("host");
    if (!host || !host_name_of(*host)) return http::respond_now(http::json_error_response(400, "The request names no host"));
    if (!registry->touch(ticket))
      return http::respond_now(http::json_error_response(404, registry->ended(ticket) ? kEnded : kUnknown));
    auto port = previews->port_for(ticket);
    if (!port) {
      log::warn(kServerLog, "found no port for a preview", {{"error", port.error().message()}});
      return http::respond_now(http::json_error_response(503, "No port could be opened for this preview"));
    }
    // Ended between the two: its port is taken back.
    if (!registry->touch(ticket)) {
      previews->release(ticket);
      return http::respond_now(http::json_error_response(404, kEnded));
    }
    auto response = http::api_success(Json{{"origin", *preview_origin_for(*host, *port)}});
    response.headers.add("cache-control", "no-store");
    return http::respond_now(std::move(response));
  });
  return router;
}

std::string preview_location(std::string_view location, std::uint16_t port, std::string_view ticket) {
  const std::string inside = std::string(kPreviewPrefix) + std::string(ticket);
  if (location.starts_with('/') && !location.starts_with("//")) return inside + std::string(location);
  auto target = url::parse(location);
  if (!target || target->scheme != "http" || target->port_or_default() != port) return std::string(location);
  if (target->host != "127.0.0.1" && target->host != "localhost" && target->host != "[::1]") return std::string(location);
  std::string out = inside + target->path;
  if (target->query) out += "?" + *target->query;
  if (target->fragment) out += "#" + *target->fragment;
  return out;
}

std::string preview_set_cookie(std::string_view set_cookie, std::string_view ticket) {
  const std::string inside = std::string(kPreviewPrefix) + std::string(ticket);
  std::string out;
  bool first = true;
  bool has_path = false;
  std::string_view rest = set_cookie;
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    const std::string attribute = trimmed(rest.substr(0, semicolon));
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    if (attribute.empty()) continue;
    const auto equals = attribute.find('=');
    const std::string name = ascii_lower(trimmed(attribute.substr(0, equals)));
    std::string kept = attribute;
    if (!first && name == "domain") continue;
    if (!first && name == "path") {
      const std::string value = equals == std::string::npos ? "" : trimmed(attribute.substr(equals + 1));
      kept = "Path=" + inside + (value.starts_with('/') ? value : "/");
      has_path = true;
    }
    if (!first) out += "; ";
    out += kept;
    first = false;
  }
  // Without a Path the browser keeps the cookie under the answering address's folder, which for the
  // preview's own address without its slash is "/preview": every preview's.
  if (!first && !has_path) out += "; Path=" + inside + "/";
  return out;
}

http::Handler preview_routes(std::shared_ptr<run_targets::RunTargetRegistry> registry, const fs::path& project_root,
                             std::shared_ptr<http::HttpClient> client, std::shared_ptr<const ConnectionAuth> auth,
                             std::string ticket) {
  const fs::path scripts = static_dir(project_root) / "js";
  auto started = std::make_shared<std::atomic_flag>();
  return [registry, scripts, client, auth, ticket, started](http::Request request) -> asio::awaitable<http::Response> {
    if (request.method == "GET" && request.path == "/preview_sw.js") co_return script(scripts / "preview_sw.js");
    if (request.method == "GET" && request.path == "/preview_boot.js") co_return script(scripts / "preview_boot.js");
    // One route's port serves that route alone: another's address here would share this origin.
    auto target = preview_target(request.path);
    if (!target || target->ticket != ticket) co_return target && registry->ended(target->ticket) ? ended() : not_here();
    if (auto refused = refuse_dot_segments(request)) co_return std::move(*refused);
    const auto port = registry->touch(target->ticket);
    if (!port) co_return ended();
    // The preview's address without its slash would make the folder of what is answered there (the
    // default Path of its cookies) "/preview", every preview's: it is the one with the slash.
    if (request.path.size() == kPreviewPrefix.size() + ticket.size()) co_return with_slash(request);
    if (is_bare_navigation(request)) co_return start_page(!started->test_and_set());
    co_return co_await proxy_preview(client, *auth, *port, std::move(*target), std::move(request));
  };
}

http::Handler preview_ended() {
  return [](http::Request) { return http::respond_now(ended()); };
}

}  // namespace zov::server
