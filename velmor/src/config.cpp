#include "velmor/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "velmor/api_token.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/private_files.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSecretFileLimit = 1 << 20;

bool is_runtime_id(std::string_view text) {
  return text.size() == 16 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The map's value when present and non-empty, else the process environment's.
std::optional<std::string> map_then_process(const EnvMap& env, const std::string& name) {
  if (auto it = env.find(name); it != env.end() && !it->second.empty()) return it->second;
  auto value = env_text(name.c_str());
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool map_flag(const EnvMap& env, const std::string& name) {
  auto it = env.find(name);
  return it != env.end() && is_truthy_flag(it->second);
}

Result<std::string> home_dir() {
  auto home = env_text("HOME");
  if (!home) return fail("HOME is required to resolve ZEZ base dir");
  return *home;
}

Result<fs::path> current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return fail("failed to read current directory", os_error(ec.value()));
  return cwd;
}

Result<fs::path> resolve_dir_text(const std::string& text) {
  auto expanded = expand_home_path(text);
  if (!expanded) return fail(expanded.error());
  return absolutize_path(*expanded);
}

Result<void> create_dir(const fs::path& dir, const std::string& message) {
  if (const int error = create_private_directories(dir); error != 0)
    return fail(message + path_to_lossy_string(dir), os_error(error));
  return {};
}

// Narrows a folder of the runtime that an earlier version made readable by others.
void make_private(const fs::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & 0077) != 0)
    ::chmod(dir.c_str(), info.st_mode & 0700);
}

}  // namespace

Result<fs::path> expand_home_path(const fs::path& path) {
  const std::string text = path_to_lossy_string(path);
  if (text != "~" && !text.starts_with("~/")) return path;
  auto home = home_dir();
  if (!home) return fail(home.error());
  if (text == "~") return fs::path(*home);
  return fs::path(*home) / text.substr(2);
}

Result<fs::path> absolutize_path(const fs::path& path) {
  if (path.native().starts_with('/')) return path;
  auto cwd = current_dir();
  if (!cwd) return fail(cwd.error());
  return *cwd / path;
}

bool is_truthy_flag(std::string_view text) {
  const std::string word = ascii_lower(trim(text));
  return word == "1" || word == "y" || word == "on" || word == "yes" || word == "true";
}

bool env_flag_enabled(const char* name) {
  auto value = env_text(name);
  return value && !value->empty() && is_truthy_flag(*value);
}

Result<fs::path> resolve_base_dir() {
  if (auto base = env_text("FRAMEWORK_SHELLS_BASE_DIR"); base && !base->empty()) return resolve_dir_text(*base);
  auto home = home_dir();
  if (!home) return fail(home.error());
  return absolutize_path(fs::path(*home) / ".cache" / "framework_shells");
}

Result<std::string> compute_repo_fingerprint() {
  if (auto given = env_text("FRAMEWORK_SHELLS_REPO_FINGERPRINT"); given && !given->empty()) return *given;
  std::string fingerprint;
  if (env_flag_enabled("FRAMEWORK_SHELLS_ALLOW_NO_FINGERPRINT")) {
    fingerprint = "standalone_debug";
  } else {
    auto cwd = current_dir();
    if (!cwd) return fail(cwd.error());
    auto absolute = absolutize_path(*cwd);
    if (!absolute) return fail(absolute.error());
    fingerprint = sha256_hex(path_to_lossy_string(*absolute)).substr(0, 16);
  }
  ::setenv("FRAMEWORK_SHELLS_REPO_FINGERPRINT", fingerprint.c_str(), 1);
  return fingerprint;
}

fs::path runtime_secret_path(const fs::path& base_dir, std::string_view fingerprint) {
  return base_dir / "runtimes" / fingerprint / "secret";
}

Result<void> store_runtime_secret(const fs::path& base_dir, std::string_view fingerprint, std::string_view secret) {
  const fs::path path = runtime_secret_path(base_dir, fingerprint);
  if (auto made = create_dir(path.parent_path(), "failed to create ZEZ secret dir "); !made) return made;
  // Written to a 0600 temporary file and renamed: the secret is never readable by others, not even briefly.
  if (auto written = write_file_atomic(path, secret, 0600); !written)
    return fail("failed to write ZEZ secret " + path_to_lossy_string(path), written.error());
  return {};
}

