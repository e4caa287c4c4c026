#pragma once
// The background relay from velmor's shell events to the apps: running-app entries, the "starting"
// record of a pipe-readiness worker, worker pipe bridges and app_running_changed events.

#include <optional>

#include "apps/running_app_records.hpp"
#include "server_state.hpp"
#include "velmor/manager.hpp"
#include "velmor/record.hpp"
#include "zov/async/asio.hpp"

namespace zov::server {

// The running entry of a running app-worker record that names its app and a valid
// ZV_APP_WORKER_PORT (from its overrides, else its environment); none otherwise.
std::optional<RunningApp> running_app_from_record(const velmor::NativeShellRecord& record);

// Subscribes to the manager's events now and relays them on `executor` until the manager's event
// channel closes; nothing without a manager.
void spawn_apps_lifecycle_task(SharedState state, asio::any_io_executor executor);

asio::awaitable<void> run_apps_lifecycle_task(SharedState state, velmor::EventReceiver events);

}  // namespace zov::server
