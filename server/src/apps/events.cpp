#include "apps/events.hpp"

#include <mutex>

#include "apps/app_bootstrap_inputs.hpp"
#include "apps/bootstrap.hpp"
#include "apps/descriptors.hpp"
#include "core/log_targets.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"

namespace zov::server {
namespace {


asio::awaitable<Json> app_bootstrap(AppManifest app) {
  Json descriptor = build_app_descriptor(app);
  auto loaded = co_await async::spawn_blocking(load_app_bootstrap_payload, app.id, descriptor);
  if (loaded) co_return std::move(*loaded);
  log::warn(kAppsLifecycleLog, "app bootstrap snapshot task failed", {{"error", loaded.error().message()}, {"app_id", app.id}});
  co_return build_app_bootstrap_payload(app.id, descriptor, nullptr, false);
}

}  // namespace

std::string app_event_json(const AppsEvent& event) {
  return to_compact(Json{{"payload", event.payload}, {"type", event.type}});
}

std::string app_event_sse(const AppsEvent& event) {
  return "event: " + event.type + "\ndata: " + to_compact(event.payload) + "\n\n";
}

void decorate_catalog_entries(std::vector<Json>& entries, const ReadinessTable& readiness,
                              const std::set<std::string>& running_ids, const AppRegistry& registry) {
  for (auto& entry : entries) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string()) continue;
    const std::string& app_id = id->get_ref<const std::string&>();
    if (auto record = readiness.find(app_id); record != readiness.end()) {
      entry["readiness"] = record->second;
      continue;
    }
    if (!running_ids.contains(app_id)) continue;
    const AppManifest* app = find_app(registry, app_id);
    if (app && app->readiness_support && app_requires_backend(*app)) entry["readiness"] = starting_readiness(app_id);
  }
}

std::vector<Json> build_decorated_catalog(const ServerState& state, const AppRegistry& registry,
                                          const std::set<std::string>& running_ids) {
  return state.app_readiness->read([&](const ReadinessTable& readiness) {
    auto entries = map_app_catalog_entries(registry, running_ids);
    decorate_catalog_entries(entries, readiness, running_ids, registry);
    return entries;
  });
}

namespace {

// Held while a change's catalog snapshot and its event are sent, so they reach every stream together.
std::mutex app_event_pairs;

// The catalog as it is now; with a filter, only the app it names (none when it names no app).
Json catalog_snapshot_now(const ServerState& state, const AppRegistry& registry,
                          const std::optional<std::string>& filter) {
  const std::set<std::string> running = running_app_ids(state);
  std::vector<Json> catalog = build_decorated_catalog(state, registry, running);
  std::vector<std::string> running_ids(running.begin(), running.end());  // a set: already in byte order
  if (filter) {
    const AppManifest* app = find_app(registry, *filter);
    std::erase_if(catalog, [&](const Json& entry) {
      auto id = entry.find("id");
      return !app || id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != app->id;
    });
    std::erase_if(running_ids, [&](const std::string& id) { return !app || id != app->id; });
  }
  return Json{{"catalog", std::move(catalog)}, {"running_ids", std::move(running_ids)}};
}

}  // namespace

asio::awaitable<Json> build_catalog_snapshot(SharedState state, std::optional<std::string> filter) {
  const AppRegistry registry = snapshot_app_registry(*state);
  Json snapshot = catalog_snapshot_now(*state, registry, filter);
  const AppManifest* app = filter ? find_app(registry, *filter) : nullptr;
  if (app) snapshot["app_bootstrap"] = co_await app_bootstrap(*app);
  co_return snapshot;
}

void publish_apps_event(const ServerState& state, std::string type, Json payload) {
  state.app_events.send(AppsEvent{std::move(type), std::move(payload)});
}

asio::awaitable<void> publish_catalog_snapshot(SharedState state) {
  Json snapshot = co_await build_catalog_snapshot(state, std::nullopt);
  publish_apps_event(*state, "catalog_snapshot", std::move(snapshot));
}

asio::awaitable<void> publish_app_running_changed(SharedState state, std::string app_id, std::string event_type,
                                                  std::optional<Json> payload, bool running_default, Json exit) {
  std::string id;
  {
    const AppRegistry registry = snapshot_app_registry(*state);
    const AppManifest* app = find_app(registry, app_id);
    if (!app) co_return;
    id = app->id;
  }
  auto running = running_app_for(*state, id);
  Json shell_id = nullptr;
  if (running) {
    shell_id = running->shell_id;
  } else if (payload && payload->is_object()) {
    auto member = payload->find("shell_id");
    if (member != payload->end() && member->is_string()) shell_id = *member;
  }
  const bool is_running = running ? true : running_default;
  Json changed{{"app_id", id}, {"event_type", event_type}, {"running", is_running}, {"shell_id", shell_id}};
  if (exit.is_object()) changed.update(exit);
  // Another change's pair sent from another thread cannot come between these two.
  std::lock_guard pair(app_event_pairs);
  publish_apps_event(*state, "catalog_snapshot", catalog_snapshot_now(*state, snapshot_app_registry(*state), {}));
  publish_apps_event(*state, "app_running_changed", std::move(changed));
}

}  // namespace zov::server
