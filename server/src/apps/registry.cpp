#include "apps/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "server_state.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;  // raw bytes
  fs::path path;
};

// Directories of the root in byte order of their names; unreadable entries are skipped.
std::vector<Entry> list_directories(const fs::path& root) {
  std::vector<Entry> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;  // follows links
    out.push_back({it->path().filename().native(), it->path()});
  }
  std::ranges::sort(out, {}, &Entry::name);
  return out;
}

void add_error(AppManifest& app, std::string message) { app.service_errors.push_back(std::move(message)); }

void settle_aliases(AppRegistry& registry) {
  std::map<std::string, std::vector<std::size_t>> declared;  // byte order of the alias
  for (std::size_t i = 0; i < registry.apps.size(); ++i)
    for (const auto& alias : registry.apps[i].id_aliases) declared[alias].push_back(i);
  for (const auto& [alias, positions] : declared) {
    if (registry.by_id.contains(alias)) {
      for (auto i : positions)
        add_error(registry.apps[i], fmt::format("app id alias '{}' conflicts with canonical app_id '{}'", alias, alias));
    } else if (positions.size() > 1) {
      std::string ids;
      for (auto i : positions) ids += (ids.empty() ? "" : ", ") + registry.apps[i].id;
      for (auto i : positions)
        add_error(registry.apps[i], fmt::format("app id alias '{}' is declared by multiple apps: {}", alias, ids));
    } else {
      registry.by_alias.emplace(alias, positions.front());
    }
  }
}

}  // namespace

AppRegistry load_app_registry(const std::vector<AppRoot>& roots) {
  std::vector<AppManifest> apps;
  std::unordered_map<std::string, std::size_t> loaded;  // id to position in scan order
  for (const auto& root : roots) {
    for (const auto& entry : list_directories(root.path)) {
      const std::string name = is_valid_utf8(entry.name) ? entry.name : std::string();
      if (name.starts_with('_')) continue;
      std::error_code ec;
      if (!fs::exists(entry.path / "manifest.json", ec)) continue;
      AppManifest app = parse_app_manifest(entry.path, name, root);
      if (auto first = loaded.find(app.id); first != loaded.end()) {
        AppManifest& kept = apps[first->second];
        add_error(kept, fmt::format("duplicate app_id '{}' ignored from {} (already loaded from {})", app.id,
                                    path_to_lossy_string(app.manifest_path), path_to_lossy_string(kept.manifest_path)));
        continue;
      }
      loaded.emplace(app.id, apps.size());
      apps.push_back(std::move(app));
    }
  }

  // Stable: apps equal in both keys keep their scan order.
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(apps.size());
  for (const auto& app : apps) keys.emplace_back(unicode_lower(app.name), unicode_lower(app.id));
  std::vector<std::size_t> order(apps.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  AppRegistry registry;
  registry.apps.reserve(apps.size());
  for (auto i : order) registry.apps.push_back(std::move(apps[i]));
  for (std::size_t i = 0; i < registry.apps.size(); ++i) {
    registry.by_id.emplace(registry.apps[i].id, i);
    registry.by_dir.emplace(registry.apps[i].dir_name, i);  // keeps the first
  }
  settle_aliases(registry);
  return registry;
}

AppRegistry snapshot_app_registry(const ServerState& state) { return state.registry->snapshot(); }

void replace_app_registry(const ServerState& state, AppRegistry registry) { state.registry->replace(std::move(registry)); }

const AppManifest* find_app(const AppRegistry& registry, std::string_view name) {
  const std::string key(name);
  if (auto it = registry.by_id.find(key); it != registry.by_id.end()) return &registry.apps[it->second];
  if (auto it = registry.by_alias.find(key); it != registry.by_alias.end()) return &registry.apps[it->second];
  return nullptr;
}

std::optional<fs::path> resolve_app_file(const AppRegistry& registry, std::string_view name, std::string_view relative) {
  const AppManifest* app = nullptr;
  if (auto it = registry.by_dir.find(std::string(name)); it != registry.by_dir.end()) {
    app = &registry.apps[it->second];
  } else {
    app = find_app(registry, name);
  }
  if (!app) return std::nullopt;
  return resolve_app_relative_path(app->root_dir, relative);
}

std::optional<fs::path> resolve_app_relative_path(const fs::path& root_dir, std::string_view relative) {
  std::error_code ec;
  auto target = fs::canonical(root_dir / fs::path(relative), ec);
  if (ec) return std::nullopt;
  auto root = fs::canonical(root_dir, ec);
  if (ec || !is_within(root, target)) return std::nullopt;
  return target;
}

}  // namespace zov::server
