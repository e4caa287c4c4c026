#pragma once
// The app registry as the server core reads it: app records, lookups by id, alias and asset key,
// and the table of running apps. Until manifests are loaded the registry is empty, so every
// lookup answers "no such app".

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "running_app_records.hpp"
#include "zov/core/json.hpp"

namespace zov::server {

struct ServerState;

struct AppRecord {
  std::string id;
  std::vector<std::string> aliases;
  std::filesystem::path dir;  // the folder that holds the manifest
  Json manifest = Json::object();
};

struct AppRegistry {
  std::vector<AppRecord> apps;
  std::map<std::string, std::size_t> by_id;
  std::map<std::string, std::size_t> by_alias;
  std::map<std::string, std::size_t> by_asset_key;
};

// A value behind a blocking read/write lock; readers take copies, nobody holds it across a wait.
template <class T>
class Locked {
 public:
  T snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void replace(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

using RunningAppTable = std::map<std::string, RunningApp>;

// A consistent copy, taken under the registry's read lock.
AppRegistry snapshot_app_registry(const ServerState& state);

// A copy of the app's running entry.
std::optional<RunningApp> running_app_for(const ServerState& state, const std::string& app_id);

// The running app workers that velmor records, kept only for apps the registry knows, newest per app.
// Blocking: reads the shell records.
std::vector<RunningApp> scan_running_apps(const AppRegistry& registry);

void insert_running_apps(RunningAppTable& table, std::vector<RunningApp> apps);

// By exact id, else by alias.
const AppRecord* find_app(const AppRegistry& registry, std::string_view name);

// Whether the app declares a back end: a `backend_blueprint` string that is not blank.
bool declares_backend(const AppRecord& app);

// The canonical dir/rel when it lies inside the canonical dir (by path components); none when
// either cannot be canonicalised or the path leaves the directory. Touches the file system.
std::optional<std::filesystem::path> resolve_app_relative_path(const std::filesystem::path& dir,
                                                               const std::filesystem::path& rel);

// The app under the asset key (then by id and alias), and the file inside its directory.
std::optional<std::filesystem::path> resolve_app_file(const AppRegistry& registry, std::string_view key,
                                                      const std::filesystem::path& rel);

// The app's bootstrap JSON: the app, its descriptor, its saved state and the debug flag.
Json build_app_bootstrap_payload(const std::string& app_id, const Json& descriptor, Json saved_state,
                                 bool debug_full_stack);

}  // namespace zov::server
