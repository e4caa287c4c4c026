#include "frontend/preview_listeners.hpp"

#include <variant>

#include "core/log_targets.hpp"
#include "zov/core/log.hpp"

namespace zov::server {
namespace {

// How long a closed route's open requests may still run.
constexpr auto kCloseGrace = std::chrono::seconds(10);

std::set<std::string> tickets_of(const run_targets::RunTargetRouteProjection& projection) {
  std::set<std::string> tickets;
  for (const auto& group : projection.groups) {
    tickets.insert(group.primary.ticket);
    for (const auto& extra : group.additional) tickets.insert(extra.route.ticket);
  }
  return tickets;
}

}  // namespace

PreviewListeners::PreviewListeners(asio::io_context& io, std::vector<IpAddress> hosts, std::optional<IpAddress> partner,
                                   HandlerFor handler_for, http::ServerOptions options)
    : io_(io),
      hosts_(std::move(hosts)),
      partner_(std::move(partner)),
      handler_for_(std::move(handler_for)),
      options_(std::move(options)) {}

Result<PreviewListeners::Port> PreviewListeners::port_for(const std::string& ticket) {
  std::lock_guard lock(mu_);
  if (auto found = routes_.find(ticket); found != routes_.end()) return found->second.port;
  if (stopping_) return fail("the server is stopping");
  // The system may hand a port again that served an earlier route of this run.
  auto bound = bind_port(io_, hosts_, partner_, 0, [&](std::uint16_t port) { return !used_ports_.contains(port); });
  if (!bound) return fail("failed to bind a preview's listeners", bound.error());
  Port port{bound->port, std::nullopt};
  if (partner_ && bound->partner_missing) {
    port.in_place_of_localhost = partner_->is_v6() ? "127.0.0.1" : "[::1]";
    log::info(kServerLog, "a preview's port could not be held on localhost's other address: the preview is given at "
                          "its IP address", {{"port", port.number}, {"error", bound->partner_missing->chain_text()}});
  }
  Route route{port, std::make_shared<async::Event>(), std::make_shared<ServerTasks>(bound->acceptors.size())};
  const http::Handler handler = handler_for_(ticket, port.number);
  for (auto& listener : bound->acceptors)
    route.tasks->spawn(io_.get_executor(), std::move(listener), handler, route.stop, options_);
  used_ports_.insert(port.number);
  routes_.emplace(ticket, std::move(route));
  log::debug(kServerLog, "opened a preview's listeners", {{"port", port.number}});
  return port;
}

void PreviewListeners::close_locked(Route& route, std::chrono::steady_clock::time_point deadline) {
  route.stop->set();
  ++joining_;
  log::debug(kServerLog, "closing a preview's listeners", {{"port", route.port.number}});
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
