#include "zov/http/trace_layer.hpp"

#include <chrono>
#include <string>

#include "zov/core/log.hpp"

namespace zov::http {
namespace {

// Awaits the handler's answer; the request is already with the handler, so the frame holds none.
// The target stays with the layer, which outlives its calls.
asio::awaitable<Response> finish(const std::string& target, bool debug, asio::awaitable<Response> answer) {
  auto start = std::chrono::steady_clock::now();
  Response response = co_await std::move(answer);
  if (!debug && response.status < 500) co_return response;
  auto latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (debug) log::debug(target, "finished processing request", {{"status", response.status}, {"latency_ms", latency_ms}});
  if (response.status >= 500)
    log::error(target, "response failed", {{"status", response.status}, {"latency_ms", latency_ms}});
  co_return response;
}

asio::awaitable<Response> trace(const std::string& target, Request& request, const Handler& next) {
  // The debug events' fields cost more than most answers: build them only when they are written.
  const bool debug = log::enabled(log::Level::debug, target);
  if (debug) {
    log::debug(target, "started processing request",
               {{"method", request.method},
                {"uri", request.target},
                {"version",
                 "HTTP/" + std::to_string(request.version / 10) + "." + std::to_string(request.version % 10)}});
  }
  // The handler's awaitable starts only when awaited, so the latency still covers all of it.
  return finish(target, debug, next(std::move(request)));
}

}  // namespace

Layer trace_layer(std::string target) {
  return [target = std::move(target)](Request request, const Handler& next) { return trace(target, request, next); };
}

}  // namespace zov::http
