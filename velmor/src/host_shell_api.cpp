#include "velmor/host_shell_api.hpp"

#include "velmor/host_auth.hpp"
#include "velmor/host_extract.hpp"
#include "velmor/host_records.hpp"
#include "velmor/host_requests.hpp"
#include "velmor/shellspec.hpp"
#include "velmor/shellspec_spawn.hpp"
#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/records/http_body.hpp"

namespace zov::velmor {
namespace {

constexpr const char* kDefaultLabel = "velmor-shell";

OrderedJson payloads(std::vector<NativeShellRecord> entries) {
  OrderedJson out = OrderedJson::array();
  for (auto& entry : entries) out.push_back(shell_payload_from_entry(std::move(entry)));
  return out;
}

http::Response terminate_answer(const NativeHostState& state, const std::string& shell_id) {
  auto terminated = terminate_shell(state.manager, shell_id);
  if (!terminated) return host_error_response(internal_from_error(terminated.error()));
  if (!*terminated) return host_error_response(HostFailure{"Shell not found or not live", 404});
  OrderedJson data = OrderedJson::object();
  data["terminated"] = true;
  return host_data_response(data);
}

http::Response shutdown_answer(const Result<VelmorShutdownResult>& result) {
  if (!result) return host_error_response(internal_from_error(result.error()));
  return host_data_response(OrderedJson(serialize_shutdown_result(*result)));
}

http::Response create_answer(const NativeHostState& state, CreateShellRequest request) {
  if (request.command.empty()) return host_error_response(HostFailure{"Command required", 400});
  const std::string backend = request.backend.value_or("pty");
  NativeSpawnRequest spawn;
  spawn.label = request.label.value_or(request.spec_id.value_or(kDefaultLabel));
  spawn.spec_id = request.spec_id.value_or(spawn.label);
  spawn.command = std::move(request.command);
  spawn.cwd = std::move(request.cwd);
  spawn.log_dir = std::move(request.log_dir);
  spawn.subgroups = std::move(request.subgroups);
  spawn.env = std::move(request.env);
  spawn.env.try_emplace("ZV_FRAMEWORK_URL", state.base_url);
  Result<NativeShellRecord> created = fail("unreachable");
  if (backend == "pty") {
    spawn.interactive = request.pty_mode.value_or(PtyMode::interactive) == PtyMode::interactive;
    created = create_pty_shell(state.manager, std::move(spawn));
  } else if (backend == "pipe") {
    created = create_pipe_shell(state.manager, std::move(spawn));
  } else if (backend == "proc") {
    created = create_proc_shell(state.manager, std::move(spawn));
  } else {
    return host_error_response(HostFailure{"Unsupported backend: " + backend, 400});
  }
  if (!created) return host_error_response(internal_from_error(created.error()));
  return host_data_response(shell_payload_from_entry(std::move(*created)));
}

http::Response apply_answer(const NativeHostState& state, ShellspecApplyRequest request) {
  auto prepared = prepare_shellspec_apply(request.document, ShellspecContext{std::move(request.ctx), std::move(request.env)});
  if (!prepared) return host_error_response(internal_from_error(prepared.error()));
  auto applied = apply_shellspec(state.manager, *prepared, request.prune);
  if (!applied) return host_error_response(internal_from_error(applied.error()));
  return host_data_response(payloads(std::move(*applied)));
}

http::Response shutdown_scope_answer(const NativeHostState& state, const ShutdownRequest& request) {
  const std::string scope = request.scope.value_or("tree");
  if (scope == "tree") return shutdown_answer(shutdown_tree(state.manager, request.root_pids));
  if (scope == "all") return shutdown_answer(shutdown_all(state.manager));
  return host_error_response(HostFailure{"Unknown shutdown scope: " + scope, 400});
}

http::Response app_shutdown_answer(const NativeHostState& state, const std::string& app_id) {
  return shutdown_answer(shutdown_group(state.manager, app_id));
}

// Terminating and shutting down wait until process trees are gone: never on the hub's I/O thread.
template <class F, class... Args>
asio::awaitable<http::Response> answer_off_io_thread(F answer, Args... args) {
  auto response = co_await async::spawn_blocking(std::move(answer), std::move(args)...);
  if (!response) co_return host_error_response(internal_from_error(response.error()));
  co_return std::move(*response);
}

}  // namespace

http::Handler handle_runtime(NativeHostState state) {
  return [state = std::move(state)](http::Request) -> asio::awaitable<http::Response> {
    co_return host_data_response(host_capabilities_json(state));
  };
}

http::Handler handle_list_shells(NativeHostState state) {
  return [state = std::move(state)](http::Request) -> asio::awaitable<http::Response> {
    auto listed = list_shells(state.manager);
    if (!listed) co_return host_error_response(internal_from_error(listed.error()));
    co_return host_data_response(payloads(std::move(*listed)));
  };
}

http::Handler handle_get_shell(NativeHostState state) {
  return [state = std::move(state)](http::Request request) -> asio::awaitable<http::Response> {
    auto shell_id = path_param(request, "shell_id");
    if (!shell_id) co_return std::move(shell_id.error());
    auto record = get_shell_record(state.manager, *shell_id);
    if (!record) co_return host_error_response(internal_from_error(record.error()));
    if (!*record) co_return host_error_response(HostFailure{"Shell not found", 404});
    co_return host_data_response(shell_payload_from_entry(std::move(**record)));
  };
}

http::Handler handle_create_shell(NativeHostState state) {
  return [state = std::move(state)](http::Request request) -> asio::awaitable<http::Response> {
    auto body = records::json_body<CreateShellRequest>(request);
    if (!body) co_return std::move(body.error());
    if (auto refused = check_request_origin(state, request.headers)) co_return host_error_response(*refused);
    co_return create_answer(state, std::move(*body));
  };
}

http::Handler handle_apply_shellspec(NativeHostState state) {
  return [state = std::move(state)](http::Request request) -> asio::awaitable<http::Response> {
    auto body = records::json_body<ShellspecApplyRequest>(request);
    if (!body) co_return std::move(body.error());
    if (auto refused = check_request_origin(state, request.headers)) co_return host_error_response(*refused);
    co_return apply_answer(state, std::move(*body));
  };
}

http::Handler handle_terminate_shell(NativeHostState state) {
  return [state = std::move(state)](http::Request request) -> asio::awaitable<http::Response> {
    auto shell_id = path_param(request, "shell_id");
    if (!shell_id) co_return std::move(shell_id.error());
    if (auto refused = check_request_origin(state, request.headers)) co_return host_error_response(*refused);
    auto answer = co_await answer_off_io_thread(terminate_answer, state, *shell_id);
    co_return answer;
  };
}

http::Handler handle_shell_action(NativeHostState state) {
  return [state = std::move(state)](http::Request request) -> asio::awaitable<http::Response> {
    auto shell_id = path_param(request, "shell_id");
    if (!shell_id) co_return std::move(shell_id.error());
    auto body = records::json_body<ShellActionRequest>(request);
    if (!body) co_return std::move(body.error());
    if (auto refused = check_request_origin(state, request.headers)) co_return host_error_response(*refused);
    if (body->action != "terminate") co_return host_error_response(HostFailure{"Unknown action: " + body->action, 400});
    auto answer = co_await answer_off_io_thread(terminate_answer, state, *shell_id);
    co_return answer;
  };
}

http::Handler handle_app_shutdown(NativeHostState state) {
  return [state = std::move(state)](http::Request request) -> asio::awaitable<http::Response> {
    auto app_id = path_param(request, "app_id");
    if (!app_id) co_return std::move(app_id.error());
    if (auto refused = check_request_origin(state, request.headers)) co_return host_error_response(*refused);
    auto answer = co_await answer_off_io_thread(app_shutdown_answer, state, *app_id);
    co_return answer;
  };
}

http::Handler handle_shutdown(NativeHostState state) {
  return [state = std::move(state)](http::Request request) -> asio::awaitable<http::Response> {
    auto body = records::optional_json_body_as<records::Nested<ShutdownRequest>>(request);
    if (!body) co_return std::move(body.error());
    if (auto refused = check_request_origin(state, request.headers)) co_return host_error_response(*refused);
    ShutdownRequest shutdown = body->value_or(ShutdownRequest{});
    auto answer = co_await answer_off_io_thread(shutdown_scope_answer, state, std::move(shutdown));
    co_return answer;
  };
}

}  // namespace zov::velmor
