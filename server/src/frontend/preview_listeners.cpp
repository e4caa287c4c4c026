#include "frontend/preview_listeners.hpp"

#include <variant>

#include "core/log_targets.hpp"
#include "zov/core/log.hpp"

namespace zov::server {
namespace {

// How long a closed route's open requests may still run.
constexpr auto kCloseGrace = std::chrono::seconds(10);
// Ports the system hands again (or that another address of the host has taken) are passed over;
// this many tries find one of its own.
constexpr int kBindTries = 16;

std::set<std::string> tickets_of(const run_targets::RunTargetRouteProjection& projection) {
  std::set<std::string> tickets;
  for (const auto& group : projection.groups) {
    tickets.insert(group.primary.ticket);
    for (const auto& extra : group.additional) tickets.insert(extra.route.ticket);
  }
  return tickets;
}

}  // namespace

PreviewListeners::PreviewListeners(asio::io_context& io, std::vector<IpAddress> hosts, HandlerFor handler_for,
                                   http::ServerOptions options)
    : io_(io), hosts_(std::move(hosts)), handler_for_(std::move(handler_for)), options_(std::move(options)) {}

Result<std::pair<std::uint16_t, std::vector<asio::ip::tcp::acceptor>>> PreviewListeners::bind_fresh_port() {
  // Listeners on a port already used stay bound until a fresh one is found, so the system does not
  // hand it again at the next try.
  std::vector<std::vector<asio::ip::tcp::acceptor>> passed_over;
  for (int attempt = 0; attempt < kBindTries; ++attempt) {
    std::uint16_t port = 0;
    std::vector<asio::ip::tcp::acceptor> listeners;
    for (const auto& host : hosts_) {
      auto listener = bind_listener(io_, SocketAddress{host, port});
      if (!listener && port == 0) return fail("failed to bind a preview listener", listener.error());
      if (!listener) break;  // the port is taken on another address
      if (port == 0) port = listener->local_endpoint().port();
      listeners.push_back(std::move(*listener));
    }
    if (listeners.size() == hosts_.size() && !used_ports_.contains(port)) return std::pair{port, std::move(listeners)};
    passed_over.push_back(std::move(listeners));
  }
  return fail("found no port of its own for a preview in " + std::to_string(kBindTries) + " tries");
}

Result<std::uint16_t> PreviewListeners::port_for(const std::string& ticket) {
  std::lock_guard lock(mu_);
  if (auto found = routes_.find(ticket); found != routes_.end()) return found->second.port;
  if (stopping_) return fail("the server is stopping");
  auto bound = bind_fresh_port();
  if (!bound) return fail(bound.error());
  auto& [port, listeners] = *bound;
  Route route{port, std::make_shared<async::Event>(), std::make_shared<ServerTasks>(listeners.size())};
  const http::Handler handler = handler_for_(ticket, port);
  for (auto& listener : listeners) route.tasks->spawn(io_.get_executor(), std::move(listener), handler, route.stop, options_);
  used_ports_.insert(port);
  routes_.emplace(ticket, std::move(route));
  log::debug(kServerLog, "opened a preview's listeners", {{"port", port}});
  return port;
}

void PreviewListeners::close_locked(Route& route, std::chrono::steady_clock::time_point deadline) {
  route.stop->set();
  ++joining_;
  log::debug(kServerLog, "closing a preview's listeners", {{"port", route.port}});
  asio::co_spawn(
      io_,
      [tasks = route.tasks, deadline, self = shared_from_this()]() -> asio::awaitable<void> {
        co_await tasks->join(deadline);
        self->joined();
      },
      asio::detached);
}

void PreviewListeners::joined() {
  std::lock_guard lock(mu_);
  if (--joining_ == 0 && stopping_) all_joined_->set();
}

void PreviewListeners::keep_only(const std::set<std::string>& live) {
  std::lock_guard lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (live.contains(it->first)) {
      ++it;
      continue;
    }
    close_locked(it->second, deadline);
    it = routes_.erase(it);
  }
}

void PreviewListeners::close(const std::string& ticket) {
  std::lock_guard lock(mu_);
  auto found = routes_.find(ticket);
  if (found == routes_.end()) return;
  close_locked(found->second, std::chrono::steady_clock::now() + kCloseGrace);
  routes_.erase(found);
}

asio::awaitable<void> PreviewListeners::follow(std::shared_ptr<run_targets::RunTargetRegistry> registry) {
  auto [receiver, current] = registry->subscribe();
  keep_only(tickets_of(current));
  for (;;) {
    auto received = co_await receiver.recv();
    if (std::holds_alternative<async::Closed>(received)) co_return;
    if (auto* projection = std::get_if<run_targets::RunTargetRouteProjection>(&received))
      keep_only(tickets_of(*projection));
    else
      keep_only(tickets_of(registry->list()));  // fell behind: the routes as they are now
  }
}

void PreviewListeners::stop(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (auto& [ticket, route] : routes_) close_locked(route, deadline);
  routes_.clear();
  if (joining_ == 0) all_joined_->set();
}

asio::awaitable<void> PreviewListeners::stopped() { co_await all_joined_->wait(); }

}  // namespace zov::server
