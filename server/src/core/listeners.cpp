/*
 * Opens the server's listening sockets, runs an HTTP server on each, and ends them on a signal or
 * at a deadline. bind_port takes one port on every wanted address, through try_bind, and may share
 * a given port with an earlier listener until keep_port_alone ends the sharing. ServerTasks then
 * serves each acceptor as its own task; the tasks report into one queue, which join drains, and
 * watch one abort event, which is set when join runs out of time or the object goes.
 */
#include "core/listeners.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <expected>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log_targets.hpp"
#include "zov/core/log.hpp"
#include "zov/core/os_error.hpp"
#include "zov/http/server.hpp"

namespace zov::server {
namespace {


// Owns a descriptor until it is handed to the runtime.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor closes nothing once ownership has moved on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Fills `storage` for the address's family and returns the length bind needs for it. The address
// bytes are copied as they are, while the port is turned to network order: 8080 (0x1F90) is stored
// as the bytes 1F 90.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  auto bytes = address.ip.bytes();
  if (address.ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(address.port);
    std::memcpy(&sin->sin_addr, bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(address.port);
  std::memcpy(&sin6->sin6_addr, bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// A failed bind and the system's error number, which tells a port taken from one that cannot be had.
struct BindFailure {
  Error error;
  int errnum = 0;
};

// `shared`: the port may be held beside another listener of this user's that shares it too.
std::expected<asio::ip::tcp::acceptor, BindFailure> try_bind(asio::io_context& io, const SocketAddress& address,
                                                             bool shared = false) {
  const std::string where = address.to_string();
  const auto failed = [&](std::string message, int errnum) {
    return std::unexpected(BindFailure{Error(std::move(message) + where, os_error(errnum)), errnum});
  };
  const int family = address.ip.is_v4() ? AF_INET : AF_INET6;
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return failed("failed to create listener socket for ", errno);
  // These options have to be set before bind, which is where they take effect. SO_REUSEADDR lets a
  // restarted server bind while connections of the old one linger in TIME_WAIT.
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return failed("failed to configure listener socket for ", errno);
  if (shared && ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return failed("failed to configure listener socket for ", errno);
  if (family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
    return failed("failed to isolate IPv6 listener ", errno);
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(address, storage);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return failed("failed to bind ", errno);
  if (::listen(fd.get(), 1024) != 0) return failed("failed to listen on ", errno);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return failed("failed to make listener nonblocking for ", errno);
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd.get(), ec);
  // The number is 0 here, so bind_port cannot mistake this failure for a port in use.
  if (ec)
    return std::unexpected(BindFailure{
        Error("failed to register listener with the async runtime for " + where, Error(ec.message())), 0});
  // Only now does the acceptor own the descriptor; on each earlier return Fd closes it.
  fd.release();
  return acceptor;
}

// Bounds the search when the system picks the port, since its pick is known to be free only on the
// first address.
constexpr int kPortPicks = 16;

bool covers(const std::vector<IpAddress>& hosts, const IpAddress& loopback) {
  return std::ranges::any_of(hosts, [&](const IpAddress& host) {
    return host.is_v4() == loopback.is_v4() && (host == loopback || host.is_unspecified());
  });
}

// Addresses no machine has (documentation and discard-only ranges), for the bind that resets a port's
// readiness to share.
const IpAddress kNowhereV4 = IpAddress::v4({192, 0, 2, 1});
const IpAddress kNowhereV6 = IpAddress::v6({0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// A socket bound to `address` without SO_REUSEPORT and without listening (an address the machine need
// not have); closed at once.
Result<void> bind_once(const SocketAddress& address) {
  const int family = address.ip.is_v4() ? AF_INET : AF_INET6;
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("failed to create a socket for " + address.to_string(), os_error(errno));
  const int one = 1;
  // FREEBIND allows the bind to an address that no interface has; without it bind would fail with
  // EADDRNOTAVAIL.
  const bool set = family == AF_INET ? ::setsockopt(fd.get(), IPPROTO_IP, IP_FREEBIND, &one, sizeof one) == 0
                                     : ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
                                           ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_FREEBIND, &one, sizeof one) == 0;
  if (!set) return fail("failed to configure a socket for " + address.to_string(), os_error(errno));
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(address, storage);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
    return fail("failed to bind " + address.to_string(), os_error(errno));
  return {};
}

}  // namespace

// Stops at the first failure; descriptors before it keep the new setting.
Result<void> share_port(const std::vector<int>& fds, bool shared) {
  const int value = shared ? 1 : 0;
  for (const int fd : fds)
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &value, sizeof value) != 0)
      return fail("failed to change whether a listener shares its port", os_error(errno));
  return {};
}

// Ends the sharing in two steps: the listeners lose the option, then one bind without it, on an
// address nobody uses, resets the port itself. `held` lists the addresses already bound on the
// port. One successful bind in either family is enough.
Result<void> keep_port_alone(const std::vector<int>& fds, std::uint16_t port, const std::vector<IpAddress>& held) {
  if (auto cleared = share_port(fds, false); !cleared) return cleared;
  std::optional<Error> last;
  for (const auto& nowhere : {kNowhereV4, kNowhereV6}) {
    if (std::ranges::any_of(held, [&](const IpAddress& ip) {
          return ip.is_v4() == nowhere.is_v4() && (ip == nowhere || ip.is_unspecified());
        }))
      continue;
    auto bound = bind_once(SocketAddress{nowhere, port});
    if (bound) return {};
    last = std::move(bound.error());
  }
  if (last) return fail("failed to keep the port to the server alone", std::move(*last));
  return fail("failed to keep the port to the server alone: it is bound on every address of both families");
}

Result<asio::ip::tcp::acceptor> bind_listener(asio::io_context& io, const SocketAddress& address) {
  auto bound = try_bind(io, address);
  if (!bound) return fail(std::move(bound.error().error));
  return std::move(*bound);
}

std::optional<IpAddress> loopback_partner(const std::vector<IpAddress>& hosts) {
  const IpAddress v4 = IpAddress::v4({127, 0, 0, 1});
  const IpAddress v6 = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const bool has_v4 = covers(hosts, v4);
  const bool has_v6 = covers(hosts, v6);
  if (has_v4 == has_v6) return std::nullopt;
  return has_v4 ? v6 : v4;
}

// Binds every host, and the partner if there is one, on the same port; port 0 lets the system
// pick. A host that cannot be bound fails the call, while a partner may be missing for reasons
// other than a port in use, and the reason is then kept in partner_missing.
Result<PortListeners> bind_port(asio::io_context& io, const std::vector<IpAddress>& hosts,
                                const std::optional<IpAddress>& partner, std::uint16_t port,
                                const std::function<bool(std::uint16_t)>& usable) {
  const bool picked = port == 0;
  // A given port is the server's own: a server started again shares it before the old one lets go.
  const bool shared = !picked;
  // Rejected picks stay bound until the function returns, so the system cannot offer the same port
  // again.
  std::vector<PortListeners> passed_over;
  for (int pick = 0; pick < (picked ? kPortPicks : 1); ++pick) {
    PortListeners out{port, {}, std::nullopt};
    bool taken = false;
    for (const auto& host : hosts) {
      auto listener = try_bind(io, SocketAddress{host, out.port}, shared);
      // Only a port the system picked is tried again; the first address's pick is a free port.
      if (!listener && (!picked || out.port == 0 || listener.error().errnum != EADDRINUSE))
        return fail(std::move(listener.error().error));
      if (!listener) {
        taken = true;
        break;
      }
      // The first bind turns port 0 into a real number, which the remaining hosts must then match.
      // If the first gets 40001 and the second finds 40001 in use, the whole pick is dropped and a
      // new one begins.
      if (out.port == 0) out.port = listener->local_endpoint().port();
      out.acceptors.push_back(std::move(*listener));
    }
    if (!taken && partner) {
      auto listener = try_bind(io, SocketAddress{*partner, out.port}, shared);
      if (listener) out.acceptors.push_back(std::move(*listener));
      else if (picked && listener.error().errnum == EADDRINUSE) taken = true;
      else if (listener.error().errnum == EADDRINUSE)
        return fail("another program holds " + SocketAddress{*partner, out.port}.to_string() +
                        ", which localhost also names: a browser sent to localhost would meet it and give it the "
                        "connection token's cookie. Stop that program, or start the server on another port",
                    listener.error().error);
      else out.partner_missing = std::move(listener.error().error);
    }
    // An empty `usable` accepts any port. A given port that it refuses leaves the loop after its
    // single try.
    if (!taken && (!usable || usable(out.port))) return out;
    passed_over.push_back(std::move(out));
  }
  return fail("found no port free on every address in " + std::to_string(kPortPicks) + " tries");
}

ShutdownSignal::ShutdownSignal(asio::io_context& io) : signals_(io) {
  boost::system::error_code ec;
  signals_.add(SIGINT, ec);
  if (ec) {
    log::warn(kServerLog, "failed to install Ctrl-C handler", {{"error", ec.message()}});
    failed_ = true;
  }
  signals_.add(SIGTERM, ec);
  if (ec) {
    log::warn(kServerLog, "failed to install SIGTERM handler", {{"error", ec.message()}});
    failed_ = true;
  }
}

asio::awaitable<void> ShutdownSignal::wait() {
  // Without both handlers the wait ends at once.
  if (failed_) co_return;
  boost::system::error_code ec;
  co_await signals_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The set stays registered and is armed again, so a second Ctrl-C does not fall back to the
  // default action and kill the process during shutdown.
  absorb();
}

// Later signals are taken and dropped until the process ends.
void ShutdownSignal::absorb() {
  // A cancelled wait arrives with an error and does not touch `this`, so the set may be destroyed
  // while one is pending.
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) absorb();
  });
}

// `count` is the room for outcomes. Each spawned task pushes one, so it has to be at least the
// number of spawns.
ServerTasks::ServerTasks(std::size_t count)
    : finished_(std::make_shared<async::BoundedQueue<Outcome>>(count)) {}

// Each serve() watches the abort event until it is set, after serving too: set, it lets them go.
ServerTasks::~ServerTasks() { abort_->set(); }

void ServerTasks::spawn(asio::any_io_executor executor, asio::ip::tcp::acceptor acceptor, http::Handler handler,
                        std::shared_ptr<async::Event> stop, http::ServerOptions options) {
  ++spawned_;
  auto listener = std::make_shared<asio::ip::tcp::acceptor>(std::move(acceptor));
  options.connection_threads = 0;  // one per processor, each with its own event loop
  // The task holds its own references to the listener, the stop and abort events and the queue, so
  // it can outlive this object.
  asio::co_spawn(
      executor,
      [listener, handler = std::move(handler), options = std::move(options), stop,
       abort = abort_]() mutable -> asio::awaitable<Result<void>> {
        auto served = co_await http::serve(*listener, std::move(handler), *stop, options, abort);
        co_return served;
      },
      [finished = finished_](std::exception_ptr error, Result<void> result) {
        Outcome outcome{false, std::move(result)};
        // An exception that escaped the task is marked as panicked, so join can log it apart from
        // an error that serve returned.
        if (error) {
          std::string what = "unknown failure";
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          outcome = Outcome{true, fail(what)};
        }
        finished->try_push(outcome);  // refused only once join has given up on the tasks
      });
}

// Waits for one outcome per spawned task, in the order they finish. True means that all ended in
// time, even if some failed, since failures are only logged; with nothing spawned it is true at
// once.
asio::awaitable<bool> ServerTasks::join(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  // At the deadline the queue closes: the wait below ends with what has finished by then.
  asio::steady_timer timer(executor, deadline);
  timer.async_wait([finished = finished_](const boost::system::error_code& ec) {
    if (!ec) finished->close();
  });
  for (std::size_t collected = 0; collected < spawned_; ++collected) {
    auto outcome = co_await finished_->pop();
    // An empty pop means the timer closed the queue, so the tasks still running are told to abort.
    if (!outcome) {
      abort_->set();
      co_return false;
    }
    if (outcome->panicked) {
      log::warn(kServerLog, "HTTP server task failed during shutdown", {{"error", outcome->result.error().message()}});
    } else if (!outcome->result) {
      log::warn(kServerLog, "HTTP server failed during shutdown", {{"error", outcome->result.error().message()}});
    }
  }
  timer.cancel();
  co_return true;
}

}  // namespace zov::server
