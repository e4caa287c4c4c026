/*
 * Locates the framework's settings file under the config directory and reads it as a JSON object,
 * keeping nothing between calls.
 */
#include "framework_state_store.hpp"

#include "zov/core/durable_file.hpp"
#include "zov/core/json_file.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/paths.hpp"
#include "zov_paths.hpp"

namespace zov::server {
namespace {

constexpr std::size_t kMaxStoreBytes = 64 * 1024 * 1024;

Result<Json> read_object_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a definite absence counts as empty settings. If the existence check itself fails, `ec` is
  // set and the read is tried, so a file that cannot be reached is not mistaken for a missing one.
  if (!std::filesystem::exists(path, ec) && !ec) return Json::object();
  auto text = read_file(path, kMaxStoreBytes);
  if (!text) return fail(text.error());
  auto value = json_text::parse(*text);
  if (!value) return fail("parse " + path_to_lossy_string(path), Error(value.error().to_string()));
  if (!value->is_object()) return fail("parse " + path_to_lossy_string(path), Error("not a JSON object"));
  return std::move(*value);
}

}  // namespace

Result<std::filesystem::path> settings_path() {
  auto config = zov_config_dir();
  if (!config) return fail(config.error());
  return *config / "framework" / "settings.json";
}

Result<Json> read_settings_file(const std::filesystem::path& path) { return read_object_file(path); }

}  // namespace zov::server
