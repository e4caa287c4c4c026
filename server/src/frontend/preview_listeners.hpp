#pragma once
// Every live run-target route's previews on a port of their own, so that each route has an origin
// of its own: what one development server's page keeps in the browser (storage, service workers,
// caches) is no other's, and no page of one can script another's. A port's listeners (one per bind
// address, and one on localhost's other loopback address) are bound when a page first asks for a
// route's origin and held after the route has ended: the browser sends a host's cookies (the token's
// among them) to every port of it, and a page of an ended route may still be open, so no other
// process may take the port. An ended route's port answers the ended note and goes to no later route
// of this run (a page of the earlier one still open would share the later one's origin); of the ended
// ones, those asked most recently are held, up to a bound, until the server stops.

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // What a port's listeners answer: the previews of its route's ticket, or, with no ticket (once
  // its route has ended), the ended note.
  using HandlerFor = std::function<http::Handler(const std::optional<std::string>& ticket, std::uint16_t port)>;

  // A route's port, and the address a browser is sent to in place of "localhost" ("127.0.0.1" or
  // "[::1]") when the port could not be held on `partner` (this machine has no such address).
  struct Port {
    std::uint16_t number = 0;
    std::optional<std::string> in_place_of_localhost;
  };

  // `hosts`: the addresses every route's listeners bind; `partner`: the loopback address they also
  // bind where it can be had (loopback_partner); `options`: what they serve with (the page for too
  // many cookies there sandboxed).
  PreviewListeners(asio::io_context& io, std::vector<IpAddress> hosts, std::optional<IpAddress> partner,
                   HandlerFor handler_for, http::ServerOptions options);

  // How many ports of ended routes are held: past it, the one asked longest ago is closed.
  static constexpr std::size_t kHeldEnded = 256;

  // The ticket's route's port, bound now when it has none yet: one free on every address that no
  // route of this run had. Fails when no such port can be bound, or once the server is stopping.
  Result<Port> port_for(const std::string& ticket);
  // Ends the port of every route whose ticket `live` does not hold.
  void keep_only(const std::set<std::string>& live);
  // Ends the ticket's port, if it has one.
  void release(const std::string& ticket);
  // Follows the registry's changes, ending each ended route's port, until its subscriptions
  // close (the server's stop).
  asio::awaitable<void> follow(std::shared_ptr<run_targets::RunTargetRegistry> registry);
  // Closes every listener (the server's stop); their open requests may run until `deadline`.
  void stop(std::chrono::steady_clock::time_point deadline);
  // Returns once every closed listener's connections have ended.
  asio::awaitable<void> stopped();

 private:
  // What a held port's listeners answer as each request comes, and when one last came.
  class Lending {
   public:
    explicit Lending(http::Handler handler);
    void lend(http::Handler handler);
    // Also notes the time.
    http::Handler current();
    std::chrono::steady_clock::time_point asked() const;

   private:
    std::mutex mu_;
    http::Handler handler_;
    std::atomic<std::chrono::steady_clock::rep> asked_;
  };

  struct HeldPort {
    Port port;
    std::shared_ptr<Lending> lending;
    http::Handler ended;  // what it answers once its route has ended
    std::shared_ptr<async::Event> stop;
    std::shared_ptr<ServerTasks> tasks;
  };

  // Take the lock as held.
  void release_locked(std::map<std::string, HeldPort>::iterator lent);
  void close_least_asked_locked();

  asio::io_context& io_;
  std::vector<IpAddress> hosts_;
  std::optional<IpAddress> partner_;
  HandlerFor handler_for_;
  http::ServerOptions options_;
  std::mutex mu_;
  std::map<std::string, HeldPort> lent_;  // by ticket
  std::vector<HeldPort> ended_;           // at most kHeldEnded
  std::bitset<65536> handed_;             // every port a route of this run had
  bool stopping_ = false;
  std::shared_ptr<async::Event> all_joined_ = std::make_shared<async::Event>();
};

}  // namespace zov::server