Result<std::optional<std::string>> load_runtime_secret(const fs::path& base_dir, std::string_view fingerprint) {
  const fs::path path = runtime_secret_path(base_dir, fingerprint);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::optional<std::string>{};
  auto bytes = read_file(path, kSecretFileLimit);
  if (!bytes) return fail("failed to read ZEZ secret " + path_to_lossy_string(path), bytes.error());
  // The secret is text: bytes that are not UTF-8 make the file unreadable, not a secret.
  if (!is_valid_utf8(*bytes))
    return fail("failed to read ZEZ secret " + path_to_lossy_string(path), Error("stream did not contain valid UTF-8"));
  const auto trimmed = trim(*bytes);
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(trimmed));
}

Result<std::string> generate_runtime_secret() {
  auto hex = random_hex(8);
  if (!hex) return fail("failed to generate ZEZ secret", hex.error());
  return "temporary_secret_" + *hex;
}

Result<RetentionLimits> load_retention_limits(const EnvMap& env) {
  RetentionLimits limits;
  for (const char* name :
       {"FRAMEWORK_SHELLS_KEEP_FINISHED", "FRAMEWORK_SHELLS_KEEP_FINISHED_SECONDS", "FRAMEWORK_SHELLS_KEEP_LOG_BYTES"}) {
    auto text = map_then_process(env, name);
    if (!text) continue;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size())
      return fail(std::string(name) + " must be a whole number, not " + *text);
    if (std::string_view(name).ends_with("SECONDS")) {
      limits.age = std::chrono::seconds(std::min<std::uint64_t>(value, std::numeric_limits<std::int32_t>::max()));
    } else if (std::string_view(name).ends_with("BYTES")) {
      limits.log_bytes = value;
    } else {
      limits.count = value;
    }
  }
  return limits;
}

Result<NativeRuntimeConfig> resolve_runtime_config(const EnvMap& env, std::string_view scope) {
  NativeRuntimeConfig config;
  auto retention = load_retention_limits(env);
  if (!retention) return fail(retention.error());
  config.retention = *retention;
  if (auto it = env.find("FRAMEWORK_SHELLS_BASE_DIR"); it != env.end() && !it->second.empty()) {
    auto base = resolve_dir_text(it->second);
    if (!base) return fail(base.error());
    config.base_dir = std::move(*base);
  } else {
    auto base = resolve_base_dir();
    if (!base) return fail(base.error());
    config.base_dir = std::move(*base);
  }

  if (auto it = env.find("FRAMEWORK_SHELLS_REPO_FINGERPRINT"); it != env.end() && !it->second.empty()) {
    config.repo_fingerprint = it->second;
  } else {
    auto fingerprint = compute_repo_fingerprint();
    if (!fingerprint) return fail(fingerprint.error());
    config.repo_fingerprint = std::move(*fingerprint);
  }

  if (auto it = env.find("FRAMEWORK_SHELLS_SECRET"); it != env.end() && !it->second.empty()) {
    if (auto stored = store_runtime_secret(config.base_dir, config.repo_fingerprint, it->second); !stored)
      return fail(stored.error());
    config.secret = it->second;
  } else if (auto given = env.find(std::string(kRuntimeIdVariable)); given != env.end() && !given->second.empty()) {
    // A child shares its parent's runtime without its secret.
    if (!is_runtime_id(given->second)) return fail(std::string(kRuntimeIdVariable) + " must be 16 hex digits");
    config.runtime_id = given->second;
  } else {
    auto loaded = load_runtime_secret(config.base_dir, config.repo_fingerprint);
    if (!loaded) return fail(loaded.error());
    if (*loaded) {
      config.secret = std::move(**loaded);
    } else {
      auto generated = generate_runtime_secret();
      if (!generated) return fail(generated.error());
      if (auto stored = store_runtime_secret(config.base_dir, config.repo_fingerprint, *generated); !stored)
        return fail(stored.error());
      config.secret = std::move(*generated);
    }
  }

  if (!config.secret.empty())
    config.runtime_id = sha256_hex(scope.empty() ? config.secret : config.secret + "\n" + std::string(scope)).substr(0, 16);
  config.root = config.base_dir / "runtimes" / config.repo_fingerprint / config.runtime_id;
  config.metadata_dir = config.root / "meta";
  config.logs_dir = config.root / "logs";
  config.sockets_dir = config.root / "sockets";
  for (const auto* dir : {&config.metadata_dir, &config.logs_dir, &config.sockets_dir})
    if (auto made = create_dir(*dir, "failed to create ZEZ store dir "); !made) return fail(made.error());
  // Logs hold whatever the shells printed: the base directory and the runtime's folders are the user's alone.
  for (const auto& dir : {config.base_dir, config.base_dir / "runtimes", config.root.parent_path(), config.root,
                          config.metadata_dir, config.logs_dir, config.sockets_dir})
    make_private(dir);
  config.secret_path = runtime_secret_path(config.base_dir, config.repo_fingerprint);
  return config;
}

