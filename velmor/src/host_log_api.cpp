#include "velmor/host_log_api.hpp"

#include <poll.h>

#include "velmor/host_extract.hpp"
#include "velmor/host_logs.hpp"
#include "velmor/output.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/records/http_body.hpp"

namespace zov::velmor {
namespace {

// A drain holds a blocking thread for its wait; longer asks are refused.
constexpr std::uint64_t kMaxDrainTimeoutMs = 1000;

// Lets output still on its way reach the log before the tail is read; its outcome does not matter.
// A pipe with an owner is not drained: the owner reads it into the log all along, and a byte taken
// here would be missing from its frames. The wait is on a copy of the descriptor, so the output
// lock is held for the read and the flush alone.
void drain_output(const NativeManager& manager, const NativeShellRecord& shell, std::uint64_t wait_ms) {
  if (!shell.capabilities.output_read) return;
  if (auto owned = shell_pipe_owned(manager, shell.id); !owned || *owned) return;
  auto wait_fd = live_output_wait_fd(manager, shell.id);
  if (!wait_fd || !*wait_fd) return;
  pollfd ready{(*wait_fd)->get(), POLLIN, 0};
  (void)::poll(&ready, 1, static_cast<int>(wait_ms));
  (void)read_shell_output(manager, shell.id, 0, 0);
  (void)flush_shell_output_log(manager, shell.id);
}

http::Response tail_answer(const NativeManager& manager, const std::string& shell_id, const LogTailQuery& query) {
  auto record = get_shell_record(manager, shell_id);
  if (!record) return host_error_response(internal_from_error(record.error()));
  if (!*record) return host_error_response(HostFailure{"Shell not found", 404});
  const bool want_stdout = query.stream == "stdout" || query.stream == "both";
  const bool want_stderr = query.stream == "stderr" || query.stream == "both";
  if (!want_stdout && !want_stderr)
    return host_error_response(HostFailure{"stream must be stdout, stderr, or both", 400});
  if (query.drain_timeout_ms > kMaxDrainTimeoutMs)
    return host_error_response(
        HostFailure{"drain_timeout_ms must be at most " + std::to_string(kMaxDrainTimeoutMs), 400});
  OrderedJson tail = OrderedJson::object();
  tail["shell_id"] = shell_id;
  tail["stdout"] = nullptr;
  tail["stderr"] = nullptr;
  if (want_stdout) {
    drain_output(manager, **record, query.drain_timeout_ms);
    auto slice = read_log_tail((*record)->stdout_log, query.bytes);
    if (!slice) return host_error_response(internal_from_error(slice.error()));
    tail["stdout"] = std::move(*slice);
  }
  if (want_stderr) {
    auto slice = read_log_tail((*record)->stderr_log, query.bytes);
    if (!slice) return host_error_response(internal_from_error(slice.error()));
    tail["stderr"] = std::move(*slice);
  }
  return host_data_response(tail);
}

}  // namespace

http::Handler handle_log_tail(NativeHostState state) {
  return [state = std::move(state)](http::Request request) -> asio::awaitable<http::Response> {
    auto shell_id = path_param(request, "shell_id");
    if (!shell_id) co_return std::move(shell_id.error());
    auto query = records::query<LogTailQuery>(request);
    if (!query) co_return std::move(query.error());
    auto answer = co_await async::spawn_blocking(tail_answer, state.manager, *shell_id, *query);
    if (!answer) co_return host_error_response(internal_from_error(answer.error()));
    co_return std::move(*answer);
  };
}

http::Handler handle_log_window(NativeHostState state) {
  return [state = std::move(state)](http::Request request) -> asio::awaitable<http::Response> {
    auto shell_id = path_param(request, "shell_id");
    if (!shell_id) co_return std::move(shell_id.error());
    auto query = records::query<LogWindowQuery>(request);
    if (!query) co_return std::move(query.error());
    auto task = co_await async::spawn_blocking_task(read_host_log_window, state.manager, *shell_id, *query);
    if (!task) co_return host_error_response(internal_from_error(task.error()));
    auto& window = *task;
    if (!window) co_return host_error_response(log_error_response(window.error()));
    co_return http::Response::json_text(200, R"({"ok":true,"data":)" + log_window_json(*window) + "}");
  };
}

http::Handler handle_log_raw(NativeHostState state) {
  return [state = std::move(state)](http::Request request) -> asio::awaitable<http::Response> {
    auto shell_id = path_param(request, "shell_id");
    if (!shell_id) co_return std::move(shell_id.error());
    auto query = records::query<LogRawQuery>(request);
    if (!query) co_return std::move(query.error());
    auto task = co_await async::spawn_blocking_task(read_host_log_raw, state.manager, *shell_id, *query);
    if (!task) co_return host_error_response(internal_from_error(task.error()));
    auto& raw = *task;
    if (!raw) co_return host_error_response(log_error_response(raw.error()));
    co_return host_data_response(OrderedJson(*raw));
  };
}

}  // namespace zov::velmor
