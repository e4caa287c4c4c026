#include "client_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>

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
  if (found) {
    // Its watch ends (and finds it gone); the exchange owns the socket from here.
    boost::system::error_code ec;
    found->lowest().socket().cancel(ec);
  }
  return found;
}

void ConnectionPool::put(const PoolKey& key, std::unique_ptr<ClientConnection> connection, std::size_t limit,
                         std::chrono::milliseconds max_idle) {
  std::lock_guard lock(mutex_);
  if (shut_down_ || limit == 0) return;  // dropped when `connection` goes
  auto& list = idle_[key];
  if (list.size() >= limit) return;
  const std::uint64_t id = ++next_id_;
  // Whichever comes first, the peer's close (or unasked bytes) or the idle limit, ends the connection.
  auto end = [this, key, id](const boost::system::error_code&) { drop(key, id); };
  auto expiry = std::make_unique<asio::steady_timer>(connection->executor(), max_idle);
  expiry->async_wait(end);
  connection->lowest().socket().async_wait(asio::ip::tcp::socket::wait_read, end);
  list.push_back({std::move(connection), Clock::now(), id, std::move(expiry)});
}

void ConnectionPool::drop(const PoolKey& key, std::uint64_t id) {
  std::optional<Idle> dropped;  // closed outside the lock
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return;
  auto& list = it->second;
  auto found = std::find_if(list.begin(), list.end(), [id](const Idle& idle) { return idle.id == id; });
  if (found == list.end()) return;
  dropped.emplace(std::move(*found));
  list.erase(found);
  if (list.empty()) idle_.erase(it);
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
