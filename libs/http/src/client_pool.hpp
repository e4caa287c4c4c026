#pragma once
// The client's connections and the idle ones it keeps for reuse. Idle connections are kept per
// event loop (an Asio service of the loop's execution context), so a reused connection stays on
// the loop it was made on and is dropped when that loop is destroyed. An idle connection is closed
// as soon as its peer closes it (or sends anything unasked) and once it has been idle too long, so
// no socket lingers in CLOSE-WAIT and no idle one outlives its use.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zov/async/asio.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace zov::http {

// One connection to an upstream, plain or TLS; its executor is a strand all its work runs on.
struct ClientConnection {
  explicit ClientConnection(boost::beast::tcp_stream stream) : plain(std::move(stream)) {}
  ClientConnection(boost::beast::tcp_stream stream, asio::ssl::context& tls) : secure(std::in_place, std::move(stream), tls) {}

  boost::beast::tcp_stream& lowest() { return secure ? secure->next_layer() : *plain; }
  asio::any_io_executor executor() { return lowest().get_executor(); }
  template <class F>
  decltype(auto) visit(F&& f) {
    return secure ? f(*secure) : f(*plain);
  }
  // Whether the peer has closed it or sent something unasked while it was idle.
  bool idle_and_open();

  std::optional<boost::beast::tcp_stream> plain;
  std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream>> secure;
  std::uint32_t exchanges = 0;
};

struct PoolKey {
  std::uint64_t client = 0;
  bool tls = false;
  std::string host;
  std::string port;
  friend auto operator<=>(const PoolKey&, const PoolKey&) = default;
};

class ConnectionPool final : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  inline static asio::execution_context::id id;

  explicit ConnectionPool(asio::execution_context& context) : service(context) {}

  // The most recently idled connection that is still open and younger than `max_idle`.
  std::unique_ptr<ClientConnection> take(const PoolKey& key, std::chrono::milliseconds max_idle);
  // Keeps the connection for `max_idle` unless `limit` connections of that key are idle already.
  void put(const PoolKey& key, std::unique_ptr<ClientConnection> connection, std::size_t limit,
           std::chrono::milliseconds max_idle);

 private:
  struct Idle {
    std::unique_ptr<ClientConnection> connection;
    Clock::time_point since;
    std::uint64_t id = 0;
    std::unique_ptr<asio::steady_timer> expiry;
  };
  void shutdown() override;
  // Closes the idle connection `id` when it is still kept (a connection taken meanwhile is not).
  void drop(const PoolKey& key, std::uint64_t id);

  std::mutex mutex_;
  std::map<PoolKey, std::vector<Idle>> idle_;
  std::uint64_t next_id_ = 0;
  bool shut_down_ = false;
};

}  // namespace zov::http
