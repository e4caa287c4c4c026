#include "framework_services/run_targets/run_target_routes.hpp"

#include <gtest/gtest.h>

#include "zov/async/runtime.hpp"

namespace zov::server::run_targets {
namespace {

using namespace std::chrono_literals;

RunTargetPortSpec port_spec(std::uint16_t port) {
  return {"http://127.0.0.1:" + std::to_string(port) + "/", std::nullopt, port, true};
}

template <class F>
void run(F body) {
  async::Runtime runtime(1, 4);
  ASSERT_TRUE(runtime.block_on(body()));
}

TEST(RunTargetEvents, SnapshotChangesLagAndPing) {
  auto registry = std::make_shared<RunTargetRegistry>();
  run([&]() -> asio::awaitable<void> {
    auto stream = run_target_event_stream(registry, 100ms);
    EXPECT_EQ(co_await stream->next(),
              "event: run_target_routes_snapshot\ndata: {\"dto\":\"RunTargetRouteProjection\",\"version\":1,\"groups\":[]}\n\n");
    auto set = registry->register_routes("o", "s", {port_spec(5173)});
    EXPECT_EQ(co_await stream->next(), run_target_sse_event("run_target_routes_changed", registry->list()));
    // A release that removes nothing and a tunnel's renewal publish nothing: the next piece is a ping.
    (void)registry->release("nobody", std::nullopt, std::nullopt);
    (void)registry->touch(set->primary.ticket);
    EXPECT_EQ(co_await stream->next(), ": ping\n\n");
    // More than the channel holds: a fresh snapshot, then the oldest projections still held.
    for (int i = 0; i < 70; ++i) (void)registry->register_routes("o", "s", {port_spec(5173)});
    EXPECT_EQ(co_await stream->next(), run_target_sse_event("run_target_routes_snapshot", registry->list()));
    for (int i = 0; i < 64; ++i) {
      auto event = co_await stream->next();
      EXPECT_TRUE(event && event->starts_with("event: run_target_routes_changed\n")) << i;
    }
  });
}

TEST(RunTargetEvents, ClosingTheSubscriptionsEndsTheStreams) {
  auto registry = std::make_shared<RunTargetRegistry>();
  run([&]() -> asio::awaitable<void> {
    auto open = run_target_event_stream(registry, 1h);
    EXPECT_TRUE(co_await open->next());  // the snapshot
    (void)registry->register_routes("o", "s", {port_spec(5173)});
    registry->close_subscriptions();
    // What was published before is still delivered, then the stream ends; a later one ends after
    // its snapshot.
    EXPECT_EQ(co_await open->next(), run_target_sse_event("run_target_routes_changed", registry->list()));
    EXPECT_EQ(co_await open->next(), std::nullopt);
    auto later = run_target_event_stream(registry, 1h);
    EXPECT_EQ(co_await later->next(), run_target_sse_event("run_target_routes_snapshot", registry->list()));
    EXPECT_EQ(co_await later->next(), std::nullopt);
  });
}

TEST(RunTargetEvents, ListBodyIsCompactAndNotStored) {
  auto registry = std::make_shared<RunTargetRegistry>();
  auto handler = run_target_http_routes(registry).finish();
  ASSERT_TRUE(handler);
  run([&]() -> asio::awaitable<void> {
    http::Request request;
    request.method = "GET";
    request.target = request.path = "/api/run-targets/routes";
    auto response = co_await (*handler)(std::move(request));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.headers.get("cache-control"), "no-store");
    EXPECT_EQ(response.body, R"({"ok":true,"data":{"dto":"RunTargetRouteProjection","version":1,"groups":[]}})");
  });
}

}  // namespace
}  // namespace zov::server::run_targets
