#pragma once
// The state every handler and pipe task shares; built once at start-up and never replaced.

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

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

// The worker an app currently runs on.
struct RunningApp {
  std::string app_id;
  std::string shell_id;
};

// App id to its running worker, behind a read/write lock.
struct RunningAppTable {
  std::shared_mutex mutex;
  std::map<std::string, RunningApp> apps;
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
  std::shared_ptr<RunningAppTable> running_apps = std::make_shared<RunningAppTable>();
  // How long an app intent waits for the target worker's reply.
  std::chrono::milliseconds app_intent_timeout{15'000};
};

using SharedState = std::shared_ptr<const ServerState>;

}  // namespace zov::server
