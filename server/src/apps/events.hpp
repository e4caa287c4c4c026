#pragma once
// The apps event channel's content: catalog snapshots, the running-change and readiness events,
// and their two wire forms (a WebSocket text message and a server-sent event).

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/apps_event.hpp"
#include "apps/registry.hpp"
#include "apps/running_apps.hpp"
#include "server_state.hpp"
#include "zov/async/asio.hpp"

namespace zov::server {

// {"payload":...,"type":...}, compact.
std::string app_event_json(const AppsEvent& event);
// "event: <type>\ndata: <compact payload>\n\n"
std::string app_event_sse(const AppsEvent& event);

// Sets each catalog entry's `readiness` to the app's stored record, or, for a running app that
// supports readiness and needs a back end, to the "starting" placeholder; order unchanged.
void decorate_catalog_entries(std::vector<Json>& entries, const ReadinessTable& readiness,
                              const std::set<std::string>& running_ids, const AppRegistry& registry);

// The decorated catalog of every app, under the readiness table's read lock.
std::vector<Json> build_decorated_catalog(const ServerState& state, const AppRegistry& registry,
                                          const std::set<std::string>& running_ids);

// {"catalog", "running_ids"}, kept to the app the filter names (id or alias; an unknown name keeps
// nothing), with its `app_bootstrap` when it names an app.
asio::awaitable<Json> build_catalog_snapshot(SharedState state, std::optional<std::string> filter);

// Sends on the channel; nobody listening is not an error.
void publish_apps_event(const ServerState& state, std::string type, Json payload);

asio::awaitable<void> publish_catalog_snapshot(SharedState state);

// For an app the registry knows: the catalog snapshot, then "app_running_changed" with the app's
// canonical id, whether it has a running entry (else `running_default`) and its shell id (else the
// payload's `shell_id` text, else null), and the members of `exit` (how a worker ended) when given.
asio::awaitable<void> publish_app_running_changed(SharedState state, std::string app_id, std::string event_type,
                                                  std::optional<Json> payload, bool running_default,
                                                  Json exit = nullptr);

}  // namespace zov::server
