#pragma once
// A value behind a mutex that remembers when a thread unwound with the lock held: from then on
// every lock attempt fails, because the value may be half-updated.

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zov/core/error.hpp"

namespace zov::velmor {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    explicit Lock(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Guarded& owner, std::try_to_lock_t)
        : owner_(&owner), lock_(owner.mutex_, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&&) noexcept = default;
    ~Lock() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    void unlock() { lock_.unlock(); }
    bool owns() const { return lock_.owns_lock(); }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // The lock, or `poisoned_message` as the error once a holder unwound.
  Result<Lock> lock(const char* poisoned_message) {
    Lock held(*this);
    if (poisoned_) return fail(poisoned_message);
    return held;
  }

  // Without waiting: the lock, none while another thread holds it, or the error once poisoned.
  Result<std::optional<Lock>> try_lock(const char* poisoned_message) {
    Lock held(*this, std::try_to_lock);
    if (!held.owns()) return std::optional<Lock>{};
    if (poisoned_) return fail(poisoned_message);
    return std::optional<Lock>(std::move(held));
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace zov::velmor
