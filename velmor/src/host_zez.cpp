#include "velmor/host_zez.hpp"

#include <signal.h>

#include <limits>

#include "velmor/host_events.hpp"
#include "velmor/host_input.hpp"
#include "velmor/host_logs.hpp"
#include "velmor/host_records.hpp"
#include "velmor/host_streams.hpp"
#include "velmor/terminate.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/text.hpp"

namespace zov::velmor {
namespace {

constexpr std::int64_t kInvalidParams = -32602;
constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kNotFound = -32004;
constexpr std::int64_t kActionFailed = -32000;
constexpr std::int64_t kForbidden = -32003;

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

// The shell's logs sent as `zez.logs.initial`, the socket following the shell from where they end;
// false for a shell this hub does not know while no peer might own it (an unknown shell reads as
// two empty logs while one might).
Result<bool> open_logs(socketio::SocketPtr socket, NativeHostState state, std::string shell_id, bool additional,
                       bool peer_connected) {
  auto shell = get_shell_record(state.manager, shell_id);
  if (!shell) return fail(shell.error());
  if (!*shell && !peer_connected) return false;
  follow_shell_logs(socket, state, shell_id, additional);
  auto sent = send_opened_logs(state, socket, shell_id, *shell, [&](std::string stdout_text, std::string stderr_text) {
    Json logs = {{"jsonrpc", "2.0"},
                 {"method", "zez.logs.initial"},
                 {"params",
                  {{"shell_id", shell_id},
                   {"stdout", std::move(stdout_text)},
                   {"stderr", std::move(stderr_text)},
                   {"io_metadata", Json::array()}}}};
    socket->emit("zez_notification", Json::array({std::move(logs)}));
  });
  if (!sent) {
    unfollow_shell_logs(socket, state, shell_id);
    return fail(sent.error());
  }
  return true;
}

// "additional": the socket follows this shell besides the others, as one client watching several
// terminals does; else in their place.
asio::awaitable<Json> logs_open_reply(Id id, socketio::SocketPtr socket, NativeHostState state, Json params) {
  auto shell_id = text_param(params, "shell_id");
  if (!shell_id) co_return invalid(id, "shell_id is required");
  const bool additional = true_param(params, "additional");
  if (true_param(params, "projection")) {
    follow_shell_logs(socket, state, *shell_id, additional);
    socket->join("shell:" + *shell_id);
    co_return result_reply(id, {{"accepted", true}, {"shell_id", *shell_id}});
  }
  if (trim(*shell_id).empty())
    co_return json_rpc_error_reply(id, kNotFound, "Shell not found: " + *shell_id, "not_found", shell_id);
  const bool peer_connected = peer_count(state) > 0;
  auto opened = co_await async::spawn_blocking(open_logs, socket, state, *shell_id, additional, peer_connected);
  if (!opened) co_return json_rpc_error_reply(id, kNotFound, opened.error().message(), "not_found", shell_id);
  if (!*opened) co_return json_rpc_error_reply(id, kNotFound, "Shell not found: " + *shell_id, "not_found", shell_id);
  co_return result_reply(id, {{"accepted", true}, {"shell_id", *shell_id}});
}

Json logs_close_reply(const Id& id, const socketio::SocketPtr& socket, const NativeHostState& state,
                      const Json& params) {
  if (auto shell_id = text_param(params, "shell_id")) unfollow_shell_logs(socket, state, *shell_id);
  return plain_reply(id);
}

asio::awaitable<Json> logs_truncate_reply(Id id, NativeHostState state) {
  auto purged = co_await async::spawn_blocking(purge_all_logs, state.manager);
  co_return purged ? plain_reply(id) : failed(id, purged.error());
}

asio::awaitable<Json> shell_purge_reply(Id id, NativeHostState state, Json params) {
  auto shell_id = text_param(params, "shell_id");
  if (!shell_id) co_return invalid(id, "shell_id is required");
  auto purged = co_await async::spawn_blocking(purge_shell, state.manager, *shell_id);
  if (!purged) co_return json_rpc_error_reply(id, kActionFailed, purged.error().message(), "action_failed", shell_id);
  notify_shell_removed(state, *shell_id);
  co_return plain_reply(id);
}

asio::awaitable<Json> exited_purge_reply(Id id, NativeHostState state) {
  auto purged = co_await async::spawn_blocking(purge_finished_shells, state.manager);
  if (!purged) co_return failed(id, purged.error());
  for (const auto& shell_id : *purged) notify_shell_removed(state, shell_id);
  co_return plain_reply(id);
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

namespace {

// The streams and the peers follow what the sockets now follow.
void reconcile_followed_logs(const NativeHostState& state) {
  if (state.io) {
    if (auto started = start_log_stream(state); !started)
      log::warn("velmor::native_host", "failed to start log streams", {{"error", started.error().message()}});
  }
  emit_peer_subscriptions(state);
}

}  // namespace

void follow_shell_logs(const socketio::SocketPtr& socket, const NativeHostState& state, const std::string& shell_id,
                       bool additional) {
  if (additional) {
    if (!add_log_subscription(state, socket->id(), shell_id)) return;
  } else {
    for (const auto& previous : set_log_subscription(state, socket->id(), shell_id))
      if (previous != shell_id) socket->leave("shell:" + previous);
  }
  reconcile_followed_logs(state);
}

void unfollow_shell_logs(const socketio::SocketPtr& socket, const NativeHostState& state,
                         const std::string& shell_id) {
  if (!drop_log_subscription(state, socket->id(), shell_id)) return;
  socket->leave("shell:" + shell_id);
  reconcile_followed_logs(state);
}

asio::awaitable<void> answer_zez_request(socketio::SocketPtr socket, Json request, NativeHostState state,
                                         HubAccess access, socketio::Ack ack) {
  auto reply = co_await dispatch_zez_request(std::move(socket), std::move(request), std::move(state), access);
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

asio::awaitable<Json> dispatch_zez_request(socketio::SocketPtr socket, Json request, NativeHostState state,
                                           HubAccess access) {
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
  const bool reads = method == "zez.dashboard.open" || method == "zez.dashboard.refresh" ||
                     method == "zez.logs.open" || method == "zez.logs.close";
  if (access == HubAccess::scoped && !reads)
    co_return json_rpc_error_reply(id, kForbidden, "Not allowed with a scoped token: " + method, "forbidden");
  if (method == "zez.dashboard.open") {
    socket->join("zez:dashboard");
    co_return dashboard_state_reply(id, true, state.manager);
  }
  if (method == "zez.dashboard.refresh") co_return dashboard_state_reply(id, false, state.manager);
  if (method == "zez.logs.open") {
    auto reply = co_await logs_open_reply(id, std::move(socket), std::move(state), std::move(params));
    co_return reply;
  }
  if (method == "zez.logs.close") co_return logs_close_reply(id, socket, state, params);
  if (method == "zez.logs.truncate") {
    auto reply = co_await logs_truncate_reply(id, std::move(state));
    co_return reply;
  }
  if (method == "zez.shell.purge") {
    auto reply = co_await shell_purge_reply(id, std::move(state), std::move(params));
    co_return reply;
  }
  if (method == "zez.exited.purge") {
    auto reply = co_await exited_purge_reply(id, std::move(state));
    co_return reply;
  }
  if (method == "zez.shell.input") {
    auto reply = co_await input_reply(id, std::move(state), std::move(params), has_params);
    co_return reply;
  }
  // Signals and shutdowns wait for processes: off the I/O threads.
  using Blocking = Json (*)(const Id&, const NativeHostState&, const Json&);
  Blocking blocking = nullptr;
  if (method == "zez.shell.terminate") blocking = terminate_reply;
  if (method == "zez.pid.terminate") blocking = pid_reply;
  if (method == "zez.app.shutdown") blocking = app_shutdown_reply;
  if (method == "zez.shutdown") blocking = shutdown_scope_reply;
  if (blocking != nullptr) {
    auto reply = co_await async::spawn_blocking(blocking, id, std::move(state), std::move(params));
    if (!reply) co_return failed(id, reply.error());
    co_return std::move(*reply);
  }
  co_return json_rpc_error_reply(id, kMethodNotFound, "Method not found: " + method, "method_not_found");
}

}  // namespace zov::velmor
