#pragma once
// The server's view of app workers that velmor records as running, read from its shell records.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/zov_paths.hpp"
#include "zov/core/json.hpp"

namespace zov::server {

struct RunningApp {
  std::string app_id;
  std::uint16_t port = 0;
  std::string shell_id;
  std::optional<std::string> label{};
  std::string source;
  double created_at = 0;
  double updated_at = 0;
  bool locked = false;
  double uptime = 0;
  double cpu = 0;
  std::uint64_t ram = 0;
  Json readiness = Json::object();
};

// Members sorted by key, `label` left out when absent, non-finite numbers as null.
Json running_app_json(const RunningApp& app);

// Every "meta.json" below the runtimes folder, sorted; unreadable folders contribute nothing.
std::vector<std::filesystem::path> list_shell_record_files(const VelmorShellsDirs& dirs);

// The file's JSON object, or none when it is missing, unreadable, not JSON or not an object.
std::optional<Json> read_json_file_opt(const std::filesystem::path& path);

// Running, live app workers, one per app (the newest record wins), by creation time then app id.
std::vector<RunningApp> read_running_app_records(const VelmorShellsDirs& dirs);

// The ascending distinct pids of the app's live workers; none for a blank id.
std::vector<std::int64_t> running_worker_pids(const VelmorShellsDirs& dirs, std::string_view app_id);

// The pid of a running, live app-worker record of that app.
std::optional<std::int64_t> app_worker_pid(const Json& record, std::string_view app_id);

}  // namespace zov::server
