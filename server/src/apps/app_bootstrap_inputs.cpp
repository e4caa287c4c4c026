#include "apps/app_bootstrap_inputs.hpp"

#include "apps/bootstrap.hpp"
#include "framework_services/net/state_store.hpp"
#include "framework_services/net/settings.hpp"

namespace zov::server {
namespace {

constexpr std::string_view kCodeAppId = "code_zov";
constexpr std::string_view kLegacyCodeAppStateKey = "app_state:file_editor_cm6";

Json saved_state(const std::filesystem::path& store, const std::string& app_id) {
  const std::string key = "app_state:" + app_id;
  if (app_id == kCodeAppId) {
    auto moved = state_store_move_key(store, std::string(kLegacyCodeAppStateKey), key);
    if (moved && !moved->is_null()) return std::move(*moved);
  }
  auto values = state_store_read(store, {key});
  if (!values) return nullptr;
  return (*values)[key];
}

bool debug_full_stack() {
  auto path = settings_path();
  if (!path) return false;
  return settings_flag(read_settings_file(*path), "debugFullStack");
}

}  // namespace

Result<Json> load_app_bootstrap_payload(const std::string& app_id, const Json& descriptor) {
  auto store = state_store_path();
  if (!store) return fail(store.error());
  // Both roots must resolve; only the files themselves may be unreadable.
  if (auto settings = settings_path(); !settings) return fail(settings.error());
  Json state = saved_state(*store, app_id);
  return build_app_bootstrap_payload(app_id, descriptor, std::move(state), debug_full_stack());
}

}  // namespace zov::server
