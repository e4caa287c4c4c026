#include "frontend/preview_listeners.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zov/async/runtime.hpp"

namespace zov::server {
namespace {

using tcp = asio::ip::tcp;

const IpAddress kV6Loopback = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// Each port's listeners answer with the ticket they serve, or "ended" once their route has ended.
std::shared_ptr<PreviewListeners> listeners_on(async::Runtime& runtime, std::optional<IpAddress> partner = std::nullopt) {
  auto handler_for = [](const std::optional<std::string>& ticket, std::uint16_t) -> http::Handler {
    return [answer = ticket.value_or("ended")](http::Request) -> asio::awaitable<http::Response> {
      co_return http::Response::text(200, answer);
    };
  };
  return std::make_shared<PreviewListeners>(runtime.context(), std::vector<IpAddress>{IpAddress::v4({127, 0, 0, 1})},
                                            std::move(partner), handler_for, http::ServerOptions{});
}

bool ipv6_loopback_available() {
  asio::io_context io;
  return bind_listener(io, SocketAddress{kV6Loopback, 0}).has_value();
}

// What a GET to the loopback port answers (its body), "refused" or "closed".
asio::awaitable<std::string> answer_of(std::uint16_t port, std::string address = "127.0.0.1") {
  tcp::socket client(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await client.async_connect({asio::ip::make_address(address), port}, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "refused";
  static constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // A port that closes while asked may reset the connection before the request is written.
  co_await asio::async_write(client, asio::buffer(kRequest), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "closed";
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

TEST(PreviewListeners, EveryLiveRouteHasAPortOfItsOwnHeldUntilTheServerStops) {
  async::Runtime runtime(2);
  auto listeners = listeners_on(runtime);
  auto done = runtime.block_on([&]() -> asio::awaitable<void> {
    auto port_a = listeners->port_for("a");
    auto port_b = listeners->port_for("b");
    EXPECT_TRUE(port_a && port_b);
    if (!port_a || !port_b) co_return;
    const std::uint16_t a = port_a->number;
    const std::uint16_t b = port_b->number;
    EXPECT_NE(a, b);
    EXPECT_EQ(listeners->port_for("a").value_or(PreviewListeners::Port{}).number, a);  // asked again: the same port
    EXPECT_EQ(co_await answer_of(a), "a");
    EXPECT_EQ(co_await answer_of(b), "b");

    // Ended: the port stays the server's, and says so.
    listeners->keep_only({"b"});
    EXPECT_EQ(co_await answer_of(a), "ended");
    EXPECT_EQ(co_await answer_of(b), "b");
    listeners->release("b");
    EXPECT_EQ(co_await answer_of(b), "ended");
    // Later routes get ports of their own: an ended one's stays ended.
    auto c = listeners->port_for("c");
    EXPECT_TRUE(c);
    if (!c) co_return;
    EXPECT_NE(c->number, a);
    EXPECT_NE(c->number, b);
    EXPECT_EQ(co_await answer_of(a), "ended");
    EXPECT_EQ(co_await answer_of(b), "ended");
    EXPECT_EQ(co_await answer_of(c->number), "c");

    listeners->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    co_await listeners->stopped();
    EXPECT_TRUE(co_await stops_serving(a, "ended"));
    EXPECT_TRUE(co_await stops_serving(c->number, "c"));
    EXPECT_FALSE(listeners->port_for("d"));
  }());
  EXPECT_TRUE(done) << done.error().report();
}

TEST(PreviewListeners, PastTheBoundTheEndedPortAskedLongestAgoCloses) {
  async::Runtime runtime(2);
  auto listeners = listeners_on(runtime);
  auto done = runtime.block_on([&]() -> asio::awaitable<void> {
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i <= PreviewListeners::kHeldEnded; ++i) {
      auto port = listeners->port_for("r" + std::to_string(i));
      EXPECT_TRUE(port);
      if (!port) co_return;
      ports.push_back(port->number);
    }
    EXPECT_EQ(co_await answer_of(ports[0]), "r0");  // asked last of all
    for (std::size_t i = 1; i <= PreviewListeners::kHeldEnded; ++i) listeners->release("r" + std::to_string(i));
    // Held, the bound not passed yet; asked now, the second is no longer the one asked longest ago.
    EXPECT_EQ(co_await answer_of(ports[1]), "ended");
    listeners->release("r0");
    EXPECT_TRUE(co_await stops_serving(ports[2], "ended"));
    EXPECT_EQ(co_await answer_of(ports[0]), "ended");
    EXPECT_EQ(co_await answer_of(ports[1]), "ended");
    listeners->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    co_await listeners->stopped();
  }());
  EXPECT_TRUE(done) << done.error().report();
}

TEST(PreviewListeners, ARoutesPortIsHeldOnTheOtherLoopbackToo) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  async::Runtime runtime(2);
  auto listeners = listeners_on(runtime, kV6Loopback);
  auto done = runtime.block_on([&]() -> asio::awaitable<void> {
    auto port = listeners->port_for("a");
    EXPECT_TRUE(port);
    if (!port) co_return;
    EXPECT_EQ(port->in_place_of_localhost, std::nullopt);
    EXPECT_EQ(co_await answer_of(port->number), "a");
    EXPECT_EQ(co_await answer_of(port->number, "::1"), "a");
    listeners->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    co_await listeners->stopped();
  }());
  EXPECT_TRUE(done) << done.error().report();
}

TEST(PreviewListeners, WithoutThatAddressThePreviewIsGivenAtItsAddress) {
  async::Runtime runtime(2);
  // An address no interface of this machine has, as ::1 is on a machine without IPv6.
  auto listeners = listeners_on(runtime, IpAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  auto done = runtime.block_on([&]() -> asio::awaitable<void> {
    auto port = listeners->port_for("a");
    EXPECT_TRUE(port);
    if (!port) co_return;
    EXPECT_EQ(port->in_place_of_localhost, "127.0.0.1");
    EXPECT_EQ(co_await answer_of(port->number), "a");
    listeners->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    co_await listeners->stopped();
  }());
  EXPECT_TRUE(done) << done.error().report();
}

}  // namespace
}  // namespace zov::server
