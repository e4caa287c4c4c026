#pragma once
// The server's settings, read once from the environment and then shared read-only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/network_exposure.hpp"
#include "zov/core/error.hpp"
#include "zov/core/ip.hpp"

namespace zov::server {

struct AppRoot {
  std::string kind;  // by position: "builtin", "user_local", then "extra_<index>"
  std::filesystem::path path;
};

inline constexpr std::size_t kDefaultBodyBudgetBytes = 64 * 1024 * 1024;

struct ServerConfig {
  std::string host;
  std::vector<IpAddress> bind_hosts;
  IpAddress internal_host = IpAddress::v4({127, 0, 0, 1});
  std::uint16_t port = 0;
  std::string project_root;
  std::vector<AppRoot> app_roots;
  NetworkExposurePolicy network_policy;
  // Extra host names a browser may use to reach the server (ZOV_SERVER_ALLOWED_HOSTS), lower case.
  std::vector<std::string> allowed_hosts;
  // The request bodies all connections together may be receiving at once (ZOV_SERVER_BODY_BUDGET).
  std::size_t body_budget_bytes = kDefaultBodyBudgetBytes;
  // The page the printed URL opens (ZOV_SERVER_OPEN_PATH): an absolute path, "/" by default.
  std::string open_path = "/";
};

Result<ServerConfig> load_server_config();

// Where the server listens when ZOV_SERVER_PORT (or ZV_PORT) is not set.
inline constexpr std::uint16_t kDefaultPort = 8089;

// "http://" + internal host + ":" + port, an IPv6 address in square brackets.
std::string framework_url(const IpAddress& internal_host, std::uint16_t port);

// The bind addresses with the port, in configuration order.
std::vector<SocketAddress> bind_addresses(const ServerConfig& config);

}  // namespace zov::server
