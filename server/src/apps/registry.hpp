#pragma once
// The app registry: every app found under the app roots, in display order, with lookups by id,
// alias and directory name. Built whole at start-up and on reload; callers work on copies.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/manifest.hpp"
#include "core/server_config.hpp"

namespace zov::server {

struct ServerState;

struct AppRegistry {
  std::vector<AppManifest> apps;  // display order
  std::unordered_map<std::string, std::size_t> by_id;
  std::unordered_map<std::string, std::size_t> by_alias;  // only aliases that survived the conflict rules
  std::unordered_map<std::string, std::size_t> by_dir;    // the first app in display order per name
};

// Scans the roots in order; never fails (broken manifests become apps with service errors). Blocking.
AppRegistry load_app_registry(const std::vector<AppRoot>& roots);

// A deep copy taken under the registry's read lock.
AppRegistry snapshot_app_registry(const ServerState& state);
// Takes the write lock only to swap.
void replace_app_registry(const ServerState& state, AppRegistry registry);

// By id, else by alias; the directory name is not consulted.
const AppManifest* find_app(const AppRegistry& registry, std::string_view name);

// By directory name, then as find_app; then the file inside that app's directory.
std::optional<std::filesystem::path> resolve_app_file(const AppRegistry& registry, std::string_view name,
                                                      std::string_view relative);

// The canonical root_dir/relative when it lies inside the canonical root_dir (component-wise; the
// directory itself counts); none when either cannot be made canonical or it lies outside.
std::optional<std::filesystem::path> resolve_app_relative_path(const std::filesystem::path& root_dir,
                                                               std::string_view relative);

}  // namespace zov::server
