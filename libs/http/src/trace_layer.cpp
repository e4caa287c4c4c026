#include "zov/http/trace_layer.hpp"

#include <chrono>
#include <string>

#include "zov/core/log.hpp"

namespace zov::http {
namespace {

// The request target as logged: a `token` query parameter is a credential, its value is blanked.
std::string shown_target(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, question));
  std::string_view query = target.substr(question + 1);
  char separator = '?';
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    out += separator;
    out += pair.starts_with("token=") ? std::string_view("token=***") : pair;
    separator = '&';
    if (amp == std::string_view::npos) return out;
    query.remove_prefix(amp + 1);
  }
}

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
                {"uri", shown_target(request.target)},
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
