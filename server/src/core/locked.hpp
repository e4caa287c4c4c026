#pragma once
// A value behind a blocking read/write lock, for the server's small shared tables: readers take
// copies, writers swap or edit briefly, and nobody holds it across a wait or any I/O.

#include <mutex>
#include <shared_mutex>

namespace zov::server {

template <class T>
class Locked {
 public:
  T snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void replace(T value) {
    T old;
    {
      std::unique_lock lock(mutex_);
      std::swap(old, value_);
      value_ = std::move(value);
    }
    // The old value is dropped outside the lock.
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace zov::server
