#pragma once
// The socket.io endpoints apps declare in their manifests' `sio_service`: read once at start-up
// into a route table that the socket.io proxy looks request paths up in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/registry.hpp"

namespace zov::server {

enum class SioTarget { app_worker, static_port };

struct SioServiceRoute {
  std::string app_id;
  std::string id;
  SioTarget target = SioTarget::app_worker;
  std::string public_path;
  std::string upstream_path;  // keeps a trailing "/"
  std::vector<std::string> aliases;
  std::string host = "127.0.0.1";
  std::optional<std::uint16_t> port;  // static routes only
};

struct SioRouteTable {
  std::vector<SioServiceRoute> routes;  // apps in registry order, routes in declaration order
  // Each public path or alias once (the first claimant keeps it), longest first, then byte order.
  std::vector<std::pair<std::string, std::size_t>> paths;
};

// Never fails: an app whose `sio_service` is faulty contributes no routes and a warning. Blocking
// (a `sio_service` may name a file).
SioRouteTable load_sio_service_routes(const AppRegistry& registry);

struct SioRouteMatch {
  SioServiceRoute route;
  std::string rest;  // after the matched path and its "/"; empty on an exact match
};

std::optional<SioRouteMatch> find_sio_route(const SioRouteTable& table, std::string_view path);

// The base alone for an empty rest; else both joined with exactly one "/".
std::string join_proxy_path(std::string_view base, std::string_view rest);

}  // namespace zov::server
