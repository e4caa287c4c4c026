#pragma once
// Workers that a local tool may debug, the debug call over a worker's pipe, and its reply routing.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "pipe/app_worker_pipe_bridge.hpp"
#include "request_types/http_records.hpp"
#include "zov/async/oneshot.hpp"

namespace zov::server {

// ZOV_RUNTIME_DEBUG is "1", "on", "yes" or "true", trimmed and case-insensitive.
bool runtime_debug_env_enabled();

struct PendingDebugRequest {
  std::string request_id;
  async::OneshotSender<pipe::PipeEnvelope> reply;
};

struct RuntimeDebugBridge {
  std::string app_id;
  std::string shell_id;
  std::string instance_id;
  SharedPipeSink sink;

  std::mutex mutex;  // guards pending and closed
  std::optional<PendingDebugRequest> pending;
  bool closed = false;
};

struct RuntimeDebugRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<RuntimeDebugBridge>> bridges;
};

// The registry once a worker has registered; null before.
std::shared_ptr<RuntimeDebugRegistry> runtime_debug_registry();

// Held by the pipe bridge; dropping it unregisters the worker.
class RuntimeDebugRegistration {
 public:
  RuntimeDebugRegistration(std::shared_ptr<RuntimeDebugRegistry> registry, std::shared_ptr<RuntimeDebugBridge> bridge)
      : registry_(std::move(registry)), bridge_(std::move(bridge)) {}
  RuntimeDebugRegistration(RuntimeDebugRegistration&&) = default;
  RuntimeDebugRegistration& operator=(RuntimeDebugRegistration&&) = default;
  ~RuntimeDebugRegistration();
  const std::shared_ptr<RuntimeDebugBridge>& bridge() const { return bridge_; }

 private:
  std::shared_ptr<RuntimeDebugRegistry> registry_;
  std::shared_ptr<RuntimeDebugBridge> bridge_;
};

// None while debugging is off; "runtimeDebug.duplicateBridge" when the shell is registered already.
Result<std::optional<RuntimeDebugRegistration>> register_runtime_debug_bridge(const std::string& app_id,
                                                                              const std::string& shell_id,
                                                                              SharedPipeSink sink);
bool route_runtime_debug_response(RuntimeDebugBridge& bridge, pipe::PipeEnvelope envelope);
void close_runtime_debug_bridge(RuntimeDebugBridge& bridge);

Result<std::shared_ptr<RuntimeDebugBridge>> resolve_debug_target(RuntimeDebugRegistry& registry,
                                                                 const records::DebugTarget& target);

asio::awaitable<Result<pipe::PipeEnvelope>> call_runtime_debug(std::shared_ptr<RuntimeDebugBridge> bridge,
                                                               std::string method, std::optional<Json> params,
                                                               std::chrono::seconds limit);

}  // namespace zov::server
