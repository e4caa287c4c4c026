#include "apps/descriptors.hpp"

#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"

namespace zov::server {
namespace {

bool frontend_preparation(const AppManifest& app) {
  auto it = app.raw.find("frontend_preparation");
  return it != app.raw.end() && it->is_boolean() && it->get<bool>();
}

Json sidebar_state(const AppManifest& app) {
  auto it = app.raw.find("sidebar_state");
  return it != app.raw.end() && it->is_object() ? *it : Json(nullptr);
}

}  // namespace

Json build_app_descriptor(const AppManifest& app) {
  Json out = Json::object();
  if (!app.service_errors.empty()) out["__service_errors__"] = app.service_errors;
  out["_dir"] = app.dir_name;
  out["asset_base_url"] = app.asset_base_url;
  out["description"] = app.description;
  out["enabled"] = app.enabled;
  out["entrypoints"] = app.entrypoints;
  out["framework_shell_ui"] = app.framework_shell_ui ? *app.framework_shell_ui : Json(nullptr);
  out["frontend_preparation"] = frontend_preparation(app);
  out["fullscreen"] = app.fullscreen;
  out["icon_emoji"] = app.icon_emoji;
  out["icon_src"] = app_icon_url(app);
  out["icon_src_raw"] = app.icon_src_raw;
  out["icon_text"] = app.icon_text;
  out["id"] = app.id;
  out["manifest_path"] = path_to_lossy_string(app.manifest_path);
  out["name"] = app.name;
  out["proxy_shell"] = app.proxy_shell ? *app.proxy_shell : Json(nullptr);
  out["readiness_support"] = app.readiness_support;
  out["root_dir"] = path_to_lossy_string(app.root_dir);
  out["service_modules"] = app.service_modules;
  out["services_path"] = app.services_path;
  Json shells = Json::array();
  for (const auto& shell : app.shells) shells.push_back(app_shell_json(shell));
  out["shells"] = std::move(shells);
  out["sidebar_state"] = sidebar_state(app);
  out["source_kind"] = app.source_kind;
  out["source_root"] = path_to_lossy_string(app.source_root);
  return out;
}

std::vector<Json> map_app_descriptors(const AppRegistry& registry) {
  std::vector<Json> out;
  out.reserve(registry.apps.size());
  for (const auto& app : registry.apps) out.push_back(build_app_descriptor(app));
  return out;
}

Json build_app_catalog_entry(const AppManifest& app, bool running) {
  const bool backend = app_requires_backend(app);
  Json out = Json::object();
  out["_dir"] = app.dir_name;
  out["asset_base_url"] = app.asset_base_url;
  out["backend_required"] = backend;
  out["description"] = app.description;
  out["embed_url"] = "/app/" + app.id + "?embed=1";
  out["enabled"] = app.enabled;
  out["frontend_preparation"] = frontend_preparation(app);
  out["fullscreen"] = app.fullscreen;
  out["icon_emoji"] = app.icon_emoji;
  out["icon_src"] = app_icon_url(app);
  out["icon_src_raw"] = app.icon_src_raw;
  out["icon_text"] = app.icon_text;
  out["id"] = app.id;
  out["launch_url"] = "/app/" + app.id;
  out["name"] = app.name;
  out["readiness"] = running && backend && app.readiness_support ? starting_readiness(app.id) : Json(nullptr);
  out["readiness_support"] = app.readiness_support;
  out["running"] = running;
  out["sidebar_state"] = sidebar_state(app);
  out["source_kind"] = app.source_kind;
  return out;
}

std::vector<Json> map_app_catalog_entries(const AppRegistry& registry, const std::set<std::string>& running_ids) {
  std::vector<Json> out;
  out.reserve(registry.apps.size());
  for (const auto& app : registry.apps) out.push_back(build_app_catalog_entry(app, running_ids.contains(app.id)));
  return out;
}

void add_app_display_fields(const AppRegistry& registry, std::string_view name, Json& target) {
  const AppManifest* app = find_app(registry, name);
  if (!app || !target.is_object()) return;
  target["_dir"] = app->dir_name;
  target["asset_base_url"] = app->asset_base_url;
  target["icon_emoji"] = app->icon_emoji;
  target["icon_src"] = app_icon_url(*app);
  target["icon_text"] = app->icon_text;
  target["name"] = app->name;
  target["source_kind"] = app->source_kind;
}

std::string app_icon_url(const AppManifest& app) {
  std::string_view icon = trim(app.icon_src_raw);
  if (icon.empty()) return {};
  if (icon.starts_with("http://") || icon.starts_with("https://") || icon.starts_with('/')) return std::string(icon);
  std::string_view base = app.asset_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/" + std::string(icon);
}

bool app_uses_pipe_readiness(const AppManifest& app) {
  auto it = app.raw.find("readiness_support");
  return it != app.raw.end() && it->is_string() && it->get_ref<const std::string&>() == "pipe";
}

bool app_requires_backend(const AppManifest& app) { return backend_blueprint(app).has_value(); }

Json starting_readiness(const std::string& app_id) { return Json{{"app_id", app_id}, {"status", "starting"}}; }

}  // namespace zov::server
