/*
 * Sends Socket.IO traffic and app WebSockets to the port that serves them. add_sio_proxy_routes
 * registers the public paths with one handler and returns a body watch, and the two share a
 * PollingPosts. The watch sees a POST's method and target and counts it in flight; the handler
 * later asks the same object whether that session has overlapped, then refuses, forwards or
 * bridges. Both must arrive at the same session key, so both go through find_sio_route and
 * polling_session. Running apps are looked up on each request, so their ports are not kept here.
 */
#include "proxy/sio_proxy.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "apps/running_apps.hpp"
#include "apps/sio_routes.hpp"
#include "core/log_targets.hpp"
#include "proxy/app_proxy.hpp"
#include "pipe/runtime_debug_pipe.hpp"
#include "proxy/raw_path.hpp"
#include "proxy/transport.hpp"
#include "proxy/websocket_bridge.hpp"
#include "zov/core/log.hpp"
#include "zov/http/json_response.hpp"
#include "zov/http/websocket_upgrade.hpp"
#include "zov/url/form.hpp"

namespace zov::server {
namespace {

constexpr std::uint64_t kTimedArrivals = 128;

std::atomic<std::uint64_t> sio_timing_attempts{0};

void record_route_arrival(const SioServiceRoute& route, bool upgrade) {
  if (route.id != "wba" || !runtime_debug_env_enabled()) return;
  // fetch_add gives the value before the addition, so attempts 0 to 127 are logged. The counter is
  // shared by the whole process and goes on rising after that.
  const std::uint64_t attempt = sio_timing_attempts.fetch_add(1);
  if (attempt >= kTimedArrivals) return;
  log::info(kAppProxyLog, "websocket_startup_timing",
            {{"attempt", attempt}, {"upgrade", upgrade}, {"phase", "route_arrived"}});
}

// The view points into the caller's string, which must outlive it. An empty query counts as none,
// so "/a?" goes upstream as "/a".
std::optional<std::string_view> non_empty(const std::optional<std::string>& query) {
  if (!query || query->empty()) return std::nullopt;
  return std::string_view(*query);
}

// The POSTs of the polling sessions behind these routes, from their heads on. A client sends one at
// a time, and a second in flight at once closes the session, as Engine.IO does; but the worker sees
// each only once its whole body has come here, so the overlap is told apart here.
class PollingPosts : public std::enable_shared_from_this<PollingPosts> {
 public:
  enum class Overlap { none, first, again };

  // What a body watch holds while a POST of `session` comes.
  std::shared_ptr<void> coming(std::string session) {
    std::lock_guard lock(mu_);
    // Take POSTs A and B of one session: A's head raises the count from 0 to 1, B's finds 1 and
    // records the session as overlapped. The record outlasts both, so A is refused too if it
    // reaches the handler after that, as is a later POST while the record is kept.
    const bool overlapping = in_flight_[session]++ > 0;
    // A session is recorded once, so its `closed` mark is not reset by a further overlap. The
    // 257th record pushes out the oldest.
    if (overlapping && std::ranges::find(overlapped_, session, &Overlapped::session) == overlapped_.end()) {
      overlapped_.push_back({session, false});
      if (overlapped_.size() > kKeptOverlaps) overlapped_.pop_front();
    }
    // Ties the count to the handle's lifetime: releasing the last copy calls gone(), whether the
    // body arrived or was cut short. It shares ownership of the PollingPosts, which must itself be
    // held by a shared_ptr. gone() takes mu_, so a handle must not be released while that lock is
    // held.
    struct InFlight {
      std::shared_ptr<PollingPosts> posts;
      std::string session;
      ~InFlight() { posts->gone(session); }
    };
    return std::make_shared<InFlight>(shared_from_this(), std::move(session));
  }

  // Whether a POST of `session` is refused for an overlap: `first` for the first so refused, whose
  // refusal also closes the session behind.
  Overlap overlap(const std::string& session) {
    std::lock_guard lock(mu_);
    auto found = std::ranges::find(overlapped_, session, &Overlapped::session);
    if (found == overlapped_.end()) return Overlap::none;
    // Reads the old mark and sets it under the lock, so of several POSTs refused for one record
    // just one gets `first` and closes the session.
    return std::exchange(found->closed, true) ? Overlap::again : Overlap::first;
  }

