#include "frontend/preview_listeners.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "zov/async/runtime.hpp"

namespace zov::server {
namespace {

using tcp = asio::ip::tcp;

// Each route's listeners answer with the ticket they serve.
std::shared_ptr<PreviewListeners> listeners_on(async::Runtime& runtime) {
  auto handler_for = [](const std::string& ticket, std::uint16_t) -> http::Handler {
    return [ticket](http::Request) -> asio::awaitable<http::Response> { co_return http::Response::text(200, ticket); };
  };
  return std::make_shared<PreviewListeners>(runtime.context(), std::vector<IpAddress>{IpAddress::v4({127, 0, 0, 1})},
                                            handler_for, http::ServerOptions{});
}

// What a GET to the loopback port answers (its body), "refused" or "closed".
asio::awaitable<std::string> answer_of(std::uint16_t port) {
  tcp::socket client(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await client.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "refused";
  static constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(client, asio::buffer(kRequest), asio::use_awaitable);
  std::string text;
  co_await asio::async_read(client, asio::dynamic_buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  const auto body = text.find("\r\n\r\n");
  co_return body == std::string::npos ? "closed" : text.substr(body + 4);  // accepted while it closed
}

// Whether the port stops answering `ticket` within two seconds: refused, or (the system may hand a
// freed port to another test's server at once) answered by something else.
asio::awaitable<bool> stops_serving(std::uint16_t port, std::string ticket) {
  for (int tries = 0; tries < 100; ++tries) {
    if (co_await answer_of(port) != ticket) co_return true;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return false;
}

TEST(PreviewListeners, EveryRouteHasAPortOfItsOwnUntilItEnds) {
  async::Runtime runtime(2);
  auto listeners = listeners_on(runtime);
  auto done = runtime.block_on([&]() -> asio::awaitable<void> {
    auto a = listeners->port_for("a");
    auto b = listeners->port_for("b");
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    EXPECT_NE(*a, *b);
    EXPECT_EQ(listeners->port_for("a").value_or(0), *a);  // asked again: the same port
    EXPECT_EQ(co_await answer_of(*a), "a");
    EXPECT_EQ(co_await answer_of(*b), "b");

    listeners->keep_only({"b"});
    EXPECT_TRUE(co_await stops_serving(*a, "a"));
    EXPECT_EQ(co_await answer_of(*b), "b");
    // A route that comes again later is another origin: never a port served before.
    auto again = listeners->port_for("a");
    EXPECT_TRUE(again);
    if (!again) co_return;
    EXPECT_NE(*again, *a);
    EXPECT_NE(*again, *b);
    EXPECT_EQ(co_await answer_of(*again), "a");

    listeners->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    co_await listeners->stopped();
    EXPECT_TRUE(co_await stops_serving(*b, "b"));
    EXPECT_TRUE(co_await stops_serving(*again, "a"));
    EXPECT_FALSE(listeners->port_for("c"));
  }());
  EXPECT_TRUE(done) << done.error().report();
}

}  // namespace
}  // namespace zov::server
