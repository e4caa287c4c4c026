#include "apps/running_apps.hpp"

#include <algorithm>
#include <map>

#include "server_state.hpp"
#include "zov/core/text.hpp"

namespace zov::server {
namespace {

// The app's canonical id. Only the id is copied out, under the registry's read lock, which is
// released before any table lock is taken.
std::optional<std::string> canonical_id(const ServerState& state, std::string_view name) {
  return state.registry->read([&](const AppRegistry& registry) -> std::optional<std::string> {
    const AppManifest* app = find_app(registry, name);
    if (!app) return std::nullopt;
    return app->id;
  });
}

}  // namespace

std::optional<RunningApp> running_app_for(const ServerState& state, std::string_view name) {
  auto id = canonical_id(state, trim(name));
  if (!id) return std::nullopt;
  return state.running_apps->read([&](const RunningAppTable& table) -> std::optional<RunningApp> {
    auto it = table.find(*id);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

bool remove_running_app(const ServerState& state, std::string_view name,
                        const std::optional<std::string>& expected_shell_id) {
  auto id = canonical_id(state, trim(name));
  if (!id) return false;
  std::optional<RunningApp> removed;
  const bool done = state.running_apps->write([&](RunningAppTable& table) {
    auto it = table.find(*id);
    if (it == table.end()) return false;
    if (expected_shell_id && it->second.shell_id != *expected_shell_id) return false;
    removed = std::move(it->second);  // dropped outside the lock
    table.erase(it);
    return true;
  });
  return done;
}

void upsert_running_app(const ServerState& state, RunningApp record) {
  auto id = canonical_id(state, record.app_id);
  if (!id) return;
  record.app_id = *id;
  state.running_apps->write([&](RunningAppTable& table) {
    auto it = table.find(*id);
    if (it != table.end() && it->second.updated_at > record.updated_at) return;
    table.insert_or_assign(*id, std::move(record));
  });
}

void insert_running_apps(std::vector<RunningApp> records, RunningAppTable& table) {
  for (auto& record : records) {
    std::string id = record.app_id;
    table.insert_or_assign(std::move(id), std::move(record));
  }
}

void replace_running_apps(const ServerState& state, std::vector<RunningApp> records) {
  RunningAppTable table;
  table.reserve(records.size());
  insert_running_apps(std::move(records), table);
  state.running_apps->replace(std::move(table));
}

std::vector<RunningApp> list_running_apps(const ServerState& state) {
  auto records = state.running_apps->read([](const RunningAppTable& table) {
    std::vector<RunningApp> out;
    out.reserve(table.size());
    for (const auto& [id, record] : table) out.push_back(record);
    return out;
  });
  std::ranges::sort(records, {}, &RunningApp::app_id);
  return records;
}

std::set<std::string> running_app_ids(const ServerState& state) {
  return state.running_apps->read([](const RunningAppTable& table) {
    std::set<std::string> ids;
    for (const auto& [id, record] : table) ids.insert(id);
    return ids;
  });
}

std::optional<VelmorShellsDirs> app_worker_dirs(const std::optional<velmor::NativeManager>& manager) {
  // The server's own runtime alone: another server of the user keeps its workers in another.
  if (manager) return VelmorShellsDirs{manager->config.base_dir, manager->config.repo_fingerprint, manager->config.runtime_id};
  auto dirs = velmor_shells_dirs();
  if (!dirs) return std::nullopt;
  return *dirs;
}

std::vector<RunningApp> scan_running_apps(const AppRegistry& registry, const VelmorShellsDirs& dirs) {
  std::map<std::string, RunningApp> newest;  // sorted by canonical id
  for (auto& record : read_running_app_records(dirs)) {
    const AppManifest* app = find_app(registry, record.app_id);
    if (!app) continue;
    record.app_id = app->id;
    auto it = newest.find(app->id);
    if (it != newest.end() && it->second.updated_at >= record.updated_at) continue;
    newest.insert_or_assign(app->id, std::move(record));
  }
  std::vector<RunningApp> out;
  out.reserve(newest.size());
  for (auto& [id, record] : newest) out.push_back(std::move(record));
  return out;
}

asio::awaitable<AwaitedShell> await_running_shell(const ServerState& state, std::string name, std::string shell_id,
                                                  async::Receiver<AppsEvent>& events,
                                                  std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto running = running_app_for(state, name);
    if (running && running->shell_id == shell_id) co_return AwaitedShell(std::move(*running));
    auto item = co_await events.recv_until(deadline);
    if (std::holds_alternative<async::Closed>(item)) co_return AwaitedShell(ShellWaitClosed{});
    if (std::holds_alternative<async::TimedOut>(item)) co_return AwaitedShell(ShellWaitTimedOut{});
  }
}

}  // namespace zov::server
