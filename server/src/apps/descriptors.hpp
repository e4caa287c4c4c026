#pragma once
// The JSON shapes through which the front end learns about apps: the descriptor, the catalog entry
// and the display fields. Builders only read records; they never fail and touch no files.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/registry.hpp"
#include "zov/core/json.hpp"

namespace zov::server {

Json build_app_descriptor(const AppManifest& app);
std::vector<Json> map_app_descriptors(const AppRegistry& registry);

Json build_app_catalog_entry(const AppManifest& app, bool running);
std::vector<Json> map_app_catalog_entries(const AppRegistry& registry, const std::set<std::string>& running_ids);

// Writes `_dir`, `asset_base_url`, `icon_emoji`, `icon_src`, `icon_text`, `name` and `source_kind`
// of the app `name` finds (id, then alias) into `target`; nothing when none.
void add_app_display_fields(const AppRegistry& registry, std::string_view name, Json& target);

std::string app_icon_url(const AppManifest& app);

// The raw manifest's `readiness_support` is the string "pipe" (a boolean true is not).
bool app_uses_pipe_readiness(const AppManifest& app);

// A non-blank `entrypoints.backend_blueprint`: the app needs a back end.
bool app_requires_backend(const AppManifest& app);

// {"app_id": id, "status": "starting"}: the readiness of a worker that has not reported yet.
Json starting_readiness(const std::string& app_id);

}  // namespace zov::server
