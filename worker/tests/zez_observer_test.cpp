// The observer's queue: log chunks of one shell and stream joining while unread, and what the queue
// cannot take dropped into an overflow item rather than ending the connection.

#include "code_zov/zez_observer/zez_observer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zov::worker {
namespace {

Json chunk(const std::string& shell_id, const std::string& stream, const std::string& text,
           std::uint64_t dropped_before = 0) {
  Json params = {{"shell_id", shell_id}, {"stream", stream}, {"chunk", text}, {"dropped_before", dropped_before}};
  return {{"jsonrpc", "2.0"}, {"method", "zez.logs.chunk"}, {"params", std::move(params)}};
}

Json lifecycle(const std::string& shell_id) {
  return {{"jsonrpc", "2.0"}, {"method", "zez.shell.updated"}, {"params", {{"shell", {{"id", shell_id}}}}}};
}

// An observer in its first generation, connected as far as the queue is concerned.
struct Queue : ::testing::Test {
  ZezObserver observer;
  void SetUp() override { observer.epoch = 1; }

  void push(Json notification) {
    std::lock_guard lock(observer.mu);
    observer.push_notification_locked(std::move(notification));
  }
  ZezItem pop() {
    std::lock_guard lock(observer.mu);
    return observer.pop_item_locked();
  }
  // Each queued item as (event, the chunk's shell, its text); the text of an overflow is its count.
  std::vector<std::vector<std::string>> queued() {
    std::lock_guard lock(observer.mu);
    std::vector<std::vector<std::string>> out;
    for (const auto& item : observer.items) {
      if (item.event == "overflow") {
        out.push_back({item.event, std::to_string(item.data->get<std::uint64_t>())});
      } else if (!item.chunk_key.empty()) {
        const auto& params = item.data->at("params");
        const std::string key = params.at("shell_id").get<std::string>() + "/" + params.at("stream").get<std::string>();
        out.push_back({item.event, key, params.at("chunk").get<std::string>()});
      } else {
        out.push_back({item.event});
      }
    }
    return out;
  }
  // Every item's bytes are its object's estimate, and the queue's the sum of those it counts.
  void expect_counted() {
    std::lock_guard lock(observer.mu);
    std::uint64_t sum = 0;
    for (const auto& item : observer.items) {
      Json object = {{"event", item.event}, {"epoch", item.epoch}};
      if (item.data) object["data"] = *item.data;
      if (item.event == "notification") {
        EXPECT_EQ(item.counted, estimate_json_bytes(object)) << object.dump();
      }
      sum += item.counted;
    }
    EXPECT_EQ(observer.item_bytes, sum);
  }
};

TEST_F(Queue, ChunksOfOneShellAndStreamJoinWhileUnreadAndKeepTheirOrderAgainstOtherItems) {
  for (int n = 0; n < 1000; ++n) push(chunk("s1", "stdout", std::to_string(n) + "\n", n));
  push(chunk("s2", "stdout", "a"));
  push(chunk("s1", "stderr", "e"));
  push(chunk("s2", "stdout", "b"));
  std::string all;
  for (int n = 0; n < 1000; ++n) all += std::to_string(n) + "\n";
  EXPECT_EQ(queued(), (std::vector<std::vector<std::string>>{
                          {"notification", "s1/stdout", all}, {"notification", "s2/stdout", "ab"},
                          {"notification", "s1/stderr", "e"}}));
  {
    // The joined chunk is the latest notification with every text: its other members are the latest's.
    std::lock_guard lock(observer.mu);
    EXPECT_EQ(observer.items.front().data->at("params").at("dropped_before"), 999);
  }
  expect_counted();
  // Anything else queued ends the joining: a shell's chunk never moves past its other notifications.
  push(lifecycle("s1"));
  push(chunk("s1", "stdout", "after"));
  push(chunk("s2", "stdout", "c"));
  push(chunk("s1", "stdout", "!"));
  EXPECT_EQ(queued().size(), 6u);
  EXPECT_EQ(queued()[3], (std::vector<std::string>{"notification"}));
  EXPECT_EQ(queued()[4], (std::vector<std::string>{"notification", "s1/stdout", "after!"}));
  EXPECT_EQ(queued()[5], (std::vector<std::string>{"notification", "s2/stdout", "c"}));
  expect_counted();
}

TEST_F(Queue, AShellsTwoStreamsKeepTheirOrder) {
  push(chunk("s1", "stdout", "a"));
  push(chunk("s1", "stderr", "b"));
  push(chunk("s1", "stdout", "c"));
  push(chunk("s1", "stdout", "d"));
  push(chunk("s1", "stderr", "e"));
  EXPECT_EQ(queued(), (std::vector<std::vector<std::string>>{{"notification", "s1/stdout", "a"},
                                                             {"notification", "s1/stderr", "b"},
                                                             {"notification", "s1/stdout", "cd"},
                                                             {"notification", "s1/stderr", "e"}}));
  expect_counted();
}

TEST_F(Queue, AChunkReadIsNotJoinedAndOnesWithoutTextOrStreamStandAlone) {
  push(chunk("s1", "stdout", "one"));
  EXPECT_EQ(pop().data->at("params").at("chunk"), "one");
  push(chunk("s1", "stdout", "two"));
  push(chunk("s1", "stdout", "three"));
  Json without_stream = chunk("s1", "stdout", "x");
  without_stream["params"].erase("stream");
  Json number_text = chunk("s1", "stdout", "x");
  number_text["params"]["chunk"] = 5;
  push(without_stream);
  push(number_text);
  push(number_text);
  EXPECT_EQ(queued().size(), 4u);
  EXPECT_EQ(queued()[0], (std::vector<std::string>{"notification", "s1/stdout", "twothree"}));
  expect_counted();
  while (!queued().empty()) pop();
  EXPECT_EQ(observer.item_bytes, 0u);
  EXPECT_TRUE(observer.open_chunks.empty());
}

TEST_F(Queue, ABusyShellCostsBytesNotItems) {
  for (int n = 0; n < 100'000; ++n) push(chunk("s" + std::to_string(n % 10), "stdout", "line\n"));
  EXPECT_EQ(queued().size(), 10u);
  EXPECT_FALSE(observer.failed);
  expect_counted();
}

TEST_F(Queue, WhatTheQueueCannotTakeIsCountedInOneOverflowItemAndTheGenerationLivesOn) {
  for (std::size_t n = 0; n < kZezMaxItems; ++n) push(lifecycle("s" + std::to_string(n)));
  push(lifecycle("dropped"));
  push(chunk("s1", "stdout", "dropped too"));
  push(chunk("s1", "stdout", "and this"));
  EXPECT_FALSE(observer.failed);
  EXPECT_EQ(observer.epoch, 1u);
  auto items = queued();
  ASSERT_EQ(items.size(), kZezMaxItems + 1);
  EXPECT_EQ(items.back(), (std::vector<std::string>{"overflow", "3"}));
  // The overflow item takes a place of the bound too. Room again: the next notification goes after
  // the overflow (a chunk joining it still finds room), and a later drop is a new overflow.
  pop();
  pop();
  push(chunk("s1", "stdout", "kept"));
  push(chunk("s1", "stdout", " joined"));
  push(chunk("s2", "stdout", "dropped"));
  push(lifecycle("dropped"));
  items = queued();
  ASSERT_EQ(items.size(), kZezMaxItems + 1);
  EXPECT_EQ(items[kZezMaxItems - 2], (std::vector<std::string>{"overflow", "3"}));
  EXPECT_EQ(items[kZezMaxItems - 1], (std::vector<std::string>{"notification", "s1/stdout", "kept joined"}));
  EXPECT_EQ(items.back(), (std::vector<std::string>{"overflow", "2"}));
  expect_counted();
}

TEST_F(Queue, AJoinPastTheByteBoundIsDroppedAndTheQueuedTextKept) {
  const std::string mebibyte(1 << 20, 'x');
  for (int n = 0; n < 7; ++n) push(chunk("s1", "stdout", mebibyte));
  push(chunk("s1", "stdout", mebibyte));  // 8 MiB of text and the item's own bytes: past the bound
  auto items = queued();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0][2].size(), 7u << 20);
  EXPECT_EQ(items[1], (std::vector<std::string>{"overflow", "1"}));
  EXPECT_LE(observer.item_bytes, kZezByteLimit);
  expect_counted();
}

TEST_F(Queue, AFailedGenerationLeavesNothingToJoin) {
  push(chunk("s1", "stdout", "old"));
  {
    std::lock_guard lock(observer.mu);
    observer.fail_generation_locked("ZEZ disconnected");
    observer.epoch = 2;
    observer.failed = false;
  }
  push(chunk("s1", "stdout", "new"));
  EXPECT_EQ(queued(), (std::vector<std::vector<std::string>>{{"disconnect"}, {"notification", "s1/stdout", "new"}}));
  EXPECT_EQ(pop().data, Json("ZEZ disconnected"));
  EXPECT_EQ(pop().epoch, 2u);
}

}  // namespace
}  // namespace zov::worker