 private:
  // Past these, the session behind has long been closed, and answers so itself.
  static constexpr std::size_t kKeptOverlaps = 256;

  struct Overlapped {
    std::string session;
    bool closed = false;
  };

  void gone(const std::string& session) {
    std::lock_guard lock(mu_);
    auto found = in_flight_.find(session);
    // Erased at zero, so the map holds only sessions with a POST in flight.
    if (found != in_flight_.end() && --found->second == 0) in_flight_.erase(found);
  }

  std::mutex mu_;
  std::map<std::string, std::size_t> in_flight_;
  std::deque<Overlapped> overlapped_;  // newest last
};

// The polling session a request of `route` names, as PollingPosts knows it; empty for none.
std::string polling_session(const SioServiceRoute& route, std::string_view query) {
  std::string transport, sid;
  for (auto& [name, value] : url::parse_form_urlencoded(query)) {
    if (name == "transport") transport = std::move(value);
    else if (name == "sid") sid = std::move(value);
  }
  // The Engine.IO handshake has no sid yet and so names no session. When a name is repeated in the
  // query, the last value wins.
  if (transport != "polling" || sid.empty()) return {};
  // App and route are part of the key because separate upstreams give out their sids
  // independently.
  return route.app_id + "\n" + route.id + "\n" + sid;
}

// The overlapping POST is answered as Engine.IO answers it, and the session behind is closed with
// the client's own close packet.
asio::awaitable<http::Response> refuse_overlap(const SharedState& state, PollingPosts::Overlap overlap,
                                               std::string url, HandshakeHeaders credentials) {
  // Only the first refusal sends the close; later ones just answer 400. `url` still carries the
  // refused POST's query, and with it the sid that leads the close to the right session.
  if (overlap == PollingPosts::Overlap::first) {
    http::Headers headers;
    for (auto& [name, value] : credentials) headers.set(name, value);
    headers.set("content-type", "text/plain; charset=UTF-8");
    UpstreamExchange close{"POST", std::move(url), std::move(headers), "1"};
    auto closed = co_await forward_buffered(*state->http_client, std::move(close));
    if (closed.status != 200)
      log::debug(kAppProxyLog, "a polling session's close after an overlap was refused", {{"status", closed.status}});
  }
  co_return http::Response::text(400, R"({"code":3,"message":"Bad request"})", "application/json");
}

// `state` and `posts` are taken by value, so the coroutine's own frame keeps them alive while it
// is suspended.
asio::awaitable<http::Response> proxy_sio_request(SharedState state, std::shared_ptr<PollingPosts> posts,
                                                  http::Request request) {
  if (auto refused = refuse_dot_segments(request)) co_return std::move(*refused);
  const std::string path = request.path.empty() ? "/" : request.path;
  auto match = find_sio_route(*state->sio_routes, path);
  if (!match) co_return http::json_error_response(404, "Socket.IO proxy route was not found.");
  const SioServiceRoute& route = match->route;
  const bool upgrade = http::is_websocket_upgrade(request);
  record_route_arrival(route, upgrade);

  const std::string unavailable =
      "Socket.IO route '" + route.id + "' for app '" + route.app_id + "' is not available.";
  std::string host;
  std::uint16_t port = 0;
  HandshakeHeaders credentials;  // a worker's own; a static port is not the server's to vouch for
  if (route.target == SioTarget::static_port) {
    if (route.host.empty() || !route.port) co_return http::json_error_response(503, unavailable);
    host = route.host;
    port = *route.port;
  } else {
    auto running = running_app_for(*state, route.app_id);
    if (!running) co_return http::json_error_response(503, unavailable);
    host = "127.0.0.1";
    port = running->port;
    credentials = app_worker_credentials(*state, running->app_id);
  }
  const std::string upstream_path = join_proxy_path(route.upstream_path, match->rest);
  const auto query = raw_query(request);
  if (!upgrade) {
    std::string url = build_upstream_url("http", host, port, upstream_path, non_empty(query));
    // The URL is built before this check because the close packet is sent to it. GETs are not
    // checked: in long-polling one normally waits open beside a POST.
    if (request.method == "POST") {
      const auto overlap = posts->overlap(polling_session(route, query.value_or("")));
      if (overlap != PollingPosts::Overlap::none)
        co_return co_await refuse_overlap(state, overlap, std::move(url), std::move(credentials));
    }
    // A plain request carries the worker credentials among its own headers; an upgrade hands them
    // over in the BridgeTarget instead.
    for (auto& [name, value] : credentials) request.headers.set(name, value);
    UpstreamExchange exchange{std::move(request.method), std::move(url), std::move(request.headers),
                              std::move(request.body)};
    co_return co_await forward_buffered(*state->http_client, std::move(exchange));
  }
  co_return bridge_upgrade(request,
                           BridgeTarget{build_upstream_url("ws", host, port, upstream_path, non_empty(query)),
                                        "sio_service", std::move(credentials)});
}

}  // namespace

std::string build_upstream_url(std::string_view scheme, std::string_view host, std::uint16_t port,
                               std::string_view path, std::optional<std::string_view> query) {
  std::string url = std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port) + std::string(path);
  if (query && !query->empty()) url += "?" + std::string(*query);
  return url;
}

