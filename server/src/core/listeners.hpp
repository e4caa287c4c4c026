#pragma once
// Listening sockets, the serving tasks on them, and the stop signal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "zov/async/asio.hpp"
#include "zov/async/event.hpp"
#include "zov/async/bounded_queue.hpp"
#include "zov/core/error.hpp"
#include "zov/core/ip.hpp"
#include "zov/http/handler.hpp"
#include "zov/http/server.hpp"

namespace zov::server {

// A non-blocking, close-on-exec TCP listener with a backlog of 1024; IPv6 listeners are IPv6-only.
// Every error names the address and carries the system error as its cause.
Result<asio::ip::tcp::acceptor> bind_listener(asio::io_context& io, const SocketAddress& address);

// "localhost" names both loopback addresses, and a browser tries ::1 first: where `hosts` hold one
// family's loopback (itself or that family's wildcard) and not the other's, the other family's
// loopback, which a port served under that name must hold too, or another local user could take
// it there and answer in the server's place.
std::optional<IpAddress> loopback_partner(const std::vector<IpAddress>& hosts);

// One port's listeners, one per address.
struct PortListeners {
  std::uint16_t port = 0;
  std::vector<asio::ip::tcp::acceptor> acceptors;
  // Why the partner address is not held on the port: this machine cannot bind it (no IPv6).
  std::optional<Error> partner_missing;
};

// Binds `port` on every address of `hosts`, in order, and on `partner` where it can be had. With
// port 0 the system picks; a pick another process holds on some address, or that `usable`
// refuses, is passed over (its listeners kept until a port is found, so the system does not hand
// it again at once), up to 16 picks. A given port is bound shared (SO_REUSEPORT: the kernel shares
// it with listeners of the same user alone that share it too), so a server started again can hold
// it before the running one lets go of it. Any other failure on an address of `hosts` is the error, and
// so is a given port another process holds on `partner`: a page opened at localhost would go there.
Result<PortListeners> bind_port(asio::io_context& io, const std::vector<IpAddress>& hosts,
                                const std::optional<IpAddress>& partner, std::uint16_t port,
                                const std::function<bool(std::uint16_t)>& usable = nullptr);

// Lets the listeners `fds` of a port share it (SO_REUSEPORT) with this user's other listeners that ask
// to, or not.
Result<void> share_port(const std::vector<int>& fds, bool shared);

// Makes a port the listeners `fds` share (on the addresses `held`) theirs alone: a later bind there
// fails, the same user's with SO_REUSEPORT too. Clearing SO_REUSEPORT is not enough, as the kernel
// keeps a port's readiness to share from its last shared bind: a bind on the port without it, at an
// address none of `held` covers (one no machine has, bound "free"), resets that. Fails when
// every such address is covered or taken.
Result<void> keep_port_alone(const std::vector<int>& fds, std::uint16_t port, const std::vector<IpAddress>& held);

// Watches SIGINT and SIGTERM from construction on. After the first one, later ones are absorbed, so a
// second signal during the stop changes nothing.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(asio::io_context& io);
  // Completes at the first signal, or at once when a watcher could not be installed.
  asio::awaitable<void> wait();

 private:
  void absorb();

  asio::signal_set signals_;
  bool failed_ = false;
};

// One serving task per listener; collected at the stop within a deadline.
class ServerTasks {
 public:
  // `count`: how many tasks will be spawned.
  explicit ServerTasks(std::size_t count);
  ~ServerTasks();
  ServerTasks(const ServerTasks&) = delete;
  ServerTasks& operator=(const ServerTasks&) = delete;
  // `options`: the routes' own body limits and the body budget the listeners share; each serves
  // its connections on threads of their own.
  void spawn(asio::any_io_executor executor, asio::ip::tcp::acceptor acceptor, http::Handler handler,
             std::shared_ptr<async::Event> stop, http::ServerOptions options = {});
  // Collects the tasks in the order they finish, logging failures. When the deadline passes first,
  // aborts the rest (their connections are closed at once and they are not waited for) and
  // returns false.
  asio::awaitable<bool> join(std::chrono::steady_clock::time_point deadline);

 private:
  struct Outcome {
    bool panicked = false;
    Result<void> result;
  };
  std::shared_ptr<async::BoundedQueue<Outcome>> finished_;
  std::shared_ptr<async::Event> abort_ = std::make_shared<async::Event>();
  std::size_t spawned_ = 0;
};

}  // namespace zov::server
