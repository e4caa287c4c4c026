#include "pipe/runtime_debug_pipe.hpp"

#include "core/instance_id.hpp"
#include "pipe/envelope_replies.hpp"
#include "zov/core/env.hpp"
#include "zov/core/text.hpp"

namespace zov::server {
namespace {

std::mutex registry_creation;
std::shared_ptr<RuntimeDebugRegistry> registry_cell;

std::shared_ptr<RuntimeDebugRegistry> ensure_registry() {
  std::lock_guard lock(registry_creation);
  if (!registry_cell) registry_cell = std::make_shared<RuntimeDebugRegistry>();
  return registry_cell;
}

// Clears the call's pending slot on every way out, unless a reply or a close got there first.
class PendingDebugGuard {
 public:
  PendingDebugGuard(std::shared_ptr<RuntimeDebugBridge> bridge, std::string request_id)
      : bridge_(std::move(bridge)), request_id_(std::move(request_id)) {}
  PendingDebugGuard(const PendingDebugGuard&) = delete;
  PendingDebugGuard& operator=(const PendingDebugGuard&) = delete;
  ~PendingDebugGuard() {
    std::optional<PendingDebugRequest> cleared;  // its channel end goes after the unlock
    std::lock_guard lock(bridge_->mutex);
    if (bridge_->pending && bridge_->pending->request_id == request_id_) cleared.swap(bridge_->pending);
  }

 private:
  std::shared_ptr<RuntimeDebugBridge> bridge_;
  std::string request_id_;
};

}  // namespace

bool runtime_debug_env_enabled() {
  auto value = env_text("ZOV_RUNTIME_DEBUG");
  return value && parse_truthy_text(*value);
}

std::shared_ptr<RuntimeDebugRegistry> runtime_debug_registry() {
  std::lock_guard lock(registry_creation);
  return registry_cell;
}

RuntimeDebugRegistration::~RuntimeDebugRegistration() {
  if (!bridge_) return;
  close_runtime_debug_bridge(*bridge_);
  std::lock_guard lock(registry_->mutex);
  auto it = registry_->bridges.find(bridge_->shell_id);
  if (it != registry_->bridges.end() && it->second == bridge_) registry_->bridges.erase(it);
}

Result<std::optional<RuntimeDebugRegistration>> register_runtime_debug_bridge(const std::string& app_id,
                                                                              const std::string& shell_id,
                                                                              SharedPipeSink sink) {
  if (!runtime_debug_env_enabled()) return std::optional<RuntimeDebugRegistration>();
  auto registry = ensure_registry();
  auto instance_id = generate_instance_id();
  if (!instance_id) return fail(instance_id.error());
  auto bridge = std::make_shared<RuntimeDebugBridge>();
  bridge->app_id = app_id;
  bridge->shell_id = shell_id;
  bridge->instance_id = std::move(*instance_id);
  bridge->sink = std::move(sink);
  {
    std::lock_guard lock(registry->mutex);
    if (!registry->bridges.emplace(shell_id, bridge).second) return fail("runtimeDebug.duplicateBridge");
  }
  return std::optional<RuntimeDebugRegistration>(std::in_place, std::move(registry), std::move(bridge));
}

bool route_runtime_debug_response(RuntimeDebugBridge& bridge, pipe::PipeEnvelope envelope) {
  if (envelope.kind != pipe::PipeMessageKind::response && envelope.kind != pipe::PipeMessageKind::error) return false;
  std::optional<PendingDebugRequest> taken;
  {
    std::lock_guard lock(bridge.mutex);
    if (!bridge.pending) return false;
    const auto& id = bridge.pending->request_id;
    if (envelope.id != id || envelope.correlation_id != id || envelope.target_nid != pipe::kServerNodeNid ||
        envelope.target_name != pipe::kServerNodeName)
      return false;
    taken.swap(bridge.pending);
  }
  taken->reply.send(std::move(envelope));
  return true;
}

void close_runtime_debug_bridge(RuntimeDebugBridge& bridge) {
  std::optional<PendingDebugRequest> dropped;
  std::lock_guard lock(bridge.mutex);
  bridge.closed = true;
  dropped.swap(bridge.pending);
}

Result<std::shared_ptr<RuntimeDebugBridge>> resolve_debug_target(RuntimeDebugRegistry& registry,
                                                                 const records::DebugTarget& target) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.bridges.find(target.shell_id);
  if (it == registry.bridges.end() || it->second->app_id != target.app_id ||
      it->second->shell_id != target.shell_id || it->second->instance_id != target.instance_id)
    return fail("runtimeDebug.staleTarget");
  return it->second;
}

asio::awaitable<Result<pipe::PipeEnvelope>> call_runtime_debug(std::shared_ptr<RuntimeDebugBridge> bridge,
                                                               std::string method, std::optional<Json> params,
                                                               std::chrono::seconds limit) {
  if (limit <= std::chrono::seconds(0) || limit > std::chrono::seconds(30)) co_return fail("runtimeDebug.invalidTimeout");
  auto request_id = generate_instance_id();
  if (!request_id) co_return fail(request_id.error());
  auto [reply_sender, reply] = async::oneshot<pipe::PipeEnvelope>();
  {
    std::lock_guard lock(bridge->mutex);
    if (bridge->closed) co_return fail("runtimeDebug.disconnected");
    if (bridge->pending) co_return fail("runtimeDebug.busy");
    bridge->pending.emplace(PendingDebugRequest{*request_id, std::move(reply_sender)});
  }
  PendingDebugGuard guard(bridge, *request_id);

  pipe::PipeEnvelope envelope;
  envelope.kind = pipe::PipeMessageKind::request;
  envelope.id = *request_id;
  envelope.method = std::move(method);
  envelope.origin_nid = pipe::kServerNodeNid;
  envelope.origin_name = std::string(pipe::kServerNodeName);
  envelope.correlation_id = *request_id;
  envelope.params = std::move(params);
  if (auto queued = queue_pipe_frame(*bridge->sink, envelope); !queued) co_return fail(queued.error());

  auto answer = co_await reply.wait_for(limit);
  if (std::holds_alternative<async::TimedOut>(answer))
    co_return fail("runtimeDebug.timeout: execution outcome may be unknown");
  if (std::holds_alternative<async::Closed>(answer)) co_return fail("runtimeDebug.disconnected");
  co_return std::move(std::get<0>(answer));
}

}  // namespace zov::server
