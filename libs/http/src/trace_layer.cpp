#include "zov/http/trace_layer.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "zov/core/log.hpp"

namespace zov::http {
namespace {

asio::awaitable<Response> trace(std::shared_ptr<const std::string> target, Request request, const Handler& next) {
  // The debug events' fields cost more than most answers: build them only when they are written.
  const bool debug = log::enabled(log::Level::debug, *target);
  if (debug) {
    log::debug(*target, "started processing request",
               {{"method", request.method},
                {"uri", request.target},
                {"version",
                 "HTTP/" + std::to_string(request.version / 10) + "." + std::to_string(request.version % 10)}});
  }
  auto start = std::chrono::steady_clock::now();
  Response response = co_await next(std::move(request));
  if (!debug && response.status < 500) co_return response;
  auto latency_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (debug) log::debug(*target, "finished processing request", {{"status", response.status}, {"latency_ms", latency_ms}});
  if (response.status >= 500)
    log::error(*target, "response failed", {{"status", response.status}, {"latency_ms", latency_ms}});
  co_return response;
}

}  // namespace

Layer trace_layer(std::string target) {
  auto shared = std::make_shared<const std::string>(std::move(target));
  return [shared](Request request, const Handler& next) { return trace(shared, std::move(request), next); };
}

}  // namespace zov::http
