/*
 * Gives each ticket a port of its own and controls what that port answers over its life.
 * `port_for` binds and serves it; when the ticket is no longer live, the port moves from `lent_`
 * to `ended_`, where it goes on listening with its other handler until too many such ports are
 * held. `follow` drives this from the registry's updates, and `stop` shuts down both groups. `mu_`
 * guards these collections, while requests go through each port's `Lending`, which has a lock of
 * its own.
 */
#include "frontend/preview_listeners.hpp"

#include <algorithm>
#include <iterator>
#include <variant>

#include "core/log_targets.hpp"
#include "zov/core/log.hpp"

namespace zov::server {
namespace {

// A held port's listeners: what the port answers as each request comes (a copy, which the request's
// answer outlives should the route end meanwhile).
asio::awaitable<http::Response> answer_with(http::Handler handler, http::Request request) {
  co_return co_await handler(std::move(request));
}

// The additional routes count as well: a ticket left out of this set would have its port released
// by `keep_only`.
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
      options_(std::move(options)) {
  // Like every other answer of a preview's port: no document there runs as the origin's.
  if (auto page = std::move(options_.too_many_cookies)) {
    // The wrapper owns the original function, whose place it takes in the options; a call that
    // yields no answer passes through unchanged.
    options_.too_many_cookies = [page = std::move(page)](const http::ConnectionInfo& connection) {
      auto answer = page(connection);
      if (answer) answer->headers.set("content-security-policy", "sandbox");
      return answer;
    };
  }
}

// The ask time starts at the opening, so a port that has had no request yet is not ranked as the
// one idle longest.
PreviewListeners::Lending::Lending(http::Handler handler)
    : handler_(std::move(handler)), asked_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

void PreviewListeners::Lending::lend(http::Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

// Hands out a copy, so a request already running keeps its handler while `lend` installs another
// for those that follow. The time is atomic because `asked` reads it without this lock.
http::Handler PreviewListeners::Lending::current() {
  asked_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  return handler_;
}

std::chrono::steady_clock::time_point PreviewListeners::Lending::asked() const {
  const std::chrono::steady_clock::duration since(asked_.load(std::memory_order_relaxed));
  return std::chrono::steady_clock::time_point(since);
}

// Asking again for a ticket returns the port it already has, even while stopping. The lock is held
// throughout, so two callers with one ticket cannot bind two ports.
Result<PreviewListeners::Port> PreviewListeners::port_for(const std::string& ticket) {
  std::lock_guard lock(mu_);
  if (auto found = lent_.find(ticket); found != lent_.end()) return found->second.port;
  if (stopping_) return fail("the server is stopping");
  // A page of an earlier route may still be open on its port: a later route there would share its origin.
  auto bound = bind_port(io_, hosts_, partner_, 0, [this](std::uint16_t number) { return !handed_.test(number); });
  if (!bound) return fail("failed to bind a preview's listeners", bound.error());
  Port port{bound->port, std::nullopt};
  if (partner_ && bound->partner_missing) {
    port.in_place_of_localhost = partner_->is_v6() ? "127.0.0.1" : "[::1]";
    log::info(kServerLog, "a preview's port could not be held on localhost's other address: the preview is given at "
                          "its IP address", {{"port", port.number}, {"error", bound->partner_missing->chain_text()}});
  }
  // Neither releasing nor closing a port clears its bit, which is what keeps the number from being
  // lent a second time.
  handed_.set(port.number);
  // Both handlers are made now, the ticket's and the one for after its end, so that a release only
  // has to swap them.
  HeldPort held{port, std::make_shared<Lending>(handler_for_(ticket, port.number)),
                handler_for_(std::nullopt, port.number), std::make_shared<async::Event>(),
                std::make_shared<ServerTasks>(bound->acceptors.size())};
  // Captures the `Lending`, not a handler, so each request looks up the current one and a swap
  // takes effect without touching the listeners.
  const http::Handler serving = [lending = held.lending](http::Request request) {
    return answer_with(lending->current(), std::move(request));
  };
  for (auto& listener : bound->acceptors)
    held.tasks->spawn(io_.get_executor(), std::move(listener), serving, held.stop, options_);
  lent_.emplace(ticket, std::move(held));
  log::debug(kServerLog, "opened a preview's listeners", {{"port", port.number}});
  return port;
}

// The caller holds `mu_`, and `lent` is invalid afterwards. Each call adds one ended port and
// closes at most one, which holds `ended_` to `kHeldEnded`.
void PreviewListeners::release_locked(std::map<std::string, HeldPort>::iterator lent) {
  HeldPort held = std::move(lent->second);
  lent_.erase(lent);
  held.lending->lend(held.ended);
  log::debug(kServerLog, "a preview's port answers that its run ended", {{"port", held.port.number}});
  ended_.push_back(std::move(held));
  if (ended_.size() > kHeldEnded) close_least_asked_locked();
}

// The port a page of its ended route is the least likely still to use goes: its number may be
// anyone's from now on, but no later route of this run is given it.
void PreviewListeners::close_least_asked_locked() {
  // Needs a non-empty `ended_`, which the push just before the call ensures. The last request
  // decides, not the order of ending: of ports last asked at 10, 40 and 25 s, the first goes.
  auto least = std::min_element(ended_.begin(), ended_.end(), [](const HeldPort& a, const HeldPort& b) {
    return a.lending->asked() < b.lending->asked();
  });
  least->stop->set();  // its tasks go with it, their connections closed at once
  log::debug(kServerLog, "closed the listeners of a preview that ended", {{"port", least->port.number}});
  ended_.erase(least);
}

void PreviewListeners::keep_only(const std::set<std::string>& live) {
  std::lock_guard lock(mu_);
  for (auto it = lent_.begin(); it != lent_.end();) {
    // Taken before the release, which erases `it`. With `a`, `b` and `c` lent and `b` and `d`
    // live, `a` and `c` are released; `d` gets no port here, as only `port_for` opens one.
    auto next = std::next(it);
    if (!live.contains(it->first)) release_locked(it);
    it = next;
  }
}

void PreviewListeners::release(const std::string& ticket) {
  std::lock_guard lock(mu_);
  if (auto found = lent_.find(ticket); found != lent_.end()) release_locked(found);
}

asio::awaitable<void> PreviewListeners::follow(std::shared_ptr<run_targets::RunTargetRegistry> registry) {
  auto [receiver, current] = registry->subscribe();
  // The routes at the time of subscribing are applied first, so tickets that have already ended do
  // not wait for the next update.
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
  // Set under the lock `port_for` takes, so no new port can appear after the tasks are gathered
  // below.
  stopping_ = true;
  std::vector<std::shared_ptr<ServerTasks>> tasks;
  const auto stop_one = [&tasks](const HeldPort& held) {
    held.stop->set();
    tasks.push_back(held.tasks);
  };
  for (const auto& held : ended_) stop_one(held);
  for (const auto& [ticket, held] : lent_) stop_one(held);
  // Every port has been told to stop before the first join, and the joins share one absolute
  // deadline, so waiting in turn does not multiply the time allowed. The coroutine owns all it
  // uses, and with no ports at all it still sets the event.
  asio::co_spawn(
      io_,
      [tasks = std::move(tasks), deadline, joined = all_joined_]() -> asio::awaitable<void> {
        for (const auto& each : tasks) co_await each->join(deadline);
        joined->set();
      },
      asio::detached);
}

// Call `stop` first: the event is set at the end of the coroutine it starts, and without that this
// wait does not finish.
asio::awaitable<void> PreviewListeners::stopped() { co_await all_joined_->wait(); }

}  // namespace zov::server
