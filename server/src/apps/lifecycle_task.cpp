/*
 * Follows velmor's shell events and keeps the running-app and readiness tables in step with them,
 * publishing each change to the apps channel. One coroutine receives an event, awaits its full
 * handling and only then takes the next, so events are applied in the order received. For each
 * event the running table is updated first, because the readiness helpers consult it, and the
 * publishing comes last. When the receiver reports that it lagged, the running table is rebuilt
 * from a scan instead.
 */
#include "apps/lifecycle_task.hpp"

#include <charconv>

#include "apps/descriptors.hpp"
#include "apps/events.hpp"
#include "apps/running_apps.hpp"
#include "apps/start.hpp"
#include "apps/start_failure.hpp"
#include "core/log_targets.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"
#include "zov/core/text.hpp"

namespace zov::server {
namespace {


// An optional "+" and decimal digits, 0 to 65535, white space around.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // " +8080 " gives 8080. from_chars takes no plus sign, so it is removed first, and the digit
  // test then rejects "+-5". "65536" fails as out of range, and "80a" because the parse stops
  // before the end.
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

double unix_now() {
  const double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds > 0 ? seconds : 0;
}

// Takes its arguments by value because it runs on the blocking pool, apart from the coroutine that
// started it. With no directories the result is an empty list, not an error.
std::vector<RunningApp> rescan(AppRegistry registry, std::optional<VelmorShellsDirs> dirs) {
  if (!dirs) return {};
  return scan_running_apps(registry, *dirs);
}

// A new worker of a pipe-readiness app is "starting" until it reports, unless its record already
// names that worker.
void mark_worker_starting(const ServerState& state, const std::string& app_id, const std::string& shell_id) {
  // The running table is read while the readiness table is held for writing, so the check and the
  // insert form one step for readers of readiness. Code that nests the two must take them in this
  // order, or it can deadlock.
  state.app_readiness->write([&](ReadinessTable& readiness) {
    const bool current = state.running_apps->read([&](const RunningAppTable& running) {
      auto it = running.find(app_id);
      return it != running.end() && it->second.shell_id == shell_id;
    });
    // A worker without a running entry, such as one whose record gives no valid port, is not
    // marked.
    if (!current) return;
    auto record = readiness.find(app_id);
    // Spawned and Updated events both lead here. Without this test each update would put a worker
    // that has already reported back to "starting".
    if (record != readiness.end() && record->second.value("shell_id", Json()) == shell_id) return;
    readiness.insert_or_assign(app_id, Json{{"app_id", app_id}, {"shell_id", shell_id}, {"status", "starting"}});
  });
}

// Once the app's worker is gone, its readiness goes with it: the record that names the shell, or
// one that names none when the app has no worker left.
void forget_worker_readiness(const ServerState& state, const std::string& app, const std::string& shell_id) {
  std::string id;
  {
    const AppRegistry registry = snapshot_app_registry(state);
    const AppManifest* known = find_app(registry, app);
    if (!known) return;
    // The id is copied out because `known` points into the registry snapshot, which ends with this
    // block.
    id = known->id;
  }
  const bool still_running = running_app_for(state, id).has_value();
  state.app_readiness->write([&](ReadinessTable& readiness) {
    auto record = readiness.find(id);
    if (record == readiness.end()) return;
    const Json named = record->second.value("shell_id", Json());
    // If worker A ends after B has taken over, a record naming B stays, and so does one naming no
    // shell, since the app still has a running entry. A record naming A is erased either way.
    if (named == shell_id || (named.is_null() && !still_running)) readiness.erase(record);
  });
}

// A pipe-readiness worker that ended with a failure while its readiness still said "starting" failed
// to start: the record becomes "error" with the reason. The record stored, or none.
asio::awaitable<std::optional<Json>> record_start_failure(SharedState state, std::string app,
                                                         velmor::NativeShellRecord record) {
  // A worker that ended with code 0, or without any exit code, does not count as a failed start
  // here.
  if (!record.exit_code || *record.exit_code == 0) co_return std::nullopt;
  std::string id;
  {
    const AppRegistry registry = snapshot_app_registry(*state);
    const AppManifest* known = find_app(registry, app);
    if (!known || !app_uses_pipe_readiness(*known)) co_return std::nullopt;
    id = known->id;
  }
  // A start marks the app "starting" before it knows its worker; a worker that ends before it was
  // seen running leaves that record naming none.
  auto starting = [&](const ReadinessTable& readiness) {
    auto found = readiness.find(id);
    if (found == readiness.end() || found->second.value("status", Json()) != "starting") return false;
    const Json named = found->second.value("shell_id", Json());
    return named == record.id || named.is_null();
  };
  // A first look under the read lock avoids reading the log for a worker that was no longer
  // starting.
  if (!state->app_readiness->read(starting)) co_return std::nullopt;
  auto reading = async::spawn_blocking(start_failure_reason, record.stderr_log, *record.exit_code);
  auto reason = co_await std::move(reading);
  if (!reason) co_return std::nullopt;
  Json failed = {{"app_id", id}, {"error", *reason}, {"shell_id", record.id}, {"status", "error"}};
  // The record may have changed while the log was being read, so the test is repeated under the
  // write lock. If a new worker has put its own id there meanwhile, its record is left alone.
  const bool stored = state->app_readiness->write([&](ReadinessTable& readiness) {
    if (!starting(readiness)) return false;
    readiness.insert_or_assign(id, failed);
    return true;
  });
  if (!stored) co_return std::nullopt;
  co_return failed;
}

// `record` and `shell` refer into `event`, which the coroutine holds by value, so they stay valid
// across each co_await. Events of shells that are not app workers, or name no app, end here.
asio::awaitable<void> relay_event(SharedState state, velmor::NativeShellEvent event) {
  const velmor::NativeShellRecord& record = event.record;
  if (!record.is_app_worker || !record.app_id) co_return;
  std::string app = *record.app_id;
  const std::string& shell = event.shell_id;
  std::string event_type;
  bool running_default = false;
  std::optional<Json> start_failure;
  // How an app worker ended, so that a page can say why it stopped.
  Json exit = nullptr;
  switch (event.kind) {
    case velmor::NativeShellEventKind::Spawned:
      event_type = "zez_shell_spawned";
      if (auto entry = running_app_from_record(record)) {
        upsert_running_app(*state, std::move(*entry));
        running_default = true;
      }
      break;
    case velmor::NativeShellEventKind::Updated:
      event_type = "zez_shell_updated";
      if (auto entry = running_app_from_record(record)) {
        upsert_running_app(*state, std::move(*entry));
      } else {
        // An update that yields no entry removes the running one, but readiness is dropped only if
        // the worker has stopped; a live worker without a usable port keeps its record.
        remove_running_app(*state, app, shell);
        if (record.status != velmor::VelmorNativeShellStatus::running) forget_worker_readiness(*state, app, shell);
      }
      break;
    case velmor::NativeShellEventKind::Exited: {
      event_type = "zez_shell_exited";
      exit = Json{{"exit_code", record.exit_code ? Json(*record.exit_code) : Json(nullptr)},
                  {"exit_signal", record.exit_signal ? Json(*record.exit_signal) : Json(nullptr)}};
      // Removed before the readiness steps, because forget_worker_readiness asks whether the app
      // still has a running entry.
      remove_running_app(*state, app, shell);
      auto recording = record_start_failure(state, app, record);
      start_failure = co_await std::move(recording);
      // A stored failure names this shell, so forgetting readiness here would erase the error just
      // recorded.
      if (!start_failure) forget_worker_readiness(*state, app, shell);
      break;
    }
    case velmor::NativeShellEventKind::Removed: co_return;
  }

  // This comes after the switch because mark_worker_starting needs the running entry added there.
  // It runs on each event of a live pipe worker, so ensure_pipe_bridge is called repeatedly for
  // the same shell, and for apps without pipe readiness too.
  if (record.backend == "pipe" && record.status == velmor::VelmorNativeShellStatus::running) {
    {
      const AppRegistry registry = snapshot_app_registry(*state);
      const AppManifest* known = find_app(registry, app);
      if (known && app_uses_pipe_readiness(*known)) mark_worker_starting(*state, known->id, shell);
    }
    RunningApp worker;
    worker.app_id = app;
    worker.shell_id = shell;
    const auto executor = co_await asio::this_coro::executor;
    ensure_pipe_bridge(state, worker, executor);
  }
  std::optional<Json> payload;
  co_await publish_app_running_changed(state, std::move(app), std::move(event_type), std::move(payload),
                                       running_default, std::move(exit));
  // After the running change, so that what a page shows last is why the worker failed.
  if (start_failure) {
    Json readiness_changed = {{"app_id", (*start_failure)["app_id"]}, {"readiness", *start_failure}};
    publish_apps_event(*state, "app_readiness_changed", std::move(readiness_changed));
  }
}

}  // namespace

std::optional<RunningApp> running_app_from_record(const velmor::NativeShellRecord& record) {
  if (record.status != velmor::VelmorNativeShellStatus::running || !record.is_app_worker || !record.app_id)
    return std::nullopt;
  auto port_text = record.env_overrides.find("ZV_APP_WORKER_PORT");
  // The environment is consulted only when the override is absent. An override that is present but
  // invalid gives no entry, even if the environment holds a good port.
  if (port_text == record.env_overrides.end()) {
    port_text = record.env.find("ZV_APP_WORKER_PORT");
    if (port_text == record.env.end()) return std::nullopt;
  }
  auto port = parse_port(port_text->second);
  if (!port) return std::nullopt;
  RunningApp entry;
  entry.app_id = *record.app_id;
  entry.port = *port;
  entry.shell_id = record.id;
  if (!record.label.empty()) entry.label = record.label;
  entry.source = "velmor_framework_native";
  // Milliseconds become fractional seconds: 1500 gives 1.5.
  entry.created_at = static_cast<double>(record.created_at_ms) / 1000;
  entry.updated_at = static_cast<double>(record.updated_at_ms) / 1000;
  const double uptime = unix_now() - entry.created_at;
  // A creation time ahead of the system clock gives an uptime of 0 rather than a negative one.
  entry.uptime = uptime > 0 ? uptime : 0;
  return entry;
}

asio::awaitable<void> run_apps_lifecycle_task(SharedState state, velmor::EventReceiver events) {
  for (;;) {
    auto received = co_await events.recv();
    if (std::holds_alternative<async::Closed>(received)) co_return;
    // Events were missed, so single updates can no longer be relied on; the whole table is
    // replaced and one catalog snapshot is published in place of the lost changes. If the scan
    // fails, the old table stays and the loop goes on.
    if (std::holds_alternative<async::Lagged<velmor::NativeShellEvent>>(received)) {
      AppRegistry registry = snapshot_app_registry(*state);
      auto scanned = co_await async::spawn_blocking(rescan, std::move(registry), app_worker_dirs(state->velmor_manager));
      if (!scanned) {
        log::warn(kAppsLifecycleLog, "failed to rescan running app workers", {{"error", scanned.error().message()}});
        continue;
      }
      replace_running_apps(*state, std::move(*scanned));
      co_await publish_catalog_snapshot(state);
      continue;
    }
    auto& event = std::get<velmor::NativeShellEvent>(received);
    co_await relay_event(state, std::move(event));
  }
}

void spawn_apps_lifecycle_task(SharedState state, asio::any_io_executor executor) {
  if (!state->velmor_manager) return;
  // Subscribing before the coroutine is spawned means that events raised before its first run
  // already have a subscriber. It must also precede the move of `state` below.
  auto events = velmor::subscribe_manager_events(*state->velmor_manager);
  asio::co_spawn(executor, run_apps_lifecycle_task(std::move(state), std::move(events)), asio::detached);
}

}  // namespace zov::server