http::BodyWatch add_sio_proxy_routes(http::Router& router, const SharedState& state) {
  const SioRouteTable& table = *state->sio_routes;
  auto posts = std::make_shared<PollingPosts>();
  http::Router sio;
  http::Handler handler = [state, posts](http::Request request) {
    return proxy_sio_request(state, posts, std::move(request));
  };
  for (const auto& [path, position] : table.paths) {
    const SioServiceRoute& route = table.routes[position];
    // With trailing slashes removed, "/chat/" and "/chat" yield the same three patterns, so the
    // second of them is found taken and skipped.
    std::string_view trimmed = path;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const std::string p(trimmed);
    const std::array<std::string, 3> patterns = {p, p + "/", p + "/{*rest}"};
    // "/" alone leaves nothing to register; braces would read as captures.
    bool taken = p.empty() || p.find_first_of("{}") != std::string::npos;
    // One taken pattern skips the whole path, so it is registered in all three forms or in none.
    // `sio` is checked as well because it is merged into `router` only after the loop.
    for (const auto& pattern : patterns) taken = taken || router.has_path(pattern) || sio.has_path(pattern);
    if (taken) {
      log::warn(kAppProxyLog, "skipped Socket.IO proxy path that cannot be registered",
                {{"app_id", route.app_id}, {"route_id", route.id}, {"path", path}});
      continue;
    }
    for (const auto& pattern : patterns) sio.any(pattern, handler);
  }
  sio.limit_body(kProxyRequestBodyLimit);
  router.merge(std::move(sio));
  return [state, posts](std::string_view method, std::string_view target) -> std::shared_ptr<void> {
    const auto question = target.find('?');
    // A null handle means nothing is counted: this holds for other methods, targets without a
    // query, unknown paths and requests that name no polling session.
    if (method != "POST" || question == std::string_view::npos) return nullptr;
    auto match = find_sio_route(*state->sio_routes, target.substr(0, question));
    if (!match) return nullptr;
    std::string session = polling_session(match->route, target.substr(question + 1));
    if (session.empty()) return nullptr;
    return posts->coming(std::move(session));
  };
}

http::Handler app_websocket_handler(SharedState state) {
  return [state](http::Request request) -> asio::awaitable<http::Response> {
    if (auto refused = http::refuse_websocket_upgrade(request)) co_return std::move(*refused);
    if (auto refused = refuse_dot_segments(request)) co_return std::move(*refused);
    const std::string& app_id = request.params["app_id"];
    auto running = running_app_for(*state, app_id);
    if (!running) {
      co_return http::json_error_response(503,
                                          "App '" + app_id + "' is not running. Start it from the launcher first.");
    }
    // "/ws/app/demo/chat" gives "/chat", then "chat", and goes out as "/ws/chat". Cutting the raw
    // path keeps its percent-encoding as received.
    std::string_view route = path_after_segments(request.path, 3);  // after "/ws/app/<id>"
    while (route.starts_with('/')) route.remove_prefix(1);
    const auto query = raw_query(request);
    std::string url = build_upstream_url("ws", "127.0.0.1", running->port, "/ws/" + std::string(route), non_empty(query));
    co_return bridge_upgrade(request, BridgeTarget{std::move(url), "app_websocket",
                                                   app_worker_credentials(*state, running->app_id)});
  };
}

}  // namespace zov::server
