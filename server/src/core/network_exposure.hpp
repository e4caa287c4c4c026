#pragma once
// Which peers may use the server, and the request guard that enforces it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zov/core/error.hpp"
#include "zov/core/ip.hpp"
#include "zov/http/handler.hpp"

namespace zov::server {

struct NetworkExposurePolicy {
  std::vector<IpNetwork> source_networks;
  std::vector<IpAddress> local_addresses;
  bool allow_all = false;
};

// Reads ZOV_SERVER_NETWORK_POLICY (the JSON document itself); unset gives the empty policy.
Result<NetworkExposurePolicy> load_network_policy();

// Decodes the policy document text; the failure text carries the position.
Result<NetworkExposurePolicy> parse_network_policy(std::string_view text);

// Loopback peers always; then allow-all, source networks, and the local address of the connection.
bool is_request_allowed(const NetworkExposurePolicy& policy, const IpAddress& peer,
                        const std::optional<IpAddress>& local);

// is_request_allowed for the connection's peer and the local address it reached.
bool is_connection_allowed(const NetworkExposurePolicy& policy, const http::ConnectionInfo& connection);

// What a browser-facing request must name: the Host header (required) must be an IP literal,
// "localhost" or an allowed name. State-changing requests and upgrades that carry an Origin must
// come from the origin the request names in its Host (same origin), or from a loopback address,
// "localhost" or an allowed name with the server's port; an IP literal that merely passes the Host
// rule is no proof that the page came from this server.
struct HostRules {
  std::vector<std::string> allowed_hosts;  // lower-case names from ZOV_SERVER_ALLOWED_HOSTS
  std::uint16_t port = 0;                  // the port the server actually serves on
};

bool is_host_allowed(const HostRules& rules, std::string_view host_header);
// The host of a Host header without its port ("[::1]" keeps its brackets); none when malformed.
std::optional<std::string> host_name_of(std::string_view host_header);
// `host_header`: the request's Host, when it has one.
bool is_origin_allowed(const HostRules& rules, std::string_view origin, std::optional<std::string_view> host_header);

http::Response network_refusal_response(std::string_view message);

// Whether the person made this navigation in the workbench's own window: typed it, a bookmark or the
// printed URL ("none"), or a link of the workbench ("same-origin"); or the browser does not say, which
// it does only to an address that is not a secure origin, where no preview runs. Another origin of the
// host opened it otherwise: a preview's popup is "same-site", the browser counting every port of the
// host as one site.
bool navigated_by_the_person(const http::Request& request);

// Cross-origin requests that a route answers with CORS of its own, by origin and path; given by
// the route's owner.
using CrossOriginExemption = std::function<bool(std::string_view origin, std::string_view path)>;

// The guard layer over every route.
http::Layer network_exposure_guard(NetworkExposurePolicy policy, HostRules rules, CrossOriginExemption exempt);

}  // namespace zov::server
