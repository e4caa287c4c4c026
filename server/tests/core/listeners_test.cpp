/*
 * Runs the listener code against real loopback sockets, so binding, port choice, shutdown and
 * error text are checked through the operating system. The task tests bind a listener, move it
 * into a task set with a shared stop event, and then read from `join` whether the tasks ended
 * before a deadline. The port tests compare the acceptors and errors that come back for free,
 * taken and unbindable addresses. Port 0 is used wherever the system should pick a free port,
 * which is then read back from the acceptor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/listeners.hpp"
#include "zov/async/event.hpp"
#include "zov/async/runtime.hpp"

namespace zov::server {
namespace {

using tcp = asio::ip::tcp;

const SocketAddress kLoopback{IpAddress::v4({127, 0, 0, 1}), 0};

// A handler that announces each request and then waits for `release`.
http::Handler holding_handler(std::shared_ptr<async::Event> entered, std::shared_ptr<async::Event> release) {
  // The captures live in the lambda object and not in the coroutine frame, so the handler has to
  // outlive the request coroutines it starts.
  return [entered, release](http::Request) -> asio::awaitable<http::Response> {
    entered->set();
    co_await release->wait();
    co_return http::Response::empty(200);
  };
}

// No client connects here, so the handler never runs and both tasks are idle when `stop` is set.
TEST(ServerTasks, JoinReturnsOnceEveryTaskHasStopped) {
  auto entered = std::make_shared<async::Event>();
  auto release = std::make_shared<async::Event>();
  async::Runtime runtime(2);
  auto first = bind_listener(runtime.context(), kLoopback);
  auto second = bind_listener(runtime.context(), kLoopback);
  ASSERT_TRUE(first && second);
  // The lambda is called at once, and its closure lives until `block_on` returns, so the captures
  // by reference hold for the whole coroutine.
  auto joined = runtime.block_on([&]() -> asio::awaitable<bool> {
    auto stop = std::make_shared<async::Event>();
    ServerTasks tasks(2);
    tasks.spawn(runtime.executor(), std::move(*first), holding_handler(entered, release), stop);
    tasks.spawn(runtime.executor(), std::move(*second), holding_handler(entered, release), stop);
    stop->set();
    // With an hour to go, a true result can only come from the tasks stopping, not from the
    // deadline.
    const bool all = co_await tasks.join(std::chrono::steady_clock::now() + std::chrono::hours(1));
    co_return all;
  }());
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined);
}

TEST(ServerTasks, DeadlineAbortsTheTasksStillServing) {
  auto entered = std::make_shared<async::Event>();
  auto release = std::make_shared<async::Event>();
  async::Runtime runtime(2);
  auto listener = bind_listener(runtime.context(), kLoopback);
  ASSERT_TRUE(listener);
  // The port has to be read here, because the listener is moved into the task below.
  const tcp::endpoint address(asio::ip::make_address("127.0.0.1"), listener->local_endpoint().port());
  auto outcome = runtime.block_on([&]() -> asio::awaitable<std::pair<bool, boost::system::error_code>> {
    auto executor = co_await asio::this_coro::executor;
    auto stop = std::make_shared<async::Event>();
    ServerTasks tasks(1);
    tasks.spawn(executor, std::move(*listener), holding_handler(entered, release), stop);

    tcp::socket client(executor);
    co_await client.async_connect(address, asio::use_awaitable);
    static constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(kRequest), asio::use_awaitable);
    // Waiting for the handler makes sure a request is in progress before `stop` is set. Without it
    // the task could stop while idle, and `join` would return true.
    co_await entered->wait();

    // The request is held open past the deadline: join gives up and aborts the task.
    stop->set();
    const bool joined = co_await tasks.join(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));

    // The aborted task's connection is closed although its handler still waits.
    asio::steady_timer guard(executor, std::chrono::seconds(30));
    // Bounds the read below. If the server never closed the connection, the client would be closed
    // after 30 seconds and the read would end with an error that the final check rejects. After
    // `cancel` the callback gets an error code and leaves the client alone.
    guard.async_wait([&client](const boost::system::error_code& ec) {
      if (!ec) client.close();
    });
    boost::system::error_code read_error;
    char byte;
    // `redirect_error` stores the failure instead of throwing it, since the error code is the
    // result being tested.
    co_await client.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, read_error));
    guard.cancel();
    co_return std::pair{joined, read_error};
  }());
  // Set only after the read has ended, so the closed connection seen there cannot be due to the
  // handler having finished.
  release->set();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->first);
  // A close by the server can reach the client as an orderly end of stream or as a reset, so both
  // count.
  EXPECT_TRUE(outcome->second == asio::error::eof || outcome->second == asio::error::connection_reset)
      << outcome->second.message();
}

const IpAddress kV4 = IpAddress::v4({127, 0, 0, 1});
const IpAddress kV6 = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// Dereferences without a check, so it is meant only for literals that parse.
IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

TEST(LoopbackPartner, TheOtherFamilysLoopbackWhereOneFamilysIsServed) {
  const std::vector<std::pair<std::vector<IpAddress>, std::optional<IpAddress>>> cases = {
      {{kV4}, kV6},
      {{ip("0.0.0.0")}, kV6},
      {{kV6}, kV4},
      {{ip("::")}, kV4},
      {{kV4, kV6}, std::nullopt},
      {{ip("0.0.0.0"), ip("::")}, std::nullopt},
      {{kV4, ip("::")}, std::nullopt},
      // Addresses that "localhost" does not name: the name reaches none of them.
      {{ip("127.0.0.2")}, std::nullopt},
      {{ip("192.0.2.7")}, std::nullopt},
  };
  for (const auto& [hosts, partner] : cases) {
    std::string named;
    for (const auto& host : hosts) named += host.to_string() + " ";
    EXPECT_EQ(loopback_partner(hosts), partner) << named;
  }
}

// The probe listener is dropped on return, so it holds no port during the test that follows.
bool ipv6_loopback_available() {
  asio::io_context io;
  return bind_listener(io, SocketAddress{kV6, 0}).has_value();
}

TEST(BindPort, APickedPortIsHeldOnThePartnerToo) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  asio::io_context io;
  auto bound = bind_port(io, {kV4}, kV6, 0);
  ASSERT_TRUE(bound) << bound.error().report();
  ASSERT_EQ(bound->acceptors.size(), 2u);
  EXPECT_FALSE(bound->partner_missing);
  EXPECT_NE(bound->port, 0);
  // The partner comes after the requested hosts and shares their port, so index 1 is ::1 with the
  // port picked for 127.0.0.1.
  EXPECT_EQ(bound->acceptors[1].local_endpoint(), tcp::endpoint(asio::ip::make_address("::1"), bound->port));
}

TEST(BindPort, AGivenPortTakenOnThePartnerIsRefused) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback";
  asio::io_context io;
  // `taken` has to stay alive until the end, since it is what makes the partner's port
  // unavailable.
  auto taken = bind_listener(io, SocketAddress{kV6, 0});
  ASSERT_TRUE(taken);
  const std::uint16_t port = taken->local_endpoint().port();
  auto bound = bind_port(io, {kV4}, kV6, port);
  ASSERT_FALSE(bound);
  const std::string held = "[::1]:" + std::to_string(port);
  EXPECT_TRUE(bound.error().message().starts_with("another program holds " + held + ", which localhost also names"))
      << bound.error().report();
  EXPECT_NE(bound.error().chain_text().find("failed to bind " + held), std::string::npos) << bound.error().report();
  // The IPv4 listener is not kept: the port is free there again.
  EXPECT_TRUE(bind_listener(io, SocketAddress{kV4, port}));
}

// 2001:db8::/32 is reserved for documentation, so no interface should have this address. Unlike a
// taken port, this does not fail the call: the IPv4 listener is kept and the reason is reported in
// `partner_missing`.
TEST(BindPort, APartnerThisMachineCannotBindIsLeftOut) {
  asio::io_context io;
  const IpAddress absent = ip("2001:db8::1");
  auto bound = bind_port(io, {kV4}, absent, 0);
  ASSERT_TRUE(bound) << bound.error().report();
  EXPECT_EQ(bound->acceptors.size(), 1u);
  ASSERT_TRUE(bound->partner_missing);
  EXPECT_EQ(bound->partner_missing->message(), "failed to bind [2001:db8::1]:" + std::to_string(bound->port));
}

TEST(BindPort, PicksThatArePassedOverAreNotHandedAgain) {
  asio::io_context io;
  std::vector<std::uint16_t> refused;
  auto bound = bind_port(io, {kV4}, std::nullopt, 0, [&](std::uint16_t port) {
    // Refuses three picks and accepts the fourth.
    if (refused.size() == 3) return true;
    refused.push_back(port);
    return false;
  });
  ASSERT_TRUE(bound) << bound.error().report();
  EXPECT_EQ(std::ranges::count(refused, bound->port), 0);
  // Sorting puts equal ports side by side, so `adjacent_find` reaches the end only if no port was
  // offered twice.
  std::ranges::sort(refused);
  EXPECT_EQ(std::ranges::adjacent_find(refused), refused.end());
  // Every pick refused: the error says so.
  auto none = bind_port(io, {kV4}, std::nullopt, 0, [](std::uint16_t) { return false; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "found no port free on every address in 16 tries");
}

TEST(BindPort, AGivenPortTakenOnABindAddressIsTheError) {
  asio::io_context io;
  auto taken = bind_listener(io, SocketAddress{ip("127.0.0.2"), 0});
  ASSERT_TRUE(taken);
  const std::uint16_t port = taken->local_endpoint().port();
  auto bound = bind_port(io, {kV4, ip("127.0.0.2")}, std::nullopt, port);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), "failed to bind 127.0.0.2:" + std::to_string(port));
}

}  // namespace
}  // namespace zov::server
