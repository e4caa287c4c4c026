#include "zov/async/broadcast.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"
#include "zov/async/runtime.hpp"

namespace zov::async {
namespace {

// A received item as text: "7", "lagged 3" or "closed".
std::string show(const Received<int>& item) {
  if (auto* value = std::get_if<int>(&item)) return std::to_string(*value);
  if (auto* lagged = std::get_if<Lagged<int>>(&item)) return "lagged " + std::to_string(lagged->skipped);
  return "closed";
}

// Everything a receiver can read without waiting.
std::vector<std::string> drain(Receiver<int>& rx) {
  std::vector<std::string> out;
  while (auto item = rx.try_recv()) {
    out.push_back(show(*item));
    if (std::holds_alternative<Closed>(*item)) break;
  }
  return out;
}

TEST(BroadcastTest, ASlowReceiverIsToldHowManyItMissed) {
  struct Case {
    std::size_t capacity;
    int sends;
    bool close;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {4, 3, false, {"1", "2", "3"}},
      {4, 4, true, {"1", "2", "3", "4", "closed"}},
      {4, 10, true, {"lagged 6", "7", "8", "9", "10", "closed"}},
      {1, 5, false, {"lagged 4", "5"}},
      {0, 2, false, {"lagged 1", "2"}},
      {3, 0, true, {"closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", sends " << c.sends);
    auto channel = std::make_unique<Broadcast<int>>(c.capacity);
    auto rx = channel->subscribe();
    for (int i = 1; i <= c.sends; ++i) EXPECT_EQ(channel->send(i), 1u);
    if (c.close) channel.reset();
    EXPECT_EQ(drain(rx), c.expected);
  }
}

TEST(BroadcastTest, ReceiversSeeOnlyWhatIsSentWhileSubscribed) {
  Broadcast<int> channel(8);
  EXPECT_EQ(channel.send(1), 0u);  // nobody listens: dropped
  auto first = channel.subscribe();
  EXPECT_EQ(channel.send(2), 1u);
  auto second = channel.subscribe();
  EXPECT_EQ(channel.receiver_count(), 2u);
  EXPECT_EQ(channel.send(3), 2u);
  {
    auto third = channel.subscribe();
    EXPECT_EQ(channel.receiver_count(), 3u);
  }
  EXPECT_EQ(channel.receiver_count(), 2u);
  auto moved = std::move(second);
  EXPECT_EQ(channel.receiver_count(), 2u);
  EXPECT_EQ(drain(first), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(drain(moved), (std::vector<std::string>{"3"}));
}

// A value the channel keeps stays alive; one it let go of does not.
TEST(BroadcastTest, AValueGoesOnceEveryReceiverHasReadItOrGone) {
  Runtime rt(2);
  Broadcast<std::shared_ptr<int>> channel(16);
  std::vector<std::weak_ptr<int>> sent;
  auto send = [&](int n) {
    auto value = std::make_shared<int>(n);
    sent.push_back(value);
    channel.send(std::move(value));
  };
  auto kept = [&] {
    std::vector<int> alive;
    for (const auto& value : sent)
      if (auto locked = value.lock()) alive.push_back(*locked);
    return alive;
  };
  auto quick = channel.subscribe();
  std::optional<Receiver<std::shared_ptr<int>>> slow(channel.subscribe());
  send(1);
  send(2);
  EXPECT_TRUE(quick.try_recv());
  EXPECT_EQ(kept(), (std::vector<int>{1, 2}));  // the slow one has read neither
  EXPECT_TRUE(slow->try_recv());
  EXPECT_EQ(kept(), (std::vector<int>{2}));
  auto late = channel.subscribe();  // sees only what comes next
  send(3);
  EXPECT_TRUE(quick.try_recv() && quick.try_recv() && late.try_recv());
  EXPECT_EQ(kept(), (std::vector<int>{2, 3}));
  slow.reset();  // goes without reading 2 and 3
  EXPECT_EQ(kept(), std::vector<int>{});
  // A receiver waiting when the value comes reads it then and there.
  auto waiting = [&]() -> asio::awaitable<void> {
    std::jthread sender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      send(4);
    });
    {
      auto item = co_await quick.recv();
      EXPECT_TRUE(std::holds_alternative<std::shared_ptr<int>>(item));
    }
    EXPECT_EQ(kept(), std::vector<int>{4});  // the late one has yet to read it
  };
  EXPECT_TRUE(rt.block_on(waiting()));
  EXPECT_TRUE(late.try_recv());
  // Overwritten before it was read: the receiver lags, and nothing stays behind.
  for (int n = 5; n < 40; ++n) send(n);
  EXPECT_EQ(kept().size(), 16u);
  while (auto item = quick.try_recv()) {
  }
  while (auto item = late.try_recv()) {
  }
  EXPECT_EQ(kept(), std::vector<int>{});
}

TEST(BroadcastTest, ClosesWhenTheLastCopyGoesAndTheBufferIsRead) {
  Runtime rt(4);
  auto channel = std::make_unique<Broadcast<int>>(4);
  auto copy = std::make_unique<Broadcast<int>>(*channel);
  auto rx = channel->subscribe();
  auto main = [&]() -> asio::awaitable<void> {
    EXPECT_EQ(copy->send(1), 1u);
    channel.reset();
    EXPECT_EQ(show(co_await rx.recv()), "1");
    std::jthread([&] {
      EXPECT_EQ(copy->send(2), 1u);
      copy.reset();
    }).join();
    EXPECT_EQ(show(co_await rx.recv()), "2");
    EXPECT_EQ(show(co_await rx.recv()), "closed");
    EXPECT_EQ(show(co_await rx.recv()), "closed");
  };
  EXPECT_TRUE(rt.block_on(main()));
}

TEST(BroadcastTest, WaitingReceiversGetClosedWhenTheChannelGoes) {
  // One I/O thread: after the yields every receiver is parked in recv().
  Runtime rt(1);
  auto channel = std::make_unique<Broadcast<int>>(4);
  std::vector<Receiver<int>> receivers;
  for (int i = 0; i < 5; ++i) receivers.push_back(channel->subscribe());
  std::atomic<int> closed = 0;
  auto listen = [&](Receiver<int>& rx) -> asio::awaitable<void> {
    if (std::holds_alternative<Closed>(co_await rx.recv())) ++closed;
  };
  auto main = [&]() -> asio::awaitable<void> {
    test::TaskGroup group(co_await asio::this_coro::executor);
    for (auto& rx : receivers) group.spawn(listen(rx));
    co_await test::yield();
    co_await test::yield();
    std::jthread([&] { channel.reset(); }).join();
    co_await group.join();
  };
  ASSERT_TRUE(rt.block_on(main()));
  EXPECT_EQ(closed, 5);
}

// Receivers on many threads against a sender on a plain thread. With room for everything each
// receiver reads every value in order; with little room, what it reads plus what it is told it
// skipped still adds up to every value, in order.
TEST(BroadcastTest, FanOutAcrossThreadsAccountsForEveryValue) {
  constexpr int kValues = 5'000;
  for (const std::size_t capacity : {std::size_t{kValues}, std::size_t{16}}) {
    SCOPED_TRACE(capacity);
    Runtime rt(8);
    auto channel = std::make_unique<Broadcast<int>>(capacity);
    std::vector<Receiver<int>> receivers;
    for (int i = 0; i < 8; ++i) receivers.push_back(channel->subscribe());
    std::atomic<int> complete = 0;
    std::atomic<std::uint64_t> lags = 0;
    auto listen = [&](Receiver<int>& rx) -> asio::awaitable<void> {
      std::uint64_t accounted = 0;
      for (;;) {
        auto item = co_await rx.recv();
        if (auto* value = std::get_if<int>(&item)) {
          EXPECT_EQ(static_cast<std::uint64_t>(*value), accounted);
          ++accounted;
        } else if (auto* lagged = std::get_if<Lagged<int>>(&item)) {
          EXPECT_GT(lagged->skipped, 0u);
          accounted += lagged->skipped;
          ++lags;
        } else {
          break;
        }
      }
      if (accounted == kValues) ++complete;
    };
    auto main = [&]() -> asio::awaitable<void> {
      test::TaskGroup group(co_await asio::this_coro::executor);
      for (auto& rx : receivers) group.spawn(listen(rx));
      std::jthread([&] {
        for (int i = 0; i < kValues; ++i) EXPECT_EQ(channel->send(i), 8u);
        channel.reset();
      }).join();
      co_await group.join();
    };
    ASSERT_TRUE(rt.block_on(main()));
    EXPECT_EQ(complete, 8);
    if (capacity == kValues) {
      EXPECT_EQ(lags, 0u);
    }
  }
}

TEST(BroadcastTest, CloseEndsTheChannelForEveryCopy) {
  Runtime rt(2);
  Broadcast<int> channel(4);
  const Broadcast<int> copy = channel;
  auto rx = channel.subscribe();
  auto main = [&]() -> asio::awaitable<void> {
    EXPECT_EQ(channel.send(1), 1u);
    std::jthread closer([&] { copy.close(); });
    closer.join();
    EXPECT_EQ(channel.send(2), 0u);  // dropped
    EXPECT_EQ(show(co_await rx.recv()), "1");
    EXPECT_EQ(show(co_await rx.recv()), "closed");
  };
  EXPECT_TRUE(rt.block_on(main()));
}

std::string show(const ReceivedUntil<int>& item) {
  if (std::holds_alternative<TimedOut>(item)) return "timed out";
  if (auto* value = std::get_if<int>(&item)) return std::to_string(*value);
  if (auto* lagged = std::get_if<Lagged<int>>(&item)) return "lagged " + std::to_string(lagged->skipped);
  return "closed";
}

TEST(BroadcastTest, WaitsWithADeadlineOrUntilStopped) {
  using namespace std::chrono_literals;
  Runtime rt(2);
  auto channel = std::make_unique<Broadcast<int>>(2);
  auto rx = channel->subscribe();
  auto main = [&]() -> asio::awaitable<void> {
    const auto now = std::chrono::steady_clock::now;
    // Nothing sent: the deadline ends the wait; a past deadline at once.
    EXPECT_EQ(show(co_await rx.recv_until(now() + 20ms)), "timed out");
    EXPECT_EQ(show(co_await rx.recv_until(now() - 1s)), "timed out");
    // What is there comes first, even past the deadline; values and lags as recv gives them.
    channel->send(1);
    EXPECT_EQ(show(co_await rx.recv_until(now() - 1s)), "1");
    for (int i = 2; i <= 5; ++i) channel->send(i);
    EXPECT_EQ(show(co_await rx.recv_until(now() + 1s)), "lagged 2");
    EXPECT_EQ(show(co_await rx.recv_until(now() + 1s)), "4");
    EXPECT_EQ(show(co_await rx.recv_until(now() + 1s)), "5");
    // A value that arrives while waiting ends the wait; the timer left behind does nothing.
    std::jthread later([&] {
      std::this_thread::sleep_for(20ms);
      channel->send(6);
    });
    EXPECT_EQ(show(co_await rx.recv_until(now() + 10s)), "6");
    // stop() from another thread ends a long wait and every later one.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(20ms);
      rx.stop();
    });
    const auto started = now();
    EXPECT_EQ(show(co_await rx.recv_until(now() + 60s)), "timed out");
    EXPECT_LT(now() - started, 30s);
    EXPECT_EQ(show(co_await rx.recv_until(now() + 60s)), "timed out");
    // recv itself is not stopped.
    channel->send(7);
    EXPECT_EQ(show(co_await rx.recv()), "7");
    channel.reset();
    EXPECT_EQ(show(co_await rx.recv()), "closed");
  };
  EXPECT_TRUE(rt.block_on(main()));
}

}  // namespace
}  // namespace zov::async
