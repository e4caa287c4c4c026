/*
 * Decides whether a request may reach the server's handlers and answers 403 when it may not. The
 * guard layer runs its checks in a fixed order: connection metadata, the peer against the policy,
 * the Host name, and, for state changes and upgrades, the Origin. The policy is parsed from an
 * environment variable, while the host rules come from the caller; the layer holds both and does
 * not change them. Host and Origin go through one parser, so both are split by the same rules
 * before names and ports are compared.
 */
#include "core/network_exposure.hpp"

#include <algorithm>
#include <charconv>

#include "core/log_targets.hpp"
#include "zov/core/env.hpp"
#include "request_types/documents.hpp"
#include "zov/core/log.hpp"
#include "zov/core/text.hpp"
#include "zov/http/json_response.hpp"
#include "zov/http/respond_now.hpp"

namespace zov::server {
namespace {

constexpr const char* kPolicyVar = "ZOV_SERVER_NETWORK_POLICY";

std::optional<IpAddress> endpoint_ip(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v4()) return IpAddress::v4(address.to_v4().to_bytes());
  return IpAddress::v6(address.to_v6().to_bytes());
}

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  auto ip = endpoint_ip(endpoint);
  return SocketAddress{*ip, endpoint.port()}.to_string();
}

// Splits "host[:port]" / "[v6][:port]"; nullopt when malformed.
struct Authority {
  std::string host;  // without brackets
  bool bracketed = false;
  // None when the text gives no port; comparisons then count it as 80, the default of http.
  std::optional<std::uint16_t> port;
};

// Brings a name to the form the allowed list is held in: "LocalHost." becomes "localhost". One
// trailing dot is dropped, since it only marks the name as fully qualified.
std::string dns_name(std::string_view host) {
  std::string name = ascii_lower(host);
  if (name.ends_with('.')) name.pop_back();
  return name;
}

std::optional<Authority> parse_authority(std::string_view text) {
  Authority out;
  std::string_view rest;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    out.bracketed = true;
    rest = text.substr(close + 1);
  } else {
    // A bare IPv6 literal does not pass: in "::1" the first colon is at 0, which leaves the host
    // empty.
    auto colon = text.find(':');
    out.host = std::string(text.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (out.host.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    rest.remove_prefix(1);
    std::uint16_t port = 0;
    // from_chars takes no sign here and reports 65536 as out of range; the `end` test turns away
    // trailing characters, as in "80x" or after a second colon.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    out.port = port;
  }
  return out;
}

// An IP literal (IPv6 in brackets), "localhost" or a listed name; "localhost." is the same name.
bool host_name_allowed(const HostRules& rules, const Authority& authority) {
  if (authority.bracketed) {
    auto ip = IpAddress::parse(authority.host);
    return ip && ip->is_v6();
  }
  // An IPv4 literal passes whether listed or not: it is not looked up in DNS, so no outside name
  // can have been pointed at this server to produce it.
  if (auto ip = IpAddress::parse(authority.host); ip && ip->is_v4()) return true;
  const std::string name = dns_name(authority.host);
  if (name == "localhost") return true;
  return std::ranges::find(rules.allowed_hosts, name) != rules.allowed_hosts.end();
}

// A name that can only mean this machine, or one the operator listed: loopback, "localhost", allowed.
bool names_this_server(const HostRules& rules, const Authority& authority) {
  if (auto ip = IpAddress::parse(authority.host); ip && ip->is_v6() == authority.bracketed)
    return ip->canonical().is_loopback();
  if (authority.bracketed) return false;
  const std::string name = dns_name(authority.host);
  return name == "localhost" || std::ranges::find(rules.allowed_hosts, name) != rules.allowed_hosts.end();
}

bool same_authority(const Authority& a, const Authority& b) {
  return a.bracketed == b.bracketed && ascii_lower(a.host) == ascii_lower(b.host) &&
         a.port.value_or(80) == b.port.value_or(80);
}

bool is_upgrade(const http::Request& request) {
  auto upgrade = request.headers.get("upgrade");
  return upgrade.has_value();
}

// State-changing methods and upgrades; a plain cross-origin GET cannot read the answer.
bool needs_origin_check(const http::Request& request) {
  const bool changes_state = request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS";
  // A WebSocket handshake over HTTP/1.1 is a GET, so the method alone would let it by, and the
  // page that opens the socket can read what it receives.
  return changes_state || is_upgrade(request);
}

}  // namespace

// The first entry that does not parse fails the whole policy, so a caller does not get part of a
// list.
Result<NetworkExposurePolicy> parse_network_policy(std::string_view text) {
  auto document = records::from_text<records::NetworkPolicyDocument>(text);
  if (!document)
    return fail(std::string(kPolicyVar) + " must be a valid network policy object", Error(document.error().text()));
  NetworkExposurePolicy policy;
  policy.allow_all = document->allow_all;
  for (const auto& entry : document->source_networks) {
    auto network = IpNetwork::parse(entry);
    if (!network) return fail("invalid source network in " + std::string(kPolicyVar) + ": " + entry);
    policy.source_networks.push_back(*network);
  }
  for (const auto& entry : document->local_addresses) {
    auto address = IpAddress::parse(entry);
    if (!address) return fail("invalid local address in " + std::string(kPolicyVar) + ": " + entry, address.error());
    policy.local_addresses.push_back(*address);
  }
  return policy;
}

