#include "app_registry.hpp"

#include "server_state.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"

namespace zov::server {

AppRegistry snapshot_app_registry(const ServerState& state) { return state.registry->snapshot(); }

std::optional<RunningApp> running_app_for(const ServerState& state, const std::string& app_id) {
  return state.running_apps->read([&](const RunningAppTable& table) -> std::optional<RunningApp> {
    auto it = table.find(app_id);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<RunningApp> scan_running_apps(const AppRegistry& registry) {
  auto dirs = velmor_shells_dirs();
  if (!dirs) return {};
  std::vector<RunningApp> known;
  for (auto& app : read_running_app_records(*dirs))
    if (registry.by_id.contains(app.app_id)) known.push_back(std::move(app));
  return known;
}

void insert_running_apps(RunningAppTable& table, std::vector<RunningApp> apps) {
  for (auto& app : apps) {
    std::string id = app.app_id;
    table.insert_or_assign(std::move(id), std::move(app));
  }
}

const AppRecord* find_app(const AppRegistry& registry, std::string_view name) {
  const std::string key(name);
  if (auto it = registry.by_id.find(key); it != registry.by_id.end()) return &registry.apps[it->second];
  if (auto it = registry.by_alias.find(key); it != registry.by_alias.end()) return &registry.apps[it->second];
  return nullptr;
}

bool declares_backend(const AppRecord& app) {
  auto it = app.manifest.find("backend_blueprint");
  return it != app.manifest.end() && it->is_string() && !trim(it->get_ref<const std::string&>()).empty();
}

std::optional<std::filesystem::path> resolve_app_relative_path(const std::filesystem::path& dir,
                                                               const std::filesystem::path& rel) {
  std::error_code ec;
  auto target = std::filesystem::canonical(dir / rel, ec);
  if (ec) return std::nullopt;
  auto root = std::filesystem::canonical(dir, ec);
  if (ec || !is_within(root, target)) return std::nullopt;
  return target;
}

std::optional<std::filesystem::path> resolve_app_file(const AppRegistry& registry, std::string_view key,
                                                      const std::filesystem::path& rel) {
  const AppRecord* app = nullptr;
  if (auto it = registry.by_asset_key.find(std::string(key)); it != registry.by_asset_key.end())
    app = &registry.apps[it->second];
  else
    app = find_app(registry, key);
  if (!app) return std::nullopt;
  return resolve_app_relative_path(app->dir, rel);
}

Json build_app_bootstrap_payload(const std::string& app_id, const Json& descriptor, Json saved_state,
                                 bool debug_full_stack) {
  return Json{{"app_id", app_id}, {"app", descriptor}, {"state", std::move(saved_state)},
              {"debug_full_stack", debug_full_stack}};
}

}  // namespace zov::server
