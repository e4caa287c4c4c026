#pragma once
// The state every handler and pipe task shares; built once at start-up and never replaced.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "apps/apps_event.hpp"
#include "apps/registry.hpp"
#include "apps/running_apps.hpp"
#include "apps/sio_routes.hpp"
#include "core/connection_auth.hpp"
#include "core/locked.hpp"
#include "core/server_config.hpp"
#include "framework_services/run_targets/run_target_registry.hpp"
#include "framework_services/scheduler/framework_scheduler.hpp"
#include "velmor/manager.hpp"
#include "zov/async/broadcast.hpp"
#include "zov/core/env.hpp"
#include "zov/core/json.hpp"
#include "zov/http/client.hpp"

namespace zov::server {

class AppTurns;
class PreviewListeners;

// Upstream of the velmor hub and the environment its children receive.
struct ZezBridgeInfo {
  std::string upstream_base_url;
  EnvMap child_env;
};

struct ServerState {
  std::shared_ptr<const ServerConfig> config;
  std::string instance_id;
  std::string framework_url;
  std::shared_ptr<const ConnectionAuth> auth = std::make_shared<const ConnectionAuth>();
  std::shared_ptr<http::HttpClient> http_client;
  std::optional<velmor::NativeManager> velmor_manager;
  // Closed at shutdown, which ends the browsers' event streams.
  async::Broadcast<AppsEvent> app_events{kAppsEventCapacity};
  ZezBridgeInfo zez_bridge;
  std::string runtime_bridge_url;
  // The environment at start, handed to the app launcher.
  EnvMap env_snapshot;
  std::shared_ptr<Locked<AppRegistry>> registry = std::make_shared<Locked<AppRegistry>>();
  std::shared_ptr<Locked<RunningAppTable>> running_apps = std::make_shared<Locked<RunningAppTable>>();
  std::shared_ptr<Locked<ReadinessTable>> app_readiness = std::make_shared<Locked<ReadinessTable>>();
  // Read from the manifests once at start-up; a reload does not change it.
  std::shared_ptr<const SioRouteTable> sio_routes = std::make_shared<const SioRouteTable>();
  std::shared_ptr<AppTurns> app_turns;
  // The one scheduler of the framework services, built with the state at start-up.
  framework::FrameworkScheduler scheduler = framework::start_framework_scheduler();
  // The live run-target routes, reached by the pipe methods, the HTTP routes and the tunnel.
  std::shared_ptr<run_targets::RunTargetRegistry> run_targets = std::make_shared<run_targets::RunTargetRegistry>();
  // The listeners of each live route's previews, made at start-up.
  std::shared_ptr<PreviewListeners> previews;
  // How long an app intent waits for the target worker's reply.
  std::chrono::milliseconds app_intent_timeout{15'000};
};

using SharedState = std::shared_ptr<const ServerState>;

}  // namespace zov::server
