#include "code_zov/shells/native_shell_manager.hpp"

#include <algorithm>

#include "zov/core/paths.hpp"

namespace zov::worker {
namespace {

constexpr const char* kOutsideOwnership = "shell label outside intelligence ownership";

bool has_longer_prefix(std::string_view label, std::string_view prefix) {
  return label.size() > prefix.size() && label.starts_with(prefix);
}

bool is_pty(const NativeShellRecord& record) { return record.backend == "pty"; }

}  // namespace

Result<bool> in_live_table(const velmor::NativeManager& manager, const std::string& id) {
  auto live = velmor::list_live_shells(manager);
  if (!live) return fail(live.error());
  return std::any_of(live->begin(), live->end(), [&](const auto& record) { return record.id == id; });
}

bool is_drawer_terminal_label(std::string_view label) {
  return label == "code-editor-terminal" || has_longer_prefix(label, "code-editor-terminal:");
}

bool is_owned_label(std::string_view label) {
  return is_drawer_terminal_label(label) || label == "workbench_adapter:code_zov:global" ||
         label == "code_server:code_zov:global" || has_longer_prefix(label, "runner-profile:code_zov:") ||
         has_longer_prefix(label, "page-preview:code_zov:") || has_longer_prefix(label, "watchexec:code_zov:");
}

ServiceValue record_dictionary(const std::optional<NativeShellRecord>& record) {
  if (!record) return ServiceValue();
  return ServiceValue(ValueMap{
      {"id", record->id},
      {"label", record->label},
      {"backend", record->backend},
      {"pid", ServiceValue(static_cast<std::uint64_t>(record->pid))},
      {"stdout_log", path_to_lossy_string(record->stdout_log)},
      {"exit_code", record->exit_code ? ServiceValue(static_cast<std::int64_t>(*record->exit_code)) : ServiceValue()},
      {"status", std::string(velmor::status_name(record->status))},
      {"env_overrides", string_table_value(record->env_overrides)},
      {"command", string_list_value(record->command)},
  });
}

NativeShellManager::NativeShellManager(std::function<EnvMap()> environment, std::optional<std::string> hub_token)
    : environment_(std::move(environment)), hub_token_(std::move(hub_token)) {}

NativeShellManager::~NativeShellManager() { shutdown(); }

Result<std::reference_wrapper<const velmor::NativeManager>> NativeShellManager::manager_handle() {
  if (stopping_->load()) return fail("native shell manager stopping");
  std::lock_guard lock(runtime_mu_);
  if (!runtime_) {
    velmor::NativeManagerOptions options;
    options.pty_session_leader = true;
    options.pty_flush_before_delivery = true;
    options.exit_event_under_lock = true;
    options.skip_exit_without_record = true;
    options.shell_removal = true;
    options.user_children = true;
    options.peer_token = hub_token_;
    auto created = velmor::init_native_manager(environment_(), options);
    if (!created) return fail(created.error());
    runtime_ = std::move(*created);
  }
  return std::cref(*runtime_);
}

Result<std::optional<NativeShellRecord>> NativeShellManager::get_owned_shell(const std::string& id) {
  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  auto record = velmor::get_shell_record(*manager, id);
  if (!record) return fail(record.error());
  if (!*record || !is_owned_label((*record)->label)) return std::optional<NativeShellRecord>();
  if (is_pty(**record)) {
    // A terminal counts only while this worker runs it.
    auto here = in_live_table(*manager, id);
    if (!here) return fail(here.error());
    if (!*here) return std::optional<NativeShellRecord>();
  }
  return record;
}

Result<std::optional<NativeShellRecord>> NativeShellManager::find(const std::string& label) {
  if (!is_owned_label(label)) return fail(kOutsideOwnership);
  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  auto listed = velmor::list_shells(*manager);
  if (!listed) return fail(listed.error());
  std::optional<NativeShellRecord> best;
  for (auto& record : *listed) {
    if (record.label != label || record.status != velmor::VelmorNativeShellStatus::running) continue;
    if (is_pty(record)) {
      auto owned = get_owned_shell(record.id);
      if (!owned || !*owned) continue;
    }
    // The listing is in id order, so the first of equal creation times has the lowest id.
    if (!best || record.created_at_ms > best->created_at_ms) best = std::move(record);
  }
  return best;
}

Result<std::vector<NativeShellRecord>> NativeShellManager::list() {
  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  auto listed = velmor::list_shells(*manager);
  if (!listed) return fail(listed.error());
  std::erase_if(*listed, [](const auto& record) { return !is_owned_label(record.label); });
  return listed;
}

Result<std::optional<velmor::PromptState>> NativeShellManager::prompt(const std::string& id) {
  auto owned = get_owned_shell(id);
  if (!owned) return fail(owned.error());
  if (!*owned) return std::optional<velmor::PromptState>{};
  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  return velmor::shell_prompt_state(*manager, id);
}

Result<bool> NativeShellManager::is_live(const std::string& id) {
  auto owned = get_owned_shell(id);
  if (!owned) return fail(owned.error());
  if (!*owned) return fail("unknown intelligence shell");
  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  auto live = velmor::list_live_shells(*manager);
  if (!live) return fail(live.error());
  for (const auto& record : *live)
    if (record.id == id && is_pty(record)) return record.status == velmor::VelmorNativeShellStatus::running;
  auto endpoints = velmor::get_pipe_shell_state(*manager, id);
  if (!endpoints) return fail(endpoints.error());
  return *endpoints && (*endpoints)->status == velmor::VelmorNativeShellStatus::running;
}

}  // namespace zov::worker
