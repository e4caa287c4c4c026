#include "framework_state_store.hpp"

#include <mutex>

#include "zov/core/durable_file.hpp"
#include "zov/core/json_file.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/paths.hpp"
#include "zov_paths.hpp"

namespace zov::server {
namespace {

constexpr std::size_t kMaxStoreBytes = 64 * 1024 * 1024;

// One lock for the store file within this process: a move is a read and a write.
std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

Result<Json> read_object_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return Json::object();
  auto text = read_file(path, kMaxStoreBytes);
  if (!text) return fail(text.error());
  auto value = json_text::parse(*text);
  if (!value) return fail("parse " + path_to_lossy_string(path), Error(value.error().to_string()));
  if (!value->is_object()) return fail("parse " + path_to_lossy_string(path), Error("not a JSON object"));
  return std::move(*value);
}

}  // namespace

Result<std::filesystem::path> state_store_path() {
  auto data = zov_data_dir();
  if (!data) return fail(data.error());
  return *data / "framework" / "state_store.json";
}

Result<std::filesystem::path> settings_path() {
  auto config = zov_config_dir();
  if (!config) return fail(config.error());
  return *config / "framework" / "settings.json";
}

Result<StateStore> open_state_store() {
  auto path = state_store_path();
  if (!path) return fail(path.error());
  return StateStore{std::move(*path)};
}

Result<std::optional<Json>> state_store_move_key(const StateStore& store, const std::string& old_key,
                                                 const std::string& new_key) {
  std::lock_guard lock(store_mutex());
  auto values = read_object_file(store.path);
  if (!values) return fail(values.error());
  if (old_key != new_key && values->contains(old_key)) {
    (*values)[new_key] = std::move((*values)[old_key]);
    values->erase(old_key);
    if (auto written = write_json_file_atomic(store.path, *values); !written) return fail(written.error());
  }
  auto it = values->find(new_key);
  if (it == values->end()) return std::optional<Json>();
  return std::optional<Json>(*it);
}

Result<Json> state_store_read_keys(const StateStore& store, const std::vector<std::string>& keys) {
  std::lock_guard lock(store_mutex());
  auto values = read_object_file(store.path);
  if (!values) return fail(values.error());
  Json out = Json::object();
  for (const auto& key : keys)
    if (auto it = values->find(key); it != values->end()) out[key] = *it;
  return out;
}

Result<Json> read_settings_file(const std::filesystem::path& path) { return read_object_file(path); }

Result<void> write_bookmarks_file_atomic(const std::filesystem::path& target,
                                         const std::vector<records::Bookmark>& bookmarks) {
  OrderedJson list = OrderedJson::array();
  for (const auto& bookmark : bookmarks) {
    OrderedJson item = OrderedJson::object();
    item["name"] = bookmark.name;
    item["path"] = bookmark.path;
    for (const auto& [key, value] : bookmark.extra.items())
      if (key != "name" && key != "path") item[key] = OrderedJson(value);
    list.push_back(std::move(item));
  }
  return write_json_file_atomic(target, list);
}

}  // namespace zov::server
