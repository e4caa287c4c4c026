/*
 * Reads and writes the settings as one whole object, without merging: a save drops any member the
 * new map lacks. Reading turns every failure into empty settings, while writing first looks at
 * what is on disk, so that content it cannot parse is kept under another name.
 */
#include "framework_services/net/settings.hpp"

#include "core/zov_paths.hpp"
#include "framework_services/net/store_files.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/json_text.hpp"

namespace zov::server {
namespace {

// An empty object gives an empty map, not none, so a file holding {} counts as readable and a save
// simply replaces it.
std::optional<SettingsMap> parse_settings(std::string_view text) {
  auto value = json_text::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  SettingsMap map;
  for (auto& [name, member] : value->items()) map[name] = std::move(member);
  return map;
}

}  // namespace

Result<std::filesystem::path> settings_path() {
  auto config = zov_config_dir();
  if (!config) return fail(config.error());
  return *config / "framework" / "settings.json";
}

SettingsMap read_settings_file(const std::filesystem::path& path) {
  auto text = read_file(path, kMaxStoreFileBytes);
  if (!text) return {};
  return parse_settings(*text).value_or(SettingsMap{});
}

std::expected<SettingsMap, std::string> write_settings_file(const std::filesystem::path& path, SettingsMap settings) {
  auto present = read_store_file(path);
  if (!present) return std::unexpected(std::move(present.error()));
  // The text is parsed only as a test and the result is dropped. A readable file is replaced in
  // place, a missing one needs no step, and what remains is moved aside.
  const bool readable = present->state == StoreFile::State::present && parse_settings(present->text);
  if (present->state != StoreFile::State::missing && !readable) {
    if (auto moved = move_store_file_aside(path); !moved) return std::unexpected(std::move(moved.error()));
  }
  Json object = Json::object();
  for (const auto& [name, value] : settings) object[name] = value;
  if (auto written = write_store_json(path, object, "The settings file"); !written)
    return std::unexpected(std::move(written.error().message));
  return settings;
}

bool settings_flag(const SettingsMap& settings, const std::string& name) {
  const auto found = settings.find(name);
  // The type is checked before the value is taken, so the string "true" or the number 1 reads as
  // false.
  return found != settings.end() && found->second.is_boolean() && found->second.get<bool>();
}

}  // namespace zov::server
