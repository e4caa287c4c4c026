#pragma once
// A bounded multi-producer multi-consumer FIFO shared by coroutines and plain threads.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "zov/async/asio.hpp"
#include "zov/async/detail/waiter.hpp"

namespace zov::async {

template <class T>
class BoundedQueue {
 public:
  // A capacity of 0 is taken as 1.
  explicit BoundedQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  // Closes: pending pushes give false and pending pops nullopt.
  ~BoundedQueue() { close(); }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when full or closed; the value is then left in place.
  bool try_push(T& value) {
    std::lock_guard lock(mu_);
    return !closed_ && offer_locked(value);
  }

  // Waits for room; false when closed (the value is dropped).
  asio::awaitable<bool> push(T value) {
    if (try_push(value)) co_return true;
    co_return co_await detail::suspend<bool>([this, &value](auto done) {
      std::lock_guard lock(mu_);
      if (closed_) {
        std::move(done)(false);
      } else if (offer_locked(value)) {
        std::move(done)(true);
      } else {
        producers_.push_back({std::move(value), detail::Waiter<bool>(std::move(done))});
      }
    });
  }

  // For plain threads only: blocks the caller.
  bool push_blocking(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (offer_locked(value)) return true;
    detail::Parked<bool> parked;
    producers_.push_back({std::move(value), detail::Waiter<bool>(parked)});
    parked.ready.wait(lock, [&] { return parked.result.has_value(); });
    return *parked.result;
  }

  // The next value; nullopt once closed and drained.
  asio::awaitable<std::optional<T>> pop() {
    if (auto value = try_pop()) co_return value;
    co_return co_await detail::suspend<std::optional<T>>([this](auto done) {
      std::lock_guard lock(mu_);
      if (!items_.empty() || closed_) {
        std::move(done)(take_locked());
      } else {
        consumers_.emplace_back(std::move(done));
      }
    });
  }

  // For plain threads only: blocks the caller.
  std::optional<T> pop_blocking() { return pop_parked(std::nullopt); }
  // Also nullopt when nothing came within `timeout`.
  std::optional<T> pop_blocking_for(std::chrono::milliseconds timeout) {
    return pop_parked(std::chrono::steady_clock::now() + timeout);
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  // Values already queued can still be popped.
  void close() {
    std::deque<Producer> dropped;  // destroyed after the lock is released
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& consumer : consumers_) std::move(consumer).complete(std::nullopt);
    consumers_.clear();
    dropped.swap(producers_);
    for (auto& producer : dropped) std::move(producer.waiter).complete(false);
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Producer {
    T value;
    detail::Waiter<bool> waiter;
  };

  // Consumers wait only while the queue is empty, producers only while it is full, so a
  // value goes straight to the first waiting consumer, and a freed slot to the first producer.
  bool offer_locked(T& value) {
    if (!consumers_.empty()) {
      auto consumer = std::move(consumers_.front());
      consumers_.pop_front();
      std::move(consumer).complete(std::move(value));
      return true;
    }
    if (items_.size() == capacity_) return false;
    items_.push_back(std::move(value));
    return true;
  }

  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> value(std::move(items_.front()));
    items_.pop_front();
    if (!producers_.empty()) {
      auto producer = std::move(producers_.front());
      producers_.pop_front();
      items_.push_back(std::move(producer.value));
      std::move(producer.waiter).complete(true);
    }
    return value;
  }

  std::optional<T> pop_parked(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mu_);
    if (!items_.empty() || closed_) return take_locked();
    detail::Parked<std::optional<T>> parked;
    consumers_.emplace_back(parked);
    const auto ready = [&] { return parked.result.has_value(); };
    if (!deadline) {
      parked.ready.wait(lock, ready);
    } else if (!parked.ready.wait_until(lock, *deadline, ready)) {
      std::erase_if(consumers_, [&](const auto& consumer) { return consumer.is(parked); });
      return std::nullopt;
    }
    return std::move(*parked.result);
  }

  mutable std::mutex mu_;
  const std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> items_;
  std::deque<detail::Waiter<std::optional<T>>> consumers_;
  std::deque<Producer> producers_;
};

}  // namespace zov::async
