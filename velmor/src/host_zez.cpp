#include "velmor/host_zez.hpp"

#include <signal.h>

#include <limits>

#include "velmor/host_input.hpp"
#include "velmor/host_records.hpp"
#include "velmor/terminate.hpp"
#include "zov/core/os_error.hpp"

namespace zov::velmor {
namespace {

constexpr std::int64_t kInvalidParams = -32602;
constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kNotFound = -32004;
constexpr std::int64_t kActionFailed = -32000;

using Id = std::optional<std::string>;

Json result_reply(const Id& id, Json result) {
  return {{"jsonrpc", "2.0"}, {"id", id ? Json(*id) : Json(nullptr)}, {"result", std::move(result)}};
}

Json plain_reply(const Id& id) { return result_reply(id, {{"ok", true}}); }

Json invalid(const Id& id, std::string_view message) {
  return json_rpc_error_reply(id, kInvalidParams, message, "invalid_params");
}

Json failed(const Id& id, const Error& error) {
  return json_rpc_error_reply(id, kActionFailed, error.message(), "action_failed");
}

std::optional<std::string> text_param(const Json& params, const char* name) {
  auto it = params.find(name);
  return it != params.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

bool true_param(const Json& params, const char* name) {
  auto it = params.find(name);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

Json shutdown_reply(const Id& id, const Result<VelmorShutdownResult>& result) {
  if (!result) return failed(id, result.error());
  return result_reply(id, {{"ok", true}, {"shutdown", serialize_shutdown_result(*result)}});
}

Json terminate_reply(const Id& id, const NativeHostState& state, const Json& params) {
  auto shell_id = text_param(params, "shell_id");
  if (!shell_id) return invalid(id, "shell_id is required");
  auto terminated = terminate_shell(state.manager, *shell_id);
  if (!terminated)
    return json_rpc_error_reply(id, kActionFailed, terminated.error().message(), "action_failed", shell_id);
  if (!*terminated) return json_rpc_error_reply(id, kNotFound, "Shell not found", "not_found", shell_id);
  return plain_reply(id);
}

Json pid_reply(const Id& id, const NativeHostState& state, const Json& params) {
  auto pid = params.find("pid");
  if (pid == params.end() || !pid->is_number_integer()) return invalid(id, "pid is required");
  if (pid->is_number_unsigned() && pid->get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
    return invalid(id, "pid is required");
  auto terminated = terminate_pid(state.manager, pid->get<std::int64_t>());
  return terminated ? plain_reply(id) : failed(id, terminated.error());
}

Json app_shutdown_reply(const Id& id, const NativeHostState& state, const Json& params) {
  auto app_id = text_param(params, "app_id");
  if (!app_id) return invalid(id, "app_id is required");
  return shutdown_reply(id, shutdown_group(state.manager, *app_id));
}

Json shutdown_scope_reply(const Id& id, const NativeHostState& state, const Json& params) {
  const std::string scope = text_param(params, "scope").value_or("tree");
  if (scope == "tree") return shutdown_reply(id, shutdown_tree(state.manager, {}));
  if (scope == "all" || scope == "shells") return shutdown_reply(id, shutdown_all(state.manager));
  return failed(id, Error("Unknown shutdown scope: " + scope));
}

asio::awaitable<Json> input_reply(Id id, NativeHostState state, Json params, bool has_params) {
  if (!has_params) co_return invalid(id, "params are required");
  auto shell_id = text_param(params, "shell_id");
  if (!shell_id) co_return invalid(id, "shell_id is required");
  std::string source = "dashboard";
  std::optional<std::string> data = text_param(params, "data");
  const bool append_newline = true_param(params, "append_newline");
  const bool eof = true_param(params, "eof");
  auto routed = co_await route_shell_input(std::move(state), *shell_id, std::move(data), append_newline, eof,
                                           std::move(source));
  if (routed) co_return plain_reply(id);
  co_return json_rpc_error_reply(id, routed.error().status, routed.error().message, "action_failed", shell_id);
}

}  // namespace

asio::awaitable<void> answer_zez_request(socketio::SocketPtr socket, Json request, NativeHostState state,
                                         socketio::Ack ack) {
  auto reply = co_await dispatch_zez_request(std::move(socket), std::move(request), std::move(state));
  ack(Json::array({std::move(reply)}));
}

Result<void> terminate_pid(const NativeManager& manager, std::int64_t pid) {
  if (pid < 1 || pid > std::numeric_limits<std::int32_t>::max()) return fail("invalid pid: " + std::to_string(pid));
  auto live = list_live_shells(manager);
  if (!live) return fail(live.error());
  const bool known = std::ranges::any_of(*live, [pid](const NativeShellRecord& shell) {
    return shell.status == VelmorNativeShellStatus::running && static_cast<std::int64_t>(shell.pid) == pid;
  });
  if (!known) return fail("pid " + std::to_string(pid) + " is not a running shell of this hub");
  if (::kill(static_cast<pid_t>(pid), SIGTERM) != 0)
    return fail("failed to terminate pid " + std::to_string(pid), os_error(errno));
  return {};
}

asio::awaitable<Json> dispatch_zez_request(socketio::SocketPtr socket, Json request, NativeHostState state) {
  Id id;
  std::string method;
  Json params = Json::object();
  bool has_params = false;
  if (request.is_object()) {
    if (auto it = request.find("id"); it != request.end() && it->is_string()) id = it->get<std::string>();
    if (auto it = request.find("method"); it != request.end() && it->is_string()) method = it->get<std::string>();
    if (auto it = request.find("params"); it != request.end() && it->is_object()) {
      params = *it;
      has_params = true;
    }
  }
  if (method == "zez.dashboard.open") {
    socket->join("zez:dashboard");
    co_return dashboard_state_reply(id, true, state.manager);
  }
  if (method == "zez.dashboard.refresh") co_return dashboard_state_reply(id, false, state.manager);
  if (method == "zez.shell.input") {
    auto reply = co_await input_reply(id, std::move(state), std::move(params), has_params);
    co_return reply;
  }
  if (method == "zez.shell.terminate") co_return terminate_reply(id, state, params);
  if (method == "zez.pid.terminate") co_return pid_reply(id, state, params);
  if (method == "zez.app.shutdown") co_return app_shutdown_reply(id, state, params);
  if (method == "zez.shutdown") co_return shutdown_scope_reply(id, state, params);
  co_return json_rpc_error_reply(id, kMethodNotFound, "Method not found: " + method, "method_not_found");
}

}  // namespace zov::velmor
