#pragma once
// A one-shot latch, mostly for stop signals: once set it stays set.

#include <mutex>
#include <vector>

#include "zov/async/asio.hpp"
#include "zov/async/detail/waiter.hpp"

namespace zov::async {

class Event {
 public:
  Event() = default;
  // Pending waiters are resumed as if it were set: nobody is left suspended forever.
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  bool is_set() const;
  // Returns at once when already set.
  asio::awaitable<void> wait();

 private:
  void wake_all_locked();

  mutable std::mutex mu_;
  bool set_ = false;
  std::vector<detail::Completion<>> waiters_;
};

}  // namespace zov::async
