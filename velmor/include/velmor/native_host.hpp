#pragma once
// The framework-shells hub: an HTTP and socket.io service on its own loopback listener, with its
// own thread pool and I/O context apart from the server's.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmor/host_state.hpp"
#include "velmor/manager.hpp"
#include "zov/core/env.hpp"
#include "zov/core/error.hpp"
#include "zov/http/router.hpp"

namespace zov::velmor {

struct NativeHostConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the system chooses
  bool require_auth = true;
  // Browser origins besides the hub's own, such as the server that bridges it.
  std::vector<std::string> allowed_origins;
  // How long a stop waits for open connections before it drops them.
  std::chrono::milliseconds stop_deadline{5000};
};

class NativeHost;
struct NativeHostDeleter {
  void operator()(NativeHost* host) const;  // stops the hub first, discarding the result
};
using NativeHostHandle = std::unique_ptr<NativeHost, NativeHostDeleter>;

// Binds the first address `host` resolves to and starts the hub thread; returns once it runs.
Result<NativeHostHandle> start_native_host(const NativeHostConfig& config, NativeManager manager);

// "http://" + the bound address and port.
std::string host_base_url(const NativeHost& host);

// What every velmor child receives: the manager's velmor variables, and the hub's URL as
// ZV_FRAMEWORK_URL and FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL unless already set.
EnvMap host_child_env(const NativeHost& host);

const NativeManager& host_manager(const NativeHost& host);

// The route table, every route bound to `state`.
http::Router build_host_router(const NativeHostState& state);

// Closes socket.io connections, stops serving and joins the hub thread; connections still open
// at the deadline are dropped. A second call does nothing and succeeds.
Result<void> stop_native_host(NativeHost& host);

// Stops the hub and releases it.
Result<void> shutdown_native_host(NativeHostHandle host);

}  // namespace zov::velmor
