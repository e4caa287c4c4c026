#include "framework_services/run_targets/run_target_routes.hpp"

#include "framework_services/run_targets/run_target_tunnel.hpp"
#include "zov/http/json_response.hpp"

namespace zov::server::run_targets {
namespace {

using Clock = std::chrono::steady_clock;

class RunTargetEventStream final : public http::BodyStream {
 public:
  RunTargetEventStream(std::shared_ptr<RunTargetRegistry> registry, std::chrono::milliseconds keep_alive)
      : registry_(std::move(registry)), keep_alive_(keep_alive) {
    auto [receiver, first] = registry_->subscribe();
    projections_.emplace(std::move(receiver));
    first_ = std::move(first);
  }

  asio::awaitable<std::optional<std::string>> next() override {
    if (first_) {
      auto first = std::move(*first_);
      first_.reset();
      co_return run_target_sse_event("run_target_routes_snapshot", first);
    }
    auto item = co_await projections_->recv_until(Clock::now() + keep_alive_);
    if (auto* projection = std::get_if<RunTargetRouteProjection>(&item))
      co_return run_target_sse_event("run_target_routes_changed", *projection);
    if (std::holds_alternative<async::TimedOut>(item)) co_return std::string(": ping\n\n");
    if (std::holds_alternative<async::Lagged<RunTargetRouteProjection>>(item))
      co_return run_target_sse_event("run_target_routes_snapshot", registry_->list());
    co_return std::nullopt;  // the channel closed
  }

 private:
  std::shared_ptr<RunTargetRegistry> registry_;
  std::chrono::milliseconds keep_alive_;
  std::optional<async::Receiver<RunTargetRouteProjection>> projections_;
  std::optional<RunTargetRouteProjection> first_;
};

}  // namespace

std::string run_target_sse_event(std::string_view name, const RunTargetRouteProjection& projection) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += to_compact(projection.to_json<OrderedJson>());
  out += "\n\n";
  return out;
}

std::shared_ptr<http::BodyStream> run_target_event_stream(std::shared_ptr<RunTargetRegistry> registry,
                                                          std::chrono::milliseconds keep_alive) {
  return std::make_shared<RunTargetEventStream>(std::move(registry), keep_alive);
}

http::Router run_target_http_routes(std::shared_ptr<RunTargetRegistry> registry, std::chrono::milliseconds keep_alive) {
  http::Router router;
  router.get("/api/run-targets/routes", [registry](http::Request) -> asio::awaitable<http::Response> {
    auto response = http::api_success(registry->list().to_json<OrderedJson>());
    response.headers.add("cache-control", "no-store");
    co_return response;
  });
  router.get("/api/run-targets/events", [registry, keep_alive](http::Request) -> asio::awaitable<http::Response> {
    http::Response response;
    response.status = 200;
    response.headers.add("content-type", "text/event-stream");
    response.headers.add("cache-control", "no-store");
    response.headers.add("connection", "keep-alive");
    response.stream = run_target_event_stream(registry, keep_alive);
    co_return response;
  });
  router.get("/api/run-targets/{ticket}/tunnel", run_target_tunnel_handler(registry));
  return router;
}

}  // namespace zov::server::run_targets