// Unset gives the policy that admits loopback peers only; a value that is set but cannot be read
// is an error, not a silent fall back to that.
Result<NetworkExposurePolicy> load_network_policy() {
  auto value = env_get(kPolicyVar);
  switch (value.state) {
    case EnvValue::State::unset: return NetworkExposurePolicy{};
    case EnvValue::State::not_unicode: return fail(std::string("failed to read ") + kPolicyVar);
    case EnvValue::State::text: break;
  }
  return parse_network_policy(value.value);
}

bool is_request_allowed(const NetworkExposurePolicy& policy, const IpAddress& peer,
                        const std::optional<IpAddress>& local) {
  const IpAddress client = peer.canonical();
  if (client.is_loopback() || policy.allow_all) return true;
  for (const auto& network : policy.source_networks)
    if (network.contains(client)) return true;
  if (local) {
    const IpAddress here = local->canonical();
    for (const auto& allowed : policy.local_addresses)
      if (allowed.canonical() == here) return true;
  }
  return false;
}

bool is_connection_allowed(const NetworkExposurePolicy& policy, const http::ConnectionInfo& connection) {
  std::optional<IpAddress> local;
  if (connection.local) local = endpoint_ip(*connection.local);
  return is_request_allowed(policy, *endpoint_ip(connection.peer), local);
}

// The port in the header plays no part here; a header that does not parse is refused like an
// unlisted name.
bool is_host_allowed(const HostRules& rules, std::string_view host_header) {
  auto authority = parse_authority(host_header);
  return authority && host_name_allowed(rules, *authority);
}

std::optional<std::string> host_name_of(std::string_view host_header) {
  auto authority = parse_authority(host_header);
  if (!authority) return std::nullopt;
  return authority->bracketed ? "[" + authority->host + "]" : authority->host;
}

bool is_origin_allowed(const HostRules& rules, std::string_view origin, std::optional<std::string_view> host_header) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() < scheme.size() || !ascii_iequals(origin.substr(0, scheme.size()), scheme)) return false;
  auto authority = parse_authority(origin.substr(scheme.size()));
  if (!authority) return false;
  if (host_header) {
    auto requested = parse_authority(*host_header);
    // Same origin: the port is compared with the one in Host, not with `rules.port`, so a page
    // reached through a forwarded port still matches.
    if (requested && host_name_allowed(rules, *requested) && same_authority(*authority, *requested)) return true;
  }
  return authority->port.value_or(80) == rules.port && names_this_server(rules, *authority);
}

http::Response network_refusal_response(std::string_view message) { return http::json_error_response(403, message); }

bool navigated_by_the_person(const http::Request& request) {
  const auto site = request.headers.get("sec-fetch-site");
  return !site || ascii_iequals(*site, "same-origin") || ascii_iequals(*site, "none");
}

// The lambda is not a coroutine: it reads the policy, the rules and the exemption during the call
// itself, not while the returned awaitable runs.
http::Layer network_exposure_guard(NetworkExposurePolicy policy, HostRules rules, CrossOriginExemption exempt) {
  return [policy = std::move(policy), rules = std::move(rules), exempt = std::move(exempt)](
             http::Request request, const http::Handler& next) -> asio::awaitable<http::Response> {
    // Every check is made here, before the handler is called: a refusal is answered at once and a
    // request that passes goes on without a frame of this layer around it.
    if (!request.connection) {
      log::warn(kServerLog, "blocked framework request without connection metadata", {{"path", request.path}});
      return http::respond_now(network_refusal_response("Missing client connection information"));
    }
    const auto& connection = *request.connection;
    if (!is_connection_allowed(policy, connection)) {
      std::string local_text = connection.local ? endpoint_text(*connection.local) : std::string();
      log::warn(kServerLog, "blocked framework request by network exposure policy",
                {{"peer", endpoint_text(connection.peer)}, {"local", local_text}, {"path", request.path}});
      return http::respond_now(network_refusal_response("Access denied"));
    }
    // HTTP/1.1 requires Host (HTTP/2 gives it as :authority): without one the name rule cannot hold.
    const auto host = request.headers.get("host");
    if (!host || !is_host_allowed(rules, *host)) {
      log::warn(kServerLog, "blocked framework request for a host name the server does not serve",
                {{"host", host ? std::string(*host) : std::string()}, {"path", request.path}});
      return http::respond_now(network_refusal_response("Host not allowed"));
    }
    if (needs_origin_check(request)) {
      // A request without Origin goes on. The exemption is asked last, and only when one was
      // given, as calling an empty std::function throws.
      if (auto origin = request.headers.get("origin");
          origin && !is_origin_allowed(rules, *origin, *host) && !(exempt && exempt(*origin, request.path))) {
        log::warn(kServerLog, "blocked cross-origin framework request",
                  {{"origin", std::string(*origin)}, {"path", request.path}});
        return http::respond_now(network_refusal_response("Cross-origin request refused"));
      }
    }
    // `connection` refers into the request, so no check may come after this move.
    return next(std::move(request));
  };
}

}  // namespace zov::server
