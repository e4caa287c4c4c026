#include "apps/sio_routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "core/log_targets.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/log.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

Result<std::string> normalize_path(std::string_view text, const std::string& label, bool keep_trailing) {
  std::string_view path = trim(text);
  if (path.empty()) return fail(label + " must be a non-empty path string");
  if (!path.starts_with('/')) return fail(label + " must start with '/'");
  if (!keep_trailing) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  }
  return std::string(path);
}

Result<std::uint16_t> read_port(const Json* value, const std::string& label) {
  const std::string range = label + " must be between 1 and 65535";
  if (value && value->is_number_integer()) {
    const bool in_range = value->is_number_unsigned() ? value->get<std::uint64_t>() >= 1 && value->get<std::uint64_t>() <= 65535
                                                      : false;  // negative
    if (!in_range) return fail(range);
    return static_cast<std::uint16_t>(value->get<std::uint64_t>());
  }
  if (value && value->is_number_float()) return fail(range);
  if (value && value->is_string()) {
    std::string_view text = trim(value->get_ref<const std::string&>());
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty()) return fail(range, Error("cannot parse integer from empty string"));
    if (ec == std::errc::result_out_of_range) return fail(range, Error("number too large to fit in target type"));
    if (ec != std::errc() || end != text.data() + text.size()) return fail(range, Error("invalid digit found in string"));
    if (number < 1 || number > 65535) return fail(range);
    return static_cast<std::uint16_t>(number);
  }
  return fail(label + " must be an integer");
}

Result<SioServiceRoute> read_route(const std::string& app_id, const Json& element, std::size_t index) {
  if (!element.is_object()) return fail(fmt::format("sio_service.routes[{}] must be an object", index));
  SioServiceRoute route;
  route.app_id = app_id;
  const Json* id = member(element, "id");
  if (id && id->is_string()) route.id = std::string(trim(id->get_ref<const std::string&>()));
  if (route.id.empty()) return fail(fmt::format("sio_service.routes[{}].id is required", index));

  const Json* target = member(element, "target");
  const std::string target_text = target && target->is_string() ? std::string(trim(target->get_ref<const std::string&>())) : "";
  if (target_text == "static") {
    route.target = SioTarget::static_port;
  } else if (!target_text.empty() && target_text != "app_worker") {
    return fail(fmt::format("sio_service route '{}' target is invalid: {}", route.id, target_text));
  }

  const Json* public_path = member(element, "public_path");
  const std::string default_public = route.target == SioTarget::static_port
                                         ? fmt::format("/api/app/{}/services/{}/socket.io", app_id, route.id)
                                         : fmt::format("/api/app/{}/socket.io", app_id);
  auto normalized = normalize_path(public_path && public_path->is_string() ? public_path->get_ref<const std::string&>()
                                                                           : default_public,
                                   fmt::format("sio_service route '{}' public_path", route.id), false);
  if (!normalized) return fail(normalized.error());
  route.public_path = std::move(*normalized);

  const Json* upstream = member(element, "upstream_path");
  normalized = normalize_path(upstream && upstream->is_string() ? upstream->get_ref<const std::string&>() : "/socket.io/",
                              fmt::format("sio_service route '{}' upstream_path", route.id), true);
  if (!normalized) return fail(normalized.error());
  route.upstream_path = std::move(*normalized);

  const Json* host = member(element, "host");
  if (host && host->is_string() && !trim(host->get_ref<const std::string&>()).empty())
    route.host = std::string(trim(host->get_ref<const std::string&>()));

  if (route.target == SioTarget::static_port) {
    auto port = read_port(member(element, "port"), fmt::format("sio_service route '{}' port", route.id));
    if (!port) return fail(port.error());
    route.port = *port;
  }

  if (const Json* aliases = member(element, "aliases"); aliases && aliases->is_array()) {
    for (const auto& alias : *aliases) {
      if (!alias.is_string() || trim(alias.get_ref<const std::string&>()).empty()) continue;
      auto path = normalize_path(alias.get_ref<const std::string&>(), "sio_service aliases[]", false);
      if (!path) return fail(path.error());
      if (route.aliases.empty() || route.aliases.back() != *path) route.aliases.push_back(std::move(*path));
    }
  }
  return route;
}

Result<Json> read_config(const AppManifest& app, const Json& value) {
  if (value.is_object()) return value;
  if (!value.is_string() || trim(value.get_ref<const std::string&>()).empty())
    return fail("sio_service must be a path string or object");
  const fs::path file = app.root_dir / fs::path(std::string(trim(value.get_ref<const std::string&>())));
  const std::string shown = path_to_lossy_string(file);
  auto text = read_file(file, kMaxConfigBytes);
  if (!text) return fail("sio_service file read failed: " + shown, Error(text.error().chain().back()));
  auto parsed = json_text::parse(*text);
  if (!parsed) return fail("sio_service parse failed: " + shown, Error(parsed.error().to_string()));
  if (!parsed->is_object()) return fail("sio_service root must be a JSON object");
  return std::move(*parsed);
}

Result<std::vector<SioServiceRoute>> read_app_routes(const AppManifest& app, const Json& value) {
  auto config = read_config(app, value);
  if (!config) return fail(config.error());
  const Json* routes = member(*config, "routes");
  if (!routes || !routes->is_array()) return fail("sio_service.routes must be a list");
  std::vector<SioServiceRoute> out;
  for (std::size_t i = 0; i < routes->size(); ++i) {
    auto route = read_route(app.id, (*routes)[i], i);
    if (!route) return fail(route.error());
    out.push_back(std::move(*route));
  }
  return out;
}

}  // namespace

SioRouteTable load_sio_service_routes(const AppRegistry& registry) {
  SioRouteTable table;
  for (const auto& app : registry.apps) {
    const Json* value = member(app.raw, "sio_service");
    if (!value) continue;
    auto routes = read_app_routes(app, *value);
    if (!routes) {
      log::warn(kSioProxyLog, "failed to parse sio_service config", {{"app_id", app.id}, {"error", routes.error().chain_text()}});
      continue;
    }
    for (auto& route : *routes) table.routes.push_back(std::move(route));
  }
  std::set<std::string> taken;
  for (std::size_t i = 0; i < table.routes.size(); ++i) {
    const auto& route = table.routes[i];
    if (taken.insert(route.public_path).second) table.paths.emplace_back(route.public_path, i);
    for (const auto& alias : route.aliases)
      if (taken.insert(alias).second) table.paths.emplace_back(alias, i);
  }
  std::ranges::stable_sort(table.paths, [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
    return a.first < b.first;
  });
  return table;
}

std::optional<SioRouteMatch> find_sio_route(const SioRouteTable& table, std::string_view path) {
  for (const auto& [prefix, index] : table.paths) {
    if (path == prefix) return SioRouteMatch{table.routes[index], ""};
    if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/')
      return SioRouteMatch{table.routes[index], std::string(path.substr(prefix.size() + 1))};
  }
  return std::nullopt;
}

std::string join_proxy_path(std::string_view base, std::string_view rest) {
  if (rest.empty()) return std::string(base);
  while (base.ends_with('/')) base.remove_suffix(1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(base) + "/" + std::string(rest);
}

}  // namespace zov::server