std::uint64_t unix_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string resolve_run_id() {
  if (auto given = env_text("FRAMEWORK_SHELLS_RUN_ID"); given && !given->empty()) return *given;
  return "velmor_run_" + std::to_string(unix_millis()) + "_" + std::to_string(::getpid());
}

NativeChildSettings resolve_child_settings(const EnvMap& env, const NativeRuntimeConfig& runtime) {
  NativeChildSettings settings;
  settings.runtime_id = runtime.runtime_id;
  if (!runtime.secret.empty()) settings.peer_token = compute_api_token(runtime.secret);
  if (auto it = env.find("FRAMEWORK_SHELLS_RUN_ID"); it != env.end() && !it->second.empty()) {
    settings.run_id = it->second;
  } else {
    settings.run_id = resolve_run_id();
  }
  settings.zez_socketio_url = map_then_process(env, "FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL");
  settings.framework_url = map_then_process(env, "ZV_FRAMEWORK_URL");
  if (env_flag_enabled("FRAMEWORK_SHELLS_ZEZ_CHILD") || env_flag_enabled("FWSCHILD"))
    settings.env_flags["FRAMEWORK_SHELLS_ZEZ_CHILD"] = "1";
  if (env_flag_enabled("FRAMEWORK_SHELLS_DISABLE_ZEZ_SOCKETIO_PEER"))
    settings.env_flags["FRAMEWORK_SHELLS_DISABLE_ZEZ_SOCKETIO_PEER"] = "1";
  if (!env.empty()) {
    if (map_flag(env, "FRAMEWORK_SHELLS_ZEZ_CHILD") || map_flag(env, "FWSCHILD"))
      settings.env_flags["FRAMEWORK_SHELLS_ZEZ_CHILD"] = "1";
    if (map_flag(env, "FRAMEWORK_SHELLS_DISABLE_ZEZ_SOCKETIO_PEER"))
      settings.env_flags["FRAMEWORK_SHELLS_DISABLE_ZEZ_SOCKETIO_PEER"] = "1";
  }
  return settings;
}

EnvMap build_child_zez_env(const NativeChildSettings& settings) {
  EnvMap env = settings.env_flags;
  env[std::string(kRuntimeIdVariable)] = settings.runtime_id;
  env["FRAMEWORK_SHELLS_RUN_ID"] = settings.run_id;
  if (settings.zez_socketio_url) env["FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL"] = *settings.zez_socketio_url;
  if (settings.framework_url) env["ZV_FRAMEWORK_URL"] = *settings.framework_url;
  env.try_emplace("FRAMEWORK_SHELLS_ZEZ_CHILD", "1");
  return env;
}

std::optional<fs::path> shell_log_path_for_record(const fs::path& record_path, std::string_view shell_id,
                                                  std::string_view suffix) {
  fs::path root = record_path;
  for (int up = 0; up < 3; ++up) {
    if (!root.has_parent_path() || root.parent_path() == root) return std::nullopt;
    root = root.parent_path();
  }
  return root / "logs" / (std::string(shell_id) + "." + std::string(suffix));
}

}  // namespace zov::velmor
