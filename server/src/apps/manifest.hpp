#pragma once
// One app's manifest.json read into an AppManifest. Reading never rejects an app: a manifest that
// cannot be used still gives a record, with defaults and a service error that the front end shows.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/server_config.hpp"
#include "zov/core/json.hpp"

namespace zov::server {

struct AppShell {
  std::string subgroup;
  std::optional<std::string> ref;  // shellspec file, "#", entry name
  std::optional<std::string> label;
  std::optional<Json> inline_spec;
  Json env = Json::object();
  Json ui = Json::object();
  bool wait_ready = true;
};

// The JSON form of descriptors: `ref` and `inline_spec` left out when absent, `label` null.
Json app_shell_json(const AppShell& shell);

struct AppManifest {
  std::optional<Json> proxy_shell;
  std::optional<Json> framework_shell_ui;
  std::string id;
  std::vector<std::string> id_aliases;
  std::string name;
  std::string description;
  std::string dir_name;  // empty when the directory's name is not UTF-8
  std::filesystem::path root_dir;
  std::filesystem::path manifest_path;
  std::string source_kind;
  std::filesystem::path source_root;
  std::string asset_base_url;
  std::vector<AppShell> shells;
  std::string services_path;
  std::vector<std::string> service_modules;
  std::string icon_src_raw;
  std::string icon_text;
  std::string icon_emoji;
  std::vector<std::string> service_errors;
  Json entrypoints = Json::object();
  Json raw = Json::object();
  bool fullscreen = false;
  bool readiness_support = false;  // true for both true and "pipe"
  bool enabled = true;
};

inline constexpr const char* kWorkerSubgroup = "app-worker";
inline constexpr const char* kDefaultWorkerRef = "shellspec/app_worker.yaml#app-worker";

// Reads `dir`/manifest.json; blocking. `dir_name` is the directory's name as found under `root`.
AppManifest parse_app_manifest(const std::filesystem::path& dir, const std::string& dir_name, const AppRoot& root);

// The trimmed `entrypoints.backend_blueprint` when it is a string that is not blank.
std::optional<std::string> backend_blueprint(const AppManifest& app);

}  // namespace zov::server
