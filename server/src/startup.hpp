#pragma once
// The server's main body: start-up in a fixed order, serving, and the ordered stop.

#include <memory>
#include <string>
#include <vector>

#include "core/server_config.hpp"
#include "velmor/native_host.hpp"
#include "zov/async/asio.hpp"
#include "zov/core/error.hpp"

namespace zov::server {

struct ZezBridgeHost {
  velmor::NativeHostHandle host;
  std::string upstream_base_url;
  EnvMap child_env;
};

// Creates the velmor manager and starts its hub on 127.0.0.1 with a port the system picks; children
// reach the hub through the server's own URL.
Result<ZezBridgeHost> start_zez_bridge_host(const ServerConfig& config, const std::string& framework_url);

// `args` excludes the program name.
asio::awaitable<Result<void>> server_main(std::vector<std::string> args);

}  // namespace zov::server
