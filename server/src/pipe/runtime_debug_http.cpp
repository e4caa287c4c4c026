#include "pipe/runtime_debug_http.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "core/allocator_stats.hpp"
#include "core/instance_id.hpp"
#include "core/zov_paths.hpp"
#include "pipe/runtime_debug_pipe.hpp"
#include "request_types/http_records.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/private_files.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

std::mutex token_mutex;
std::optional<std::string> token_cell;

std::optional<std::string> runtime_debug_token() {
  std::lock_guard lock(token_mutex);
  return token_cell;
}

Result<void> ensure_private_directory(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    if (const int error = create_private_directories(dir); error != 0)
      return fail("failed to create " + dir.string(), os_error(error));
  }
  if (::lstat(dir.c_str(), &info) != 0) return fail("failed to read " + dir.string(), os_error(errno));
  if (!S_ISDIR(info.st_mode) || (info.st_mode & 0077) != 0 || info.st_uid != ::geteuid())
    return fail("runtime debug requires an owned private runtime directory");
  return {};
}

enum class DebugMode { status, eval };

asio::awaitable<http::Response> serve_runtime_debug_call(records::DebugRequest request, DebugMode mode) {
  // The timeout, then for eval the code: "runtimeDebug.invalidTimeout", "runtimeDebug.invalidCode".
  if (auto checked = records::check_debug_request(request, mode == DebugMode::eval); !checked)
    co_return runtime_debug_error_response(checked.error().status, checked.error().message);
  auto registry = runtime_debug_registry();
  if (!registry) co_return runtime_debug_error_response(409, "runtimeDebug.unavailable");
  auto bridge = resolve_debug_target(*registry, request.target);
  if (!bridge) co_return runtime_debug_error_response(409, "runtimeDebug.staleTarget");

  std::string method = mode == DebugMode::eval ? "runtime.debug.eval" : "runtime.debug.status";
  std::optional<Json> params;
  if (mode == DebugMode::eval) params = Json{{"code", *request.code}};
  const std::chrono::seconds limit(request.timeout_seconds);
  auto reply = co_await call_runtime_debug(std::move(*bridge), std::move(method), std::move(params), limit);
  if (!reply) co_return runtime_debug_error_response(409, reply.error().message());
  Json answer = {{"data", reply->result.value_or(Json(nullptr))},
                 {"error", reply->error ? pipe::pipe_error_to_json(*reply->error) : Json(nullptr)},
                 {"ok", !reply->error}};
  co_return http::Response::json_text(200, to_compact(answer));
}

asio::awaitable<http::Response> debug_call_handler(http::Request request, DebugMode mode) {
  // The body reader's refusals are plain text: 415, 400 for malformed JSON, 422 for another shape.
  auto decoded = records::json_body<records::DebugRequest>(request);
  if (!decoded) co_return std::move(decoded.error());
  co_return co_await serve_runtime_debug_call(std::move(*decoded), mode);
}

asio::awaitable<http::Response> list_runtime_debug_workers(http::Request) {
  Json workers = Json::array();
  if (auto registry = runtime_debug_registry()) {
    std::lock_guard lock(registry->mutex);
    for (const auto& [shell_id, bridge] : registry->bridges) {
      workers.push_back({{"appId", bridge->app_id}, {"instanceId", bridge->instance_id}, {"shellId", bridge->shell_id}});
    }
  }
  co_return http::Response::json_text(200, to_compact(Json{{"data", std::move(workers)}, {"ok", true}}));
}

asio::awaitable<http::Response> report_allocator(http::Request) {
  auto stats = read_allocator_stats();
  if (!stats) co_return runtime_debug_error_response(409, "runtimeDebug.allocatorUnavailable");
  Json data = {{"allocated", stats->allocated}, {"active", stats->active}, {"resident", stats->resident},
               {"mapped", stats->mapped}};
  co_return http::Response::json_text(200, to_compact(Json{{"data", std::move(data)}, {"ok", true}}));
}

http::Layer runtime_debug_gate(std::optional<std::string> token) {
  return [token = std::move(token)](http::Request request, const http::Handler& next) -> asio::awaitable<http::Response> {
    if (!token) co_return runtime_debug_error_response(404, "runtimeDebug.disabled");
    if (!authorize_runtime_debug(request.headers, *token))
      co_return runtime_debug_error_response(401, "runtimeDebug.unauthorized");
    auto response = co_await next(std::move(request));
    response.headers.set("cache-control", "no-store");
    co_return response;
  };
}

}  // namespace

Result<void> init_runtime_debug(std::uint16_t port, const std::string& framework_url) {
  if (!runtime_debug_env_enabled()) return {};
  auto paths = resolve_server_paths();
  if (!paths) return fail(paths.error());
  const fs::path& dir = paths->runtime_dir;
  if (auto checked = ensure_private_directory(dir); !checked) return checked;
  auto first = generate_instance_id();
  if (!first) return fail(first.error());
  auto second = generate_instance_id();
  if (!second) return fail(second.error());
  const std::string token = *first + *second;

  OrderedJson connection;
  connection["frameworkUrl"] = framework_url;
  connection["token"] = token;
  const fs::path file = dir / ("runtime-debug-" + std::to_string(port) + ".json");
  // Created 0600 from the start: the token is never readable by others, not even for a moment.
  if (auto written = write_file_atomic(file, to_compact(connection), 0600); !written)
    return fail("failed to write " + file.string(), written.error());

  std::lock_guard lock(token_mutex);
  if (token_cell) return fail("runtime debug already initialized");
  token_cell = token;
  return {};
}

bool authorize_runtime_debug(const http::Headers& headers, std::string_view token) {
  auto value = headers.get("authorization");
  if (!value) return false;
  for (char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (value->size() != token.size() + kScheme.size() || !value->starts_with(kScheme)) return false;
  return constant_time_equal(value->substr(kScheme.size()), token);
}

http::Response runtime_debug_error_response(unsigned status, std::string_view code) {
  return http::Response::json_text(status, to_compact(Json{{"error", {{"code", code}}}, {"ok", false}}));
}

http::Router runtime_debug_routes() {
  http::Router router;
  router.get("/api/runtime-debug/workers", list_runtime_debug_workers);
  router.get("/api/runtime-debug/allocator", report_allocator);
  router.route("/api/runtime-debug/status", {"POST"}, [](http::Request request) {
    return debug_call_handler(std::move(request), DebugMode::status);
  });
  router.route("/api/runtime-debug/eval", {"POST"}, [](http::Request request) {
    return debug_call_handler(std::move(request), DebugMode::eval);
  });
  router.limit_body(kRuntimeDebugBodyBytes);
  router.layer(runtime_debug_gate(runtime_debug_token()));
  return router;
}

}  // namespace zov::server
