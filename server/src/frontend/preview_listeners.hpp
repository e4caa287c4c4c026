#pragma once
// Every live run-target route's previews on a port of their own, so that each route has an origin
// of its own: what one development server's page keeps in the browser (storage, service workers,
// caches) is no other's, and no page of one can script another's. A route's listeners (one per bind
// address, and one on localhost's other loopback address, all on its port) are bound when a page
// first asks for its origin and closed once the route has ended; no port serves two routes in one
// run of the server.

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
  // What a route's listeners answer: the previews of its ticket, on its port.
  using HandlerFor = std::function<http::Handler(const std::string& ticket, std::uint16_t port)>;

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

  // The port of the ticket's listeners, bound now when it has none yet: one free on every address.
  // Fails when no port of its own can be bound, or once the server is stopping.
  Result<Port> port_for(const std::string& ticket);
  // Closes the listeners of every route whose ticket `live` does not hold.
  void keep_only(const std::set<std::string>& live);
  // Closes the ticket's listeners, if it has any.
  void close(const std::string& ticket);
  // Follows the registry's changes, closing each ended route's listeners, until its subscriptions
  // close (the server's stop).
  asio::awaitable<void> follow(std::shared_ptr<run_targets::RunTargetRegistry> registry);
  // Closes every listener (the server's stop); their open requests may run until `deadline`.
  void stop(std::chrono::steady_clock::time_point deadline);
  // Returns once every closed listener's connections have ended.
  asio::awaitable<void> stopped();

 private:
  struct Route {
    Port port;
    std::shared_ptr<async::Event> stop;
    std::shared_ptr<ServerTasks> tasks;
  };

  // Each takes the lock as held.
  void close_locked(Route& route, std::chrono::steady_clock::time_point deadline);
  void joined();

  asio::io_context& io_;
  std::vector<IpAddress> hosts_;
  std::optional<IpAddress> partner_;
  HandlerFor handler_for_;
  http::ServerOptions options_;
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::set<std::uint16_t> used_ports_;
  std::size_t joining_ = 0;  // closed routes whose connections are still being waited for
  bool stopping_ = false;
  std::shared_ptr<async::Event> all_joined_ = std::make_shared<async::Event>();
};

}  // namespace zov::server
