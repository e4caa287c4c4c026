#include "client_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace zov::http {

bool ClientConnection::idle_and_open() {
  auto& socket = lowest().socket();
  if (!socket.is_open()) return false;
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // 0: the peer closed; a byte: an answer nobody asked for (or a TLS alert); only "nothing yet" is fine.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::unique_ptr<ClientConnection> ConnectionPool::take(const PoolKey& key, std::chrono::milliseconds max_idle) {
  std::vector<Idle> dropped;  // closed outside the lock
  std::unique_ptr<ClientConnection> found;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    const auto oldest = Clock::now() - max_idle;
    while (!list.empty() && !found) {
      Idle idle = std::move(list.back());
      list.pop_back();
      if (idle.since >= oldest && idle.connection->idle_and_open()) {
        found = std::move(idle.connection);
      } else {
        dropped.push_back(std::move(idle));
      }
    }
    // Younger ones sit at the back: whatever is left in front past the age is dropped too.
    auto young = std::find_if(list.begin(), list.end(), [&](const Idle& idle) { return idle.since >= oldest; });
    std::move(list.begin(), young, std::back_inserter(dropped));
    list.erase(list.begin(), young);
    if (list.empty()) idle_.erase(it);
  }
  return found;
}

void ConnectionPool::put(const PoolKey& key, std::unique_ptr<ClientConnection> connection, std::size_t limit) {
  std::lock_guard lock(mutex_);
  if (shut_down_ || limit == 0) return;  // dropped when `connection` goes
  auto& list = idle_[key];
  if (list.size() >= limit) return;
  list.push_back({std::move(connection), Clock::now()});
}

void ConnectionPool::shutdown() {
  std::map<PoolKey, std::vector<Idle>> dropped;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    dropped.swap(idle_);
  }
}

}  // namespace zov::http
