#pragma once
// The framework-shells hub: an HTTP service on its own loopback listener, thread and runtime.
// Its routes come with the hub's API; until then every path answers 404.

#include <cstdint>
#include <memory>
#include <string>

#include "velmor/manager.hpp"
#include "zov/core/env.hpp"
#include "zov/core/error.hpp"

namespace zov::velmor {

struct NativeHostConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system chooses
  bool require_auth = true;
};

class NativeHost;
struct NativeHostDeleter {
  void operator()(NativeHost* host) const;  // stops the hub first
};
using NativeHostHandle = std::unique_ptr<NativeHost, NativeHostDeleter>;

// Binds the listener and starts the hub thread; returns once the thread runs.
Result<NativeHostHandle> start_native_host(const NativeHostConfig& config, NativeManager manager);

// "http://" + the bound address and port.
std::string host_base_url(const NativeHost& host);

// What every velmor child receives: the manager's velmor variables, and the hub's URL as
// ZV_FRAMEWORK_URL and FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL.
EnvMap host_child_env(const NativeHost& host);

const NativeManager& host_manager(const NativeHost& host);

// Stops serving and joins the hub thread.
Result<void> close_native_host(NativeHostHandle host);

}  // namespace zov::velmor
