#pragma once
// Every live run-target route's previews on a port of their own, so that each route has an origin
// of its own: what one development server's page keeps in the browser (storage, service workers,
// caches) is no other's, and no page of one can script another's. A port's listeners (one per bind
// address, and one on localhost's other loopback address) are bound when a page first asks for a
// route's origin and held until the server stops: the browser sends a host's cookies (the token's
// among them) to every port of it, and a page of an ended route may still be open, so no other
// process may take the port. Once its route has ended the port answers the ended note, until a later
// route is lent it; no port serves two live routes at once.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/listeners.hpp"
#include "framework_services/run_targets/run_target_registry.hpp"
#include "zov/async/asio.hpp"
#include "zov/async/event.hpp"
#include "zov/core/error.hpp"
#include "zov/core/ip.hpp"
#include "zov/http/handler.hpp"
#include "zov/http/server.hpp"

namespace zov::server {

class PreviewListeners : public std::enable_shared_from_this<PreviewListeners> {
 public:
  // What a port's listeners answer: the previews of the ticket of the route it is lent to, or, with
  // no ticket (lent to none), the ended note.
  using HandlerFor = std::function<http::Handler(const std::optional<std::string>& ticket, std::uint16_t port)>;

  // A route's port, and the address a browser is sent to in place of "localhost" ("127.0.0.1" or
  // "[::1]") when the port could not be held on `partner` (this machine has no such address).
  struct Port {
    std::uint16_t number = 0;
    std::optional<std::string> in_place_of_localhost;
  };

  // `hosts`: the addresses every route's listeners bind; `partner`: the loopback address they also
  // bind where it can be had (loopback_partner); `options`: what they serve with.
  PreviewListeners(asio::io_context& io, std::vector<IpAddress> hosts, std::optional<IpAddress> partner,
                   HandlerFor handler_for, http::ServerOptions options);

  // The port lent to the ticket's route, lent now when it has none yet: the held one free the longest,
  // else one newly bound, free on every address. Fails when no port can be bound, or once the server
  // is stopping.
  Result<Port> port_for(const std::string& ticket);
  // Takes back the port of every route whose ticket `live` does not hold.
  void keep_only(const std::set<std::string>& live);
  // Takes back the ticket's port, if it has one.
  void release(const std::string& ticket);
  // Follows the registry's changes, taking back each ended route's port, until its subscriptions
  // close (the server's stop).
  asio::awaitable<void> follow(std::shared_ptr<run_targets::RunTargetRegistry> registry);
  // Closes every listener (the server's stop); their open requests may run until `deadline`.
  void stop(std::chrono::steady_clock::time_point deadline);
  // Returns once every closed listener's connections have ended.
  asio::awaitable<void> stopped();

 private:
  // What a held port's listeners answer as each request comes.
  class Lending {
   public:
    explicit Lending(http::Handler handler) : handler_(std::move(handler)) {}
    void lend(http::Handler handler);
    http::Handler current();

   private:
    std::mutex mu_;
    http::Handler handler_;
  };

  struct HeldPort {
    Port port;
    std::shared_ptr<Lending> lending;
    http::Handler ended;  // what it answers lent to no route
  };

  // Takes the lock as held.
  void release_locked(std::map<std::string, HeldPort>::iterator lent);

  asio::io_context& io_;
  std::vector<IpAddress> hosts_;
  std::optional<IpAddress> partner_;
  HandlerFor handler_for_;
  http::ServerOptions options_;
  std::mutex mu_;
  std::map<std::string, HeldPort> lent_;  // by ticket
  std::deque<HeldPort> free_;             // free the longest first
  std::vector<std::shared_ptr<ServerTasks>> tasks_;
  std::shared_ptr<async::Event> stop_ = std::make_shared<async::Event>();
  bool stopping_ = false;
  std::shared_ptr<async::Event> all_joined_ = std::make_shared<async::Event>();
};

}  // namespace zov::server
