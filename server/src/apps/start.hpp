#pragma once
// Making an app run: the start and open routes and the `app.open` pipe request all end here. A
// running worker is reported; otherwise its shells are launched through velmor and the start waits
// briefly (never for readiness) for the worker's running entry. Starts and quits of one app take
// turns, so requests that overlap start one worker, and a start waits for a quit under way to end
// its worker before it looks for one.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "apps/registry.hpp"
#include "apps/running_apps.hpp"
#include "server_state.hpp"
#include "zov/async/asio.hpp"
#include "zov/async/semaphore.hpp"
#include "zov/http/message.hpp"

namespace zov::server {

// One start or quit per app at a time; entries stay for the life of the server (one per app id).
class AppTurns {
 public:
  std::shared_ptr<async::Semaphore> of(const std::string& app_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<async::Semaphore>> turns_;
};

struct RunningAppReply {
  std::string app_id;  // canonical
  Json payload;        // the running payload, the launch record, or {"app_id", "message"}
};

// Errors are the JSON error replies: 404 unknown app, 400 disabled, 500 launch task failed, 502
// launch error (its outermost message). `app_id` may be an alias; errors quote it as given.
asio::awaitable<std::expected<RunningAppReply, http::Response>> ensure_app_running(SharedState state,
                                                                                   std::string app_id);

// The record's JSON with `uptime` now, `readiness` (the stored record, or the "starting" placeholder
// for an app that needs a back end and reports readiness) and the app's display fields.
Json build_running_app_payload(const AppRegistry& registry, RunningApp record, const ReadinessTable& readiness);

// Starts the worker's pipe bridge unless one runs; nothing without a velmor manager.
void ensure_pipe_bridge(const SharedState& state, const RunningApp& running, const asio::any_io_executor& runtime);

// "/app/" + id, then "?" and the form-encoded params (sorted, nulls left out, non-strings as compact
// JSON) when there are any.
std::string build_open_url(const std::string& app_id, const Json& params);

// `app.open` from another app: runs the app, announces it ("open") and answers {"app_info", "url"}.
asio::awaitable<std::expected<Json, http::Response>> open_app_for_intent(SharedState state, std::string app_id,
                                                                         Json params);

}  // namespace zov::server
