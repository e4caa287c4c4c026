#pragma once
// Where the runtime keeps its files, which repository it serves, its secret, and what every child
// is told about it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zov/core/env.hpp"
#include "zov/core/error.hpp"

namespace zov::velmor {

// How many finished shells the runtime keeps of each kind, and for how long (velmor/retention.hpp);
// and how many of its last bytes each shell log keeps, running or finished (LogWriter); 0 keeps all.
struct RetentionLimits {
  std::size_t count = 50;
  std::chrono::seconds age{std::chrono::hours(24 * 7)};
  std::uint64_t log_bytes = 16 * 1024 * 1024;
};

// FRAMEWORK_SHELLS_KEEP_FINISHED (a count), FRAMEWORK_SHELLS_KEEP_FINISHED_SECONDS and
// FRAMEWORK_SHELLS_KEEP_LOG_BYTES, from `env` first, then the process environment; the defaults
// when unset.
Result<RetentionLimits> load_retention_limits(const EnvMap& env);

struct NativeRuntimeConfig {
  std::string secret;      // empty in a child given only its parent's runtime id
  // First 16 hex digits of the SHA-256 of the secret, or of the secret, a newline and the scope.
  std::string runtime_id;
  std::string repo_fingerprint;
  std::filesystem::path base_dir;
  std::filesystem::path root;  // base_dir/runtimes/<fingerprint>/<runtime_id>
  std::filesystem::path metadata_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path sockets_dir;
  std::filesystem::path secret_path;
  RetentionLimits retention;
};

// Names the runtime a child shares with its parent, in place of the run secret, which no child gets.
inline constexpr std::string_view kRuntimeIdVariable = "FRAMEWORK_SHELLS_RUNTIME_ID";

struct NativeChildSettings {
  std::string runtime_id;
  // What this runtime's peer presents to its parent's hub: the hub's token derived from the secret,
  // or the scoped token the parent gave; empty when there is neither.
  std::string peer_token;
  std::string run_id;
  std::optional<std::string> zez_socketio_url;
  std::optional<std::string> framework_url;
  EnvMap env_flags;  // values are always "1"
};

// "~" and "~/rest" resolve under HOME; anything else is returned unchanged.
Result<std::filesystem::path> expand_home_path(const std::filesystem::path& path);
// Joins a relative path to the current directory; resolves no link and folds no "..".
Result<std::filesystem::path> absolutize_path(const std::filesystem::path& path);

// "1", "y", "on", "yes", "true" after trimming and lower-casing.
bool is_truthy_flag(std::string_view text);
// The process environment's variable is set, Unicode, non-empty and truthy.
bool env_flag_enabled(const char* name);

Result<std::filesystem::path> resolve_base_dir();
// Computed or defaulted fingerprints are exported to the process environment for children.
Result<std::string> compute_repo_fingerprint();

std::filesystem::path runtime_secret_path(const std::filesystem::path& base_dir, std::string_view fingerprint);
// The file is created with mode 0600 before the secret is written into it.
Result<void> store_runtime_secret(const std::filesystem::path& base_dir, std::string_view fingerprint,
                                  std::string_view secret);
// Nothing when the file is missing or holds only white space.
Result<std::optional<std::string>> load_runtime_secret(const std::filesystem::path& base_dir,
                                                       std::string_view fingerprint);
Result<std::string> generate_runtime_secret();

// The secret comes from FRAMEWORK_SHELLS_SECRET, else the runtime id from FRAMEWORK_SHELLS_RUNTIME_ID
// (no secret then), else the stored secret, else a new one. The folders are made private (0700).
// A scope gives the runtime an id, and so folders, of its own beside the others of the same secret:
// processes that each run a runtime of one user and repository keep their shells apart. A child
// given its parent's runtime id ignores it.
Result<NativeRuntimeConfig> resolve_runtime_config(const EnvMap& env, std::string_view scope = {});
NativeChildSettings resolve_child_settings(const EnvMap& env, const NativeRuntimeConfig& runtime);
std::string resolve_run_id();

// The velmor part of every child's environment; the spawn's own variables go over it. It names the
// runtime, never the secret.
EnvMap build_child_zez_env(const NativeChildSettings& settings);

// root/logs/<id>.<suffix> for a record at root/meta/<id>/meta.json.
std::optional<std::filesystem::path> shell_log_path_for_record(const std::filesystem::path& record_path,
                                                               std::string_view shell_id, std::string_view suffix);

// Wall-clock milliseconds since the Unix epoch, 0 before it.
std::uint64_t unix_millis();

}  // namespace zov::velmor
