/*
 * Brings an app from its registry entry to a reply the routes can send. ensure_app_running looks
 * the app up, takes its turn, reports a worker that already runs or launches one, then waits a
 * short while for the running entry. open_app_for_intent builds on it, adding the announcement and
 * the address to open. The turn comes from AppTurns and is held until the coroutine ends, so that
 * looking for a worker and launching one count as a single step. Readiness records sit in a table
 * shared through the server state and are touched inside read and write callbacks.
 */
#include "apps/start.hpp"

#include <chrono>

#include "apps/descriptors.hpp"
#include "apps/events.hpp"
#include "apps/launcher.hpp"
#include "apps/readiness.hpp"
#include "core/log_targets.hpp"
#include "pipe/app_worker_pipe_bridge.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"
#include "zov/http/json_response.hpp"
#include "zov/url/form.hpp"

namespace zov::server {
namespace {

// Bounds the wait after a launch. A worker that takes longer is no error: the reply then carries
// the launch result instead of a running entry.
constexpr auto kRunningEntryWait = std::chrono::seconds(3);

// A clock that stands before 1970 gives 0 rather than a negative time.
double unix_now() {
  const double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds > 0 ? seconds : 0;
}

// Marks the app "starting" unless its record already reads starting or ready.
void mark_starting(const ServerState& state, const std::string& app_id) {
  state.app_readiness->write([&](ReadinessTable& table) {
    // An app without a record gets an entry here. The next line makes it, or a stored value that
    // is no object, an empty object, which has no status and is therefore replaced below.
    Json& record = table[app_id];
    if (!record.is_object()) record = Json::object();
    auto status = record.find("status");
    if (status != record.end() && status->is_string()) {
      const std::string normalized = normalize_readiness_status(status->get_ref<const std::string&>());
      if (normalized == "starting" || normalized == "ready") return;
    }
    // What the last worker left (its shell, its error) is not this start's.
    record = Json{{"app_id", app_id}, {"status", "starting"}};
  });
}

// The payload is built inside the read callback, while the table reference is valid; only the
// finished JSON leaves it.
Json running_payload(const ServerState& state, const AppRegistry& registry, RunningApp running) {
  return state.app_readiness->read(
      [&](const ReadinessTable& readiness) { return build_running_app_payload(registry, std::move(running), readiness); });
}

// The launcher's own outcome, kept apart from a failure of the blocking task that runs it.
struct LaunchOutcome {
  Result<LaunchResult> result;
};

// Takes the manager, app and inputs by value, so the blocking thread works on its own copies and
// not on the frame of the waiting coroutine.
LaunchOutcome launch(std::optional<velmor::NativeManager> manager, AppManifest app, LaunchInputs inputs) {
  return {launch_app_shells(manager, std::move(app), inputs)};
}

}  // namespace

// The first call for an id creates its semaphore and later calls get the same one; its single
// permit is what makes starts and quits take turns. The mutex covers the map lookup only and is
// released before a caller waits for the permit.
std::shared_ptr<async::Semaphore> AppTurns::of(const std::string& app_id) {
  std::lock_guard lock(mutex_);
  auto& turn = turns_[app_id];
  if (!turn) turn = std::make_shared<async::Semaphore>(1);
  return turn;
}

Json build_running_app_payload(const AppRegistry& registry, RunningApp record, const ReadinessTable& readiness) {
  // A clock set back after the start would give a negative uptime: created at 1005 and asked at
  // 1000 is -5, reported as 0.
  const double uptime = unix_now() - record.created_at;
  record.uptime = uptime > 0 ? uptime : 0;
  Json payload = running_app_json(record);
  if (!payload.is_object()) payload = Json::object();
  // A stored record wins over the placeholder. Without one, an app that is gone from the registry,
  // reports no readiness or needs no back end gets no readiness field here.
  if (auto stored = readiness.find(record.app_id); stored != readiness.end()) {
    payload["readiness"] = stored->second;
  } else if (const AppManifest* app = find_app(registry, record.app_id);
             app && app->readiness_support && app_requires_backend(*app)) {
    payload["readiness"] = starting_readiness(record.app_id);
  }
  add_app_display_fields(registry, record.app_id, payload);
  return payload;
}

// The result is dropped on purpose of the signature: callers reply about the running app whether
// or not the bridge started.
void ensure_pipe_bridge(const SharedState& state, const RunningApp& running, const asio::any_io_executor& runtime) {
  (void)start_pipe_bridge(state->velmor_manager, running.shell_id, running.app_id, state, runtime);
}

// With id "demo", {"b": 2, "a": "x", "c": null} gives "/app/demo?a=x&b=2", and params that are no
// object give "/app/demo".
std::string build_open_url(const std::string& app_id, const Json& params) {
  std::string query;
  if (params.is_object()) {
    for (const auto& [name, value] : params.items()) {  // sorted keys
      if (value.is_null()) continue;
      // A string goes in without its JSON quotes; to_compact would keep them and make them part of
      // the value.
      const std::string text = value.is_string() ? value.get<std::string>() : to_compact(value);
      if (!query.empty()) query += '&';
      query += url::form_urlencode_pair(name, text);
    }
  }
  std::string out = "/app/" + app_id;
  if (!query.empty()) out += "?" + query;
  return out;
}

asio::awaitable<std::expected<RunningAppReply, http::Response>> ensure_app_running(SharedState state,
                                                                                   std::string app_id) {
  using Outcome = std::expected<RunningAppReply, http::Response>;
  // One snapshot serves the lookup and the payloads, so a registry change while this coroutine is
  // suspended does not show up halfway through the reply.
  const AppRegistry registry = snapshot_app_registry(*state);
  const AppManifest* found = find_app(registry, app_id);
  if (!found) co_return Outcome(std::unexpect, http::json_error_response(404, "App '" + app_id + "' not found"));
  const AppManifest app = *found;
  if (!app.enabled) co_return Outcome(std::unexpect, http::json_error_response(400, "App '" + app_id + "' is disabled"));

  const auto runtime = co_await asio::this_coro::executor;
  // Keyed by the id from the manifest and not by the given app_id: an alias and the id itself must
  // share one semaphore, or two overlapping requests could each launch a worker.
  auto turns = state->app_turns->of(app.id);
  // Held to the end of the coroutine, the wait for the running entry included, so the next start
  // in line looks only after this one is done.
  auto turn = co_await turns->acquire();
  // After a quit that held the turn, whose readiness record it removed.
  if (app.readiness_support && app_requires_backend(app)) mark_starting(*state, app.id);

  // Looked up only once the turn is held, since the holder before may have started the worker or
  // ended it.
  if (auto running = running_app_for(*state, app.id)) {
    ensure_pipe_bridge(state, *running, runtime);
    co_return RunningAppReply{app.id, running_payload(*state, registry, std::move(*running))};
  }
  // An app with neither a back end nor shells is a success with a message. One without a back end
  // that does list shells goes on to the launch.
  if (!app_requires_backend(app) && app.shells.empty()) {
    co_return RunningAppReply{app.id, Json{{"app_id", app.id}, {"message", "No backend to start"}}};
  }

  const ServerConfig& config = *state->config;
  LaunchInputs inputs{config.project_root, framework_url(config.internal_host, config.port), config.port,
                      state->env_snapshot};
  // Launching blocks, so it runs on the blocking pool. Failures come in two layers: task tells
  // whether the job ran at all, and the result inside it whether the launcher succeeded.
  auto task = co_await async::spawn_blocking(launch, state->velmor_manager, app, std::move(inputs));
  if (!task) {
    log::warn(kAppsLifecycleLog, "launch task failed", {{"app_id", app_id}, {"error", task.error().message()}});
    co_return Outcome(std::unexpect, http::json_error_response(500, "launch task failed for '" + app_id + "'"));
  }
  auto& launched = task->result;
  if (!launched) {
    const Error& error = launched.error();
    log::warn(kAppsLifecycleLog, "failed to launch app worker", {{"app_id", app_id}, {"error", error.chain_text()}});
    co_return Outcome(std::unexpect, http::json_error_response(502, error.message()));
  }

  auto events = state->app_events.subscribe();
  // Measured on the steady clock, so a change of the wall clock neither stretches nor cuts the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + kRunningEntryWait;
  // Copied out before it is moved into the wait, because the fallback reply at the end still needs
  // the whole launch result.
  std::string shell_id = launched->shell_id;
  auto awaited = co_await await_running_shell(*state, app.id, std::move(shell_id), events, deadline);
  if (auto* running = std::get_if<RunningApp>(&awaited)) {
    ensure_pipe_bridge(state, *running, runtime);
    co_return RunningAppReply{app.id, running_payload(*state, registry, std::move(*running))};
  }
  // No running entry came of the wait. The launch itself succeeded, so the caller still gets a
  // success.
  co_return RunningAppReply{app.id, Json(launch_result_json(*launched))};
}

asio::awaitable<std::expected<Json, http::Response>> open_app_for_intent(SharedState state, std::string app_id,
                                                                         Json params) {
  auto ensured = co_await ensure_app_running(state, std::move(app_id));
  // A failed start is passed on as it is, and nothing is announced.
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  std::string reason = "open";
  // A copy for the announcement; the original is moved into the answer below.
  std::optional<Json> payload = ensured->payload;
  co_await publish_app_running_changed(state, ensured->app_id, std::move(reason), std::move(payload), false);
  // Uses the id from the reply, so an app opened by an alias still gets the address of its
  // canonical id.
  std::string url = build_open_url(ensured->app_id, params);
  co_return Json{{"app_info", std::move(ensured->payload)}, {"url", std::move(url)}};
}

}  // namespace zov::server
