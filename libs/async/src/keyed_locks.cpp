#include "zov/async/keyed_locks.hpp"

#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace zov::async {

struct KeyedLocks::Entry {
  Semaphore mutex{1};
  std::size_t users = 0;  // holders and waiters
};

struct KeyedLocks::Table {
  std::shared_ptr<Entry> enter(const std::string& key) {
    std::lock_guard lock(mu);
    auto& entry = entries[key];
    if (!entry) entry = std::make_shared<Entry>();
    ++entry->users;
    return entry;
  }

  void leave(const std::string& key) {
    std::lock_guard lock(mu);
    auto found = entries.find(key);
    if (found != entries.end() && --found->second->users == 0) entries.erase(found);
  }

  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
};

KeyedLocks::Guard::Guard(std::shared_ptr<Table> table, std::string key, Permit permit)
    : table_(std::move(table)), key_(std::move(key)), permit_(std::move(permit)) {}

KeyedLocks::Guard& KeyedLocks::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
    permit_ = std::move(other.permit_);
  }
  return *this;
}

KeyedLocks::Guard::~Guard() { release(); }

void KeyedLocks::Guard::release() {
  if (!table_) return;
  // The permit first: the next waiter still counts as a user, so the entry stays for it.
  permit_.reset();
  table_->leave(key_);
  table_.reset();
}

KeyedLocks::KeyedLocks() : table_(std::make_shared<Table>()) {}

asio::awaitable<KeyedLocks::Guard> KeyedLocks::lock(std::string key) {
  // Leaves the key when this waiter ends without the lock (its coroutine destroyed while parked).
  struct Waiting {
    Table& table;
    const std::string& key;
    bool done = false;
    ~Waiting() {
      if (!done) table.leave(key);
    }
  };
  auto table = table_;
  auto entry = table->enter(key);
  Waiting waiting{*table, key};
  auto permit = co_await entry->mutex.acquire();
  waiting.done = true;
  // The entry's mutex is closed only when the entry goes, and this waiter keeps it.
  if (!permit) throw std::logic_error("a key lock was closed while in use");
  co_return Guard(std::move(table), std::move(key), std::move(*permit));
}

std::size_t KeyedLocks::size() const {
  std::lock_guard lock(table_->mu);
  return table_->entries.size();
}

std::size_t KeyedLocks::users(const std::string& key) const {
  std::lock_guard lock(table_->mu);
  auto found = table_->entries.find(key);
  return found == table_->entries.end() ? 0 : found->second->users;
}

}  // namespace zov::async
