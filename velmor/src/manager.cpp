#include "velmor/manager.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "velmor/native_peer.hpp"

namespace zov::velmor {
namespace {

constexpr std::size_t kExitedListingCap = 50;

bool flag_on(const EnvMap& flags, const char* name) {
  auto it = flags.find(name);
  return it != flags.end() && is_truthy_flag(it->second);
}

}  // namespace

namespace detail {

ReactorSender::~ReactorSender() {
  std::lock_guard lock(queue->mutex);
  queue->closed = true;
  queue->ready.notify_all();
}

Result<void> ReactorSender::send(PumpCommand command) const {
  std::lock_guard lock(queue->mutex);
  if (queue->receiver_gone) return fail("native runtime reactor stopped");
  queue->commands.push_back(std::move(command));
  queue->ready.notify_one();
  return {};
}

}  // namespace detail

NativeManager create_native_manager(NativeRuntimeConfig config, NativeChildSettings settings, bool start_peer,
                                    NativeManagerOptions options) {
  // A write to the stdin pipe of a child that has gone must fail with EPIPE, not end this process.
  // Children get the default disposition back before they run their program.
  ::signal(SIGPIPE, SIG_IGN);

  NativeManager manager;
  auto queue = std::make_shared<detail::CommandQueue>();
  manager.reactor = std::make_shared<detail::ReactorSender>(queue);
  manager.config = std::move(config);
  manager.settings = std::move(settings);
  manager.options = options;
  manager.shells = std::make_shared<Guarded<ShellTable>>();
  manager.subscriptions = std::make_shared<Guarded<SubscriptionRegistry>>();
  manager.subscriber_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  manager.async_output = std::make_shared<Guarded<std::set<std::string>>>();
  manager.spawning_stopped = std::make_shared<std::atomic<bool>>(false);
  if (auto pruned = prune_finished_shells(retention_of(manager)); !pruned)
    std::fprintf(stderr, "[velmor-framework] pruning finished shells failed: %s\n", pruned.error().message().c_str());
  try {
    std::thread(run_output_pump, queue, manager.shells, manager.subscriptions, manager.subscriber_count, manager.events,
                options, retention_of(manager))
        .detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  manager.peer = std::make_shared<PeerSlot>();
  if (start_peer && wants_peer_client(manager.settings)) spawn_peer_start(manager);
  return manager;
}

bool wants_peer_client(const NativeChildSettings& settings) {
  if (settings.env_flags.empty()) return false;
  if (!flag_on(settings.env_flags, "FRAMEWORK_SHELLS_ZEZ_CHILD") && !flag_on(settings.env_flags, "FWSCHILD"))
    return false;
  return !flag_on(settings.env_flags, "FRAMEWORK_SHELLS_DISABLE_ZEZ_SOCKETIO_PEER");
}

Result<NativeManager> init_native_manager(const EnvMap& env, NativeManagerOptions options) {
  auto config = resolve_runtime_config(env, options.runtime_scope);
  if (!config) return fail(config.error());
  auto settings = resolve_child_settings(env, *config);
  if (options.peer_token) settings.peer_token = *options.peer_token;
  return create_native_manager(std::move(*config), std::move(settings), true, options);
}

EventReceiver subscribe_manager_events(const NativeManager& manager) {
  EventChannel events = manager.events;
  return events.subscribe();
}

void publish_shell_event(const NativeManager& manager, NativeShellEventKind kind, const NativeShellRecord& record) {
  EventChannel events = manager.events;
  events.send(NativeShellEvent{record, record.id, kind});
}

Result<std::vector<NativeShellRecord>> list_live_shells(const NativeManager& manager) {
  auto table = manager.shells->lock(kManagerLockPoisoned);
  if (!table) return fail(table.error());
  std::vector<NativeShellRecord> out;
  for (const auto& [id, entry] : (*table)->shells) out.push_back(entry.record);
  return out;
}

NativeRuntimeConfig runtime_info(const NativeManager& manager) { return manager.config; }

void stop_spawning(const NativeManager& manager) { manager.spawning_stopped->store(true); }

Result<std::vector<NativeShellRecord>> list_shells(const NativeManager& manager) {
  auto scanned = scan_metadata_dir(manager.config.metadata_dir);
  if (!scanned) return fail(scanned.error());
  std::map<std::string, NativeShellRecord> by_id;
  for (auto& record : *scanned) by_id.emplace(record.id, std::move(record));

  auto table = manager.shells->lock(kManagerLockPoisoned);
  if (!table) return fail(table.error());
  for (const auto& [id, entry] : (*table)->shells) by_id.insert_or_assign(id, entry.record);

  std::vector<NativeShellRecord> running;
  std::vector<NativeShellRecord> exited;
  for (auto& [id, record] : by_id)
    (record.status == VelmorNativeShellStatus::running ? running : exited).push_back(std::move(record));
  std::stable_sort(exited.begin(), exited.end(), [](const auto& a, const auto& b) {
    if (a.updated_at_ms != b.updated_at_ms) return a.updated_at_ms > b.updated_at_ms;
    if (a.created_at_ms != b.created_at_ms) return a.created_at_ms > b.created_at_ms;
    return a.id < b.id;
  });
  if (exited.size() > kExitedListingCap) exited.resize(kExitedListingCap);
  for (auto& record : exited) running.push_back(std::move(record));
  std::stable_sort(running.begin(), running.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return running;
}

Result<std::optional<NativeShellRecord>> get_shell_record(const NativeManager& manager, const std::string& id) {
  {
    auto table = manager.shells->lock(kManagerLockPoisoned);
    if (!table) return fail(table.error());
    if (auto it = (*table)->shells.find(id); it != (*table)->shells.end())
      return std::optional<NativeShellRecord>(it->second.record);
  }
  // An id that could leave the metadata folder names no record.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos || id.find('\0') != std::string::npos)
    return std::optional<NativeShellRecord>{};
  const auto path = manager.config.metadata_dir / id / "meta.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<NativeShellRecord>{};
  auto loaded = load_shell_record(path);
  if (!loaded) return fail(loaded.error());
  return std::optional<NativeShellRecord>(std::move(*loaded));
}

}  // namespace zov::velmor
