#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/listeners.hpp"
#include "zov/async/event.hpp"
#include "zov/async/runtime.hpp"

namespace zov::server {
namespace {

using tcp = asio::ip::tcp;

const SocketAddress kLoopback{IpAddress::v4({127, 0, 0, 1}), 0};

// A handler that announces each request and then waits for `release`.
http::Handler holding_handler(std::shared_ptr<async::Event> entered, std::shared_ptr<async::Event> release) {
  return [entered, release](http::Request) -> asio::awaitable<http::Response> {
    entered->set();
    co_await release->wait();
    co_return http::Response::empty(200);
  };
}

TEST(ServerTasks, JoinReturnsOnceEveryTaskHasStopped) {
  auto entered = std::make_shared<async::Event>();
  auto release = std::make_shared<async::Event>();
  async::Runtime runtime(2);
  auto first = bind_listener(runtime.context(), kLoopback);
  auto second = bind_listener(runtime.context(), kLoopback);
  ASSERT_TRUE(first && second);
  auto joined = runtime.block_on([&]() -> asio::awaitable<bool> {
    auto stop = std::make_shared<async::Event>();
    ServerTasks tasks(2);
    tasks.spawn(runtime.executor(), std::move(*first), holding_handler(entered, release), stop);
    tasks.spawn(runtime.executor(), std::move(*second), holding_handler(entered, release), stop);
    stop->set();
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
    co_await entered->wait();

    // The request is held open past the deadline: join gives up and aborts the task.
    stop->set();
    const bool joined = co_await tasks.join(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));

    // The aborted task's connection is closed although its handler still waits.
    asio::steady_timer guard(executor, std::chrono::seconds(30));
    guard.async_wait([&client](const boost::system::error_code& ec) {
      if (!ec) client.close();
    });
    boost::system::error_code read_error;
    char byte;
    co_await client.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, read_error));
    guard.cancel();
    co_return std::pair{joined, read_error};
  }());
  release->set();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->first);
  EXPECT_TRUE(outcome->second == asio::error::eof || outcome->second == asio::error::connection_reset)
      << outcome->second.message();
}

}  // namespace
}  // namespace zov::server
