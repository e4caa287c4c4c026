/*
 * Builds the server's configuration from environment variables, with defaults for settings that
 * are absent. Each helper reads and checks one setting, and load_server_config runs them in turn
 * and returns the first failure, so a caller gets a complete configuration or an error. Two steps
 * lean on earlier ones: the internal host is chosen from the bind hosts, and one default app root
 * lies under the project root. The functions at the end turn the resulting hosts and port into a
 * URL and socket addresses.
 */
#include "core/server_config.hpp"

#include <unistd.h>

#include <charconv>

#include "core/zov_paths.hpp"
#include "zov/core/env.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"

namespace zov::server {
namespace {

constexpr const char* kBindHostsVar = "ZOV_SERVER_BIND_HOSTS";

Result<std::vector<IpAddress>> load_bind_hosts(const std::string& host) {
  std::vector<std::string> entries;
  auto value = env_get(kBindHostsVar);
  switch (value.state) {
    case EnvValue::State::unset: entries.push_back(host); break;
    case EnvValue::State::not_unicode:
      return fail(std::string("failed to read ") + kBindHostsVar, Error("environment variable was not valid unicode"));
    case EnvValue::State::text: {
      auto list = json_text::parse_string_list(value.value);
      if (!list) return fail(std::string(kBindHostsVar) + " must be a JSON string array", Error(list.error().to_string()));
      // Keeps the result non-empty, which load_internal_host relies on when it takes the front.
      if (list->empty()) return fail(std::string(kBindHostsVar) + " must contain at least one address");
      entries = std::move(*list);
    }
  }
  std::vector<IpAddress> out;
  for (const auto& entry : entries) {
    auto address = IpAddress::parse(entry);
    if (!address) return fail("invalid bind address in " + std::string(kBindHostsVar) + ": " + entry, address.error());
    // Parsed values are compared, not text, so "::1" and "0:0:0:0:0:0:0:1" count once; the first
    // mention keeps its place.
    if (std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
  }
  return out;
}

Result<IpAddress> load_internal_host(const std::vector<IpAddress>& bind_hosts) {
  if (auto value = env_text("ZOV_SERVER_INTERNAL_HOST")) {
    auto address = IpAddress::parse(*value);
    if (!address) return fail("ZOV_SERVER_INTERNAL_HOST must be an exact IP address", address.error());
    return *address;
  }
  for (const auto& address : bind_hosts)
    if (address.is_v4() && (address.is_unspecified() || address.is_loopback())) return IpAddress::v4({127, 0, 0, 1});
  for (const auto& address : bind_hosts)
    if (address.is_v6() && (address.is_unspecified() || address.is_loopback()))
      return IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // No wildcard or loopback is bound at this point, so the first listed address is used.
  return bind_hosts.front();
}

// An optional "+", then ASCII digits only, at most 65535.
Result<std::uint16_t> parse_port(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  if (digits.empty()) return fail("cannot parse integer from empty string");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested at each digit, so `value` is at most 65535 before the next step and the 32-bit
    // product cannot overflow: "65536" gets to 6553, then 65536, and fails.
    if (value > 65535) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

Result<std::uint16_t> load_port() {
  auto text = env_text("ZOV_SERVER_PORT");
  // ZV_PORT is read only when the first variable gives nothing; a malformed first value is an
  // error and does not fall back.
  if (!text) text = env_text("ZV_PORT");
  auto port = parse_port(text.value_or(std::to_string(kDefaultPort)));
  if (!port) return fail("ZOV_SERVER_PORT must be a valid u16 port", port.error());
  return port;
}

std::string load_project_root() {
  if (auto value = env_text("ZOV_SERVER_PROJECT_ROOT")) return *value;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : path_to_lossy_string(cwd);
}

// A path of this server's pages only: it begins with one slash and holds no query, fragment or blank.
Result<std::string> load_open_path() {
  const std::string path = env_text("ZOV_SERVER_OPEN_PATH").value_or("/");
  const bool plain = std::ranges::none_of(path, [](char c) {
    // A backslash is refused because browsers read it as a slash in http URLs, and "//name" as
    // another host. The cast lets UTF-8 bytes pass: with a signed char, 0xC3 would be negative and
    // count as a blank.
    return c == '?' || c == '#' || c == '\\' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
  if (!path.starts_with('/') || path.starts_with("//") || !plain)
    return fail("ZOV_SERVER_OPEN_PATH must be an absolute path of the server's pages, without a query or blanks");
  return path;
}

// The kind follows from the position alone, whatever the path; the third root, index 2, is
// "extra_2".
std::string root_kind(std::size_t index) {
  if (index == 0) return "builtin";
  if (index == 1) return "user_local";
  return "extra_" + std::to_string(index);
}

Result<std::vector<AppRoot>> load_app_roots(const std::string& project_root) {
  std::vector<std::filesystem::path> paths;
  auto value = env_get("ZOV_SERVER_APP_ROOTS");
  if (value.state != EnvValue::State::unset) {
    // A set variable replaces both defaults. "/a:/b:/c" gives /a as builtin, /b as user_local and
    // /c as extra_2; an empty piece stays as an empty path, so later positions do not shift.
    std::string_view rest = value.value;
    for (;;) {
      auto colon = rest.find(':');
      paths.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    auto data_dir = zov_data_dir();
    if (!data_dir) return fail(data_dir.error());
    paths.push_back(std::filesystem::path(project_root) / "app" / "apps");
    paths.push_back(*data_dir / "apps");
  }
  std::vector<AppRoot> roots;
  for (std::size_t i = 0; i < paths.size(); ++i) roots.push_back({root_kind(i), std::move(paths[i])});
  return roots;
}

std::vector<std::string> load_allowed_hosts() {
  std::vector<std::string> hosts;
  // Kept in a named string, since `rest` is a view into it for the whole loop.
  const std::string text = env_text("ZOV_SERVER_ALLOWED_HOSTS").value_or("");
  std::string_view rest = text;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    // Must end in the form dns_name gives a requested host, or the two would not match: "
    // Dev.Local., ,box" gives "dev.local" and "box", the blank piece being skipped.
    auto name = ascii_lower(trim(rest.substr(0, comma)));
    if (name.ends_with('.')) name.pop_back();
    if (!name.empty()) hosts.push_back(std::move(name));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return hosts;
}

Result<std::size_t> load_body_budget() {
  auto text = env_text("ZOV_SERVER_BODY_BUDGET");
  if (!text) return kDefaultBodyBudgetBytes;
  std::size_t bytes = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), bytes);
  // The whole text must be the number, so "10MB" fails at the "M"; a value too large for size_t
  // shows in `ec`.
  if (text->empty() || ec != std::errc() || end != text->data() + text->size() || bytes == 0)
    return fail("ZOV_SERVER_BODY_BUDGET must be a positive number of bytes");
  return bytes;
}

}  // namespace

Result<ServerConfig> load_server_config() {
  ServerConfig config;
  // With neither this nor the bind list set, the server listens on IPv4 loopback alone.
  config.host = env_text("ZOV_SERVER_HOST").value_or("127.0.0.1");

  auto bind_hosts = load_bind_hosts(config.host);
  if (!bind_hosts) return fail(bind_hosts.error());
  config.bind_hosts = std::move(*bind_hosts);

  auto internal_host = load_internal_host(config.bind_hosts);
  if (!internal_host) return fail(internal_host.error());
  config.internal_host = *internal_host;

  auto policy = load_network_policy();
  if (!policy) return fail(policy.error());
  config.network_policy = std::move(*policy);
  config.allowed_hosts = load_allowed_hosts();
  auto body_budget = load_body_budget();
  if (!body_budget) return fail(body_budget.error());
  config.body_budget_bytes = *body_budget;

  auto port = load_port();
  if (!port) return fail(port.error());
  config.port = *port;

  config.project_root = load_project_root();
  auto open_path = load_open_path();
  if (!open_path) return fail(open_path.error());
  config.open_path = std::move(*open_path);

  auto app_roots = load_app_roots(config.project_root);
  if (!app_roots) return fail(app_roots.error());
  config.app_roots = std::move(*app_roots);
  return config;
}

std::string framework_url(const IpAddress& internal_host, std::uint16_t port) {
  const std::string host = internal_host.is_v6() ? "[" + internal_host.to_string() + "]" : internal_host.to_string();
  return "http://" + host + ":" + std::to_string(port);
}

std::vector<SocketAddress> bind_addresses(const ServerConfig& config) {
  std::vector<SocketAddress> out;
  for (const auto& host : config.bind_hosts) out.push_back({host, config.port});
  return out;
}

}  // namespace zov::server
