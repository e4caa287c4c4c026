#pragma once
// Async mutexes by key: one per key while anybody holds or waits for it. The keys may come from
// outside (paths, repository labels), so an entry goes away when its last holder or waiter lets
// go and the table never grows beyond the keys in use.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "zov/async/asio.hpp"
#include "zov/async/semaphore.hpp"

namespace zov::async {

class KeyedLocks {
  struct Entry;
  struct Table;

 public:
  // The lock of one key, held until destroyed. It may outlive its KeyedLocks.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept;
    ~Guard();

   private:
    friend class KeyedLocks;
    Guard(std::shared_ptr<Table> table, std::string key, Permit permit);
    void release();

    std::shared_ptr<Table> table_;
    std::string key_;
    std::optional<Permit> permit_;
  };

  KeyedLocks();

  // Waits its turn behind earlier holders and waiters of the same key (first come, first served).
  asio::awaitable<Guard> lock(std::string key);
  // Keys with a holder or a waiter.
  std::size_t size() const;
  // The holder and the waiters of one key.
  std::size_t users(const std::string& key) const;

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace zov::async
