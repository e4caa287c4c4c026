#include "zov/http/server.hpp"

#include <optional>
#include <tuple>
#include <vector>

#include "connection.hpp"
#include "connection_threads.hpp"
#include "server_state.hpp"
#include "zov/core/log.hpp"

namespace zov::http {
using tcp = asio::ip::tcp;

namespace {

// Failures that concern one would-be connection only; the listener itself is fine.
bool connection_level(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused;
}

// Runs on the accept strand; `accepting` turns false there when serve() stops it.
asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> state, tcp::acceptor& acceptor,
                                  ConnectionThreads* threads, asio::steady_timer& backoff, const bool& accepting,
                                  async::Event& done) {
  // What every accepted socket would otherwise be asked (getsockname, setsockopt): a listener on one
  // address gives its connections that address, and Linux passes TCP_NODELAY on to them.
  Accepted accepted;
  {
    boost::system::error_code ec;
    const auto local = acceptor.local_endpoint(ec);
    if (!ec && !local.address().is_unspecified()) accepted.local = local;
    acceptor.set_option(tcp::no_delay(true), ec);
    accepted.no_delay = !ec;
  }
  try {
    while (accepting) {
      boost::system::error_code ec;
      // Each connection runs on one thread of its own (a connection thread) or on a strand of its
      // own: its socket, its timers and its stop request are never touched at once.
      ConnectionThreads::Seat seat;
      asio::any_io_executor executor;
      if (threads) {
        std::tie(executor, seat) = threads->place();
      } else {
        executor = asio::make_strand(acceptor.get_executor());
      }
      // The peer's address comes with the accept (no getpeername).
      tcp::socket socket =
          co_await acceptor.async_accept(executor, accepted.peer, asio::redirect_error(asio::use_awaitable, ec));
      if (!accepting) break;
      if (!ec) {
        Connection::start(state, std::move(socket), accepted, std::move(seat));
      } else if (!connection_level(ec)) {
        log::error(kLogTarget, "accept error: " + ec.message());
        backoff.expires_after(std::chrono::seconds(1));
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  } catch (const std::exception& e) {
    log::error(kLogTarget, "accept loop failed", {{"error", e.what()}});
  }
  done.set();
}

}  // namespace

std::uint64_t ServerState::track(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  connections_.emplace(id, connection);
  return id;
}

void ServerState::untrack(std::uint64_t id) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
    last = stopping_ && connections_.empty();
  }
  if (last) all_closed.set();
}

std::vector<std::shared_ptr<Connection>> ServerState::begin_stopping(bool& none_tracked) {
  std::vector<std::shared_ptr<Connection>> live;
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& [id, weak] : connections_)
    if (auto connection = weak.lock()) live.push_back(std::move(connection));
  none_tracked = connections_.empty();
  return live;
}

void ServerState::stop() {
  bool none = false;
  for (auto& connection : begin_stopping(none)) connection->request_stop();
  if (none) all_closed.set();
}

void ServerState::abort_open() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, weak] : connections_)
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
  }
  for (auto& connection : live) connection->abort();
}

void ServerState::abort() {
  bool none = false;
  for (auto& connection : begin_stopping(none)) connection->abort();
  all_closed.set();
}

ConnectionSet::ConnectionSet(Handler handler, ServerOptions options)
    : state_(std::make_shared<ServerState>(std::move(handler), options)) {}

asio::awaitable<Result<void>> ConnectionSet::serve(tcp::socket socket) {
  auto ended = Connection::serve(state_, std::move(socket));
  auto failure = co_await std::move(ended);
  if (failure) co_return fail(std::move(*failure));
  co_return Result<void>{};
}

void ConnectionSet::abort() { state_->abort_open(); }

asio::awaitable<Result<void>> serve(tcp::acceptor& acceptor, Handler handler, async::Event& stop,
                                    ServerOptions options, std::shared_ptr<async::Event> abort) {
  if (!acceptor.is_open()) co_return fail("cannot serve: the acceptor is not open");
  auto state = std::make_shared<ServerState>(std::move(handler), options);
  ConnectionThreads* threads = nullptr;
  if (options.connection_threads) {
    auto& owner = asio::query(acceptor.get_executor(), asio::execution::context);
    threads = &asio::use_service<ConnectionThreads>(owner);
    threads->acquire(*options.connection_threads);
  }
  // The acceptor and its backoff timer are touched only on this strand. With connection threads the
  // listening socket moves to one of their loops while it is served: a new connection then wakes that
  // thread alone, not a thread of the caller's pool that hands it on through a strand; it comes back
  // to `acceptor` when serving ends.
  asio::any_io_executor accept_strand = asio::make_strand(acceptor.get_executor());
  std::optional<tcp::acceptor> moved;
  std::optional<tcp> protocol;
  if (threads) {
    boost::system::error_code ec;
    const auto local = acceptor.local_endpoint(ec);
    asio::any_io_executor loop = threads->next();
    tcp::acceptor on_loop(loop);
    const auto native = ec ? tcp::acceptor::native_handle_type(-1) : acceptor.release(ec);
    if (!ec) {
      on_loop.assign(local.protocol(), native, ec);
      if (ec) {
        acceptor.assign(local.protocol(), native, ec);
      } else {
        moved.emplace(std::move(on_loop));
        protocol = local.protocol();
        accept_strand = loop;
      }
    }
  }
  tcp::acceptor& listening = moved ? *moved : acceptor;
  asio::steady_timer backoff(accept_strand);
  bool accepting = true;
  async::Event accept_done;
  asio::co_spawn(accept_strand, accept_loop(state, listening, threads, backoff, accepting, accept_done),
                 asio::detached);

  co_await stop.wait();
  co_await asio::co_spawn(
      accept_strand,
      [&]() -> asio::awaitable<void> {
        accepting = false;
        boost::system::error_code ignored;
        listening.cancel(ignored);
        backoff.cancel();
        co_return;
      },
      asio::use_awaitable);
  co_await accept_done.wait();
  if (moved) {
    boost::system::error_code ec;
    auto native = moved->release(ec);
    if (!ec) acceptor.assign(*protocol, native, ec);
  }
  state->stop();
  if (abort != nullptr) {
    // The watch may first run after this call has returned: it holds the event, which its caller
    // may have let go by then.
    auto abort_when_set = [](std::shared_ptr<ServerState> state, std::shared_ptr<async::Event> abort) -> asio::awaitable<void> {
      co_await abort->wait();
      state->abort();
    };
    asio::co_spawn(asio::make_strand(acceptor.get_executor()), abort_when_set(state, std::move(abort)), asio::detached);
  }
  co_await state->all_closed.wait();
  if (threads) threads->release();
  co_return Result<void>{};
}

}  // namespace zov::http
