#pragma once
// The state every handler and pipe task shares; built once at start-up and never replaced.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "app_registry.hpp"
#include "framework_services/scheduler/framework_scheduler.hpp"
#include "server_config.hpp"
#include "velmor/manager.hpp"
#include "zov/async/broadcast.hpp"
#include "zov/core/json.hpp"
#include "zov/http/client.hpp"

namespace zov::server {

// Upstream of the velmor hub and the environment its children receive.
struct ZezBridgeInfo {
  std::string upstream_base_url;
  EnvMap child_env;
};

// App lifecycle events for the browsers' event streams.
using AppEvent = Json;

struct ServerState {
  std::shared_ptr<const ServerConfig> config;
  std::string instance_id;
  std::string framework_url;
  std::shared_ptr<http::HttpClient> http_client;
  velmor::NativeManager velmor_manager;
  async::Broadcast<AppEvent> app_events{64};
  ZezBridgeInfo zez_bridge;
  std::string runtime_bridge_url;
  std::shared_ptr<Locked<AppRegistry>> registry = std::make_shared<Locked<AppRegistry>>();
  std::shared_ptr<Locked<RunningAppTable>> running_apps = std::make_shared<Locked<RunningAppTable>>();
  // The one scheduler of the framework services, built with the state at start-up.
  framework::FrameworkScheduler scheduler = framework::start_framework_scheduler();
  // How long an app intent waits for the target worker's reply.
  std::chrono::milliseconds app_intent_timeout{15'000};
};

using SharedState = std::shared_ptr<const ServerState>;

}  // namespace zov::server
