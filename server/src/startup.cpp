#include "startup.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include "apps/lifecycle_task.hpp"
#include "apps/registry.hpp"
#include "apps/running_apps.hpp"
#include "apps/sio_routes.hpp"
#include "apps/start.hpp"
#include "core/build_info.hpp"
#include "core/connection_auth.hpp"
#include "core/instance_id.hpp"
#include "core/listeners.hpp"
#include "core/log_targets.hpp"
#include "core/port_handover.hpp"
#include "core/zov_paths.hpp"
#include "framework_services/git_provider/git_frame.hpp"
#include "framework_services/git_provider/git_leftovers.hpp"
#include "pipe/app_worker_pipe_bridge.hpp"
#include "pipe/runtime_debug_http.hpp"
#include "pipe/runtime_debug_pipe.hpp"
#include "router.hpp"
#include "server_state.hpp"
#include "velmor/terminate.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/async/event.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/env.hpp"
#include "zov/core/json_file.hpp"
#include "zov/core/log.hpp"
#include "zov/core/private_files.hpp"

namespace zov::server {
namespace {

constexpr auto kHttpStopDeadline = std::chrono::seconds(10);
constexpr auto kHttpClientTimeout = std::chrono::seconds(30);
// How long a server started again waits for the one running on its port to stop.
constexpr auto kTakeOverPatience = std::chrono::seconds(60);
constexpr auto kShareRetry = std::chrono::milliseconds(20);

// Each connection takes a descriptor: the default soft limit (often 1,024) would let slow clients
// starve everyone else long before the hard limit, so the soft limit is raised to it.
void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const auto before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::warn(kServerLog, "could not raise the descriptor limit", {{"soft", before}, {"hard", limit.rlim_max}});
    return;
  }
  log::debug(kServerLog, "raised the descriptor limit", {{"from", before}, {"to", limit.rlim_cur}});
}

// A kill during a store write leaves its temporary file beside the store: the folders of the state
// store, bookmarks and settings are cleared of those older than this start.
void remove_store_write_leftovers() {
  const auto started = process_start_time();
  for (auto dir : {zov_data_dir(), zov_config_dir()}) {
    if (!dir) continue;
    const auto removed = remove_json_write_leftovers(*dir / "framework", started);
    if (removed > 0)
      log::info(kServerLog, "removed temporary files of unfinished store writes",
                {{"dir", (*dir / "framework").string()}, {"count", removed}});
  }
}

// Earlier versions left the roots and the server's folders in them open to others (folders 0755,
// files 0644): they become the user's alone, and so do the server's files in the runtime root (the
// folders there are the apps'). Each app narrows its own folders when it starts. After the
// connection token's check, which refuses a token file others could have read.
void narrow_own_files() {
  auto paths = resolve_server_paths();
  if (!paths) return;
  std::size_t changed = 0;
  for (const auto& root : {paths->cache_dir, paths->data_dir, paths->config_dir, paths->runtime_dir})
    changed += narrow_to_owner(root) ? 1 : 0;
  for (const auto& own : {paths->data_dir / "framework", paths->config_dir / "framework"})
    changed += narrow_tree_to_owner(own);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(paths->runtime_dir, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory(ec)) changed += narrow_to_owner(it->path()) ? 1 : 0;
  if (changed > 0)
    log::info(kServerLog, "made files and folders that others could read the user's alone", {{"count", changed}});
}

// The server's listeners: every bind address, and localhost's other loopback address where it can be
// had (a machine without IPv6: the start says so). One that another program holds there would answer
// a page opened at localhost, with the token's cookie and a proof it relays from us: no start then.
Result<std::vector<asio::ip::tcp::acceptor>> bind_listeners(asio::io_context& io, ServerConfig& config,
                                                            std::optional<SocketAddress>& partner_held) {
  const auto partner = loopback_partner(config.bind_hosts);
  auto bound = bind_port(io, config.bind_hosts, partner, config.port);
  if (!bound) return fail(bound.error());
  config.port = bound->port;
  if (partner && bound->partner_missing) {
    log::warn(kServerLog,
              "localhost also names an address the server could not hold on its port: open the workbench at its "
              "IP address, not at localhost",
              {{"address", SocketAddress{*partner, config.port}.to_string()},
               {"error", bound->partner_missing->chain_text()}});
  } else if (partner) {
    partner_held = SocketAddress{*partner, config.port};
  }
  return std::move(bound->acceptors);
}

// The page for a request past the head limit only through its cookies, for the peers the guard admits
// alone: a refused one learns nothing of the server.
std::function<std::optional<http::Response>(const http::ConnectionInfo&)> too_many_cookies_answer(
    const ServerConfig& config, const ConnectionAuth& auth, const std::string& url) {
  return [policy = config.network_policy, page = too_many_cookies_page(auth, url + config.open_path)](
             const http::ConnectionInfo& connection) -> std::optional<http::Response> {
    if (!is_connection_allowed(policy, connection)) return std::nullopt;
    return page;
  };
}

// A kill during a git write leaves libgit2's temporary files in the repository: the project's go at
// start (any repository's also before each git write into it).
void remove_project_git_leftovers(std::string project_root) {
  const auto removed = git::remove_libgit2_leftovers(git::resolve_git_root(project_root));
  if (removed > 0)
    log::info(kServerLog, "removed temporary files of unfinished git writes", {{"root", project_root}, {"count", removed}});
}

Result<velmor::VelmorShutdownResult> shutdown_every_shell(velmor::NativeManager manager) {
  return velmor::shutdown_at_stop(manager);  // its own shells, and those a crashed earlier run left
}

asio::awaitable<void> shut_down_process_tree(const velmor::NativeManager& manager) {
  auto task = co_await async::spawn_blocking_task(shutdown_every_shell, manager);
  if (!task) {
    log::warn(kServerLog, "Velmor native ZEZ shutdown tree task failed", {{"error", task.error().message()}});
    co_return;
  }
  const auto& result = *task;
  if (!result) {
    log::warn(kServerLog, "failed to run Velmor native ZEZ shutdown tree", {{"error", result.error().message()}});
    co_return;
  }
  log::info(kServerLog, "Velmor native ZEZ shutdown tree completed",
            {{"ok", result->ok},
             {"kind", result->kind},
             {"target", result->target},
             {"elapsed_ms", result->elapsed_ms},
             {"root_pids", result->root_pids},
             {"total", result->stats.total},
             {"terminated", result->stats.terminated},
             {"clean_exits", result->stats.clean_exits},
             {"force_killed", result->stats.force_killed},
             {"errors", result->stats.errors.size()}});
}

asio::awaitable<void> close_bridge_host(velmor::NativeHostHandle host) {
  auto task = co_await async::spawn_blocking_task(velmor::shutdown_native_host, std::move(host));
  if (!task) {
    log::warn(kServerLog, "Velmor ZEZ bridge host shutdown task failed", {{"error", task.error().message()}});
  } else if (!*task) {
    log::warn(kServerLog, "failed to close Velmor ZEZ bridge host", {{"error", task->error().message()}});
  }
}

// The registry, the running workers velmor records for its apps, and the manifests' socket.io routes.
struct LoadedApps {
  AppRegistry registry;
  std::vector<RunningApp> running;
  SioRouteTable sio_routes;
};

LoadedApps load_apps(std::vector<AppRoot> roots, std::optional<VelmorShellsDirs> dirs) {
  LoadedApps out;
  out.registry = load_app_registry(roots);
  if (dirs) out.running = scan_running_apps(out.registry, *dirs);
  out.sio_routes = load_sio_service_routes(out.registry);
  return out;
}

}  // namespace

Result<ZezBridgeHost> start_zez_bridge_host(const ServerConfig& config, const std::string& framework_url) {
  EnvMap env = env_snapshot();
  // The manager takes the secret from the snapshot; children inherit the environment, and none may hold it.
  ::unsetenv("FRAMEWORK_SHELLS_SECRET");
  env["ZV_FRAMEWORK_URL"] = framework_url;
  env["FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL"] = framework_url;
  // Servers of one user on other ports keep runtimes of their own (workers, shells, records), so that
  // none lists or ends another's; the default port's is the one every server shared before, whose
  // records a server started again there still finds.
  velmor::NativeManagerOptions options;
  if (config.port != kDefaultPort) options.runtime_scope = "port " + std::to_string(config.port);
  auto manager = velmor::init_native_manager(env, options);
  if (!manager) return fail("failed to initialize Velmor native manager", manager.error());

  // The token check stays on: the POST routes start processes and signal them.
  velmor::NativeHostConfig host_config;
  host_config.allowed_origins = {framework_url};
  auto host = velmor::start_native_host(host_config, *manager);
  if (!host) return fail("failed to start Velmor native ZEZ bridge host", host.error());

  ZezBridgeHost bridge;
  bridge.upstream_base_url = velmor::host_base_url(**host);
  bridge.child_env = velmor::host_child_env(**host);
  bridge.child_env["ZOV_RUNTIME_DEBUG"] = runtime_debug_env_enabled() ? "1" : "0";
  bridge.child_env["FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL"] = framework_url;
  bridge.child_env["ZV_FRAMEWORK_URL"] = framework_url;
  bridge.host = std::move(*host);
  log::info(kServerLog, "started Velmor native ZEZ bridge host",
            {{"public_framework_url", framework_url}, {"upstream_base_url", bridge.upstream_base_url}});
  return bridge;
}

asio::awaitable<Result<void>> server_main(std::vector<std::string> args) {
  auto command = print_build_info(args);
  if (!command) co_return fail(command.error());
  if (*command == CommandLine::handled) co_return Result<void>{};

  if (auto logging = log::init_from_env(); !logging) co_return fail(logging.error());
  raise_descriptor_limit();
  remove_store_write_leftovers();

  auto loaded = load_server_config();
  if (!loaded) co_return fail(loaded.error());
  ServerConfig config = std::move(*loaded);

  co_await async::spawn_blocking(remove_project_git_leftovers, config.project_root);

  auto executor = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  std::optional<SocketAddress> partner_held;
  const bool port_given = config.port != 0;
  auto listeners = bind_listeners(io, config, partner_held);
  // The server running on the port keeps it to itself: asked, it shares it for the takeover.
  if (!listeners && port_given && (co_await async::spawn_blocking(ask_to_share_port, config.port)).value_or(false)) {
    const auto deadline = std::chrono::steady_clock::now() + kTakeOverPatience;
    asio::steady_timer retry(executor);
    while (!listeners && std::chrono::steady_clock::now() < deadline) {
      retry.expires_after(kShareRetry);
      co_await retry.async_wait(asio::use_awaitable);
      listeners = bind_listeners(io, config, partner_held);
    }
  }
  if (!listeners) co_return fail(listeners.error());
  std::optional<PortSharing> sharing;
  if (port_given) {
    std::vector<int> fds;
    for (auto& listener : *listeners) fds.push_back(listener.native_handle());
    std::vector<IpAddress> held = config.bind_hosts;
    if (partner_held) held.push_back(partner_held->ip);
    sharing.emplace(io, fds, config.port, held, kTakeOverPatience);
    auto taken = co_await async::spawn_blocking(take_port_over, config.port, kTakeOverPatience);
    if (!taken) co_return fail(taken.error());
    // Bound shared, so that a takeover could be: once it is done the port is this server's alone.
    if (auto alone = keep_port_alone(fds, config.port, held); !alone)
      log::warn(kServerLog, "the port stays open to this user's other programs that share ports",
                {{"port", config.port}, {"error", alone.error().chain_text()}});
  }
  const std::string url = framework_url(config.internal_host, config.port);

  auto auth = load_connection_auth(config.port);
  if (!auth) co_return fail(auth.error());
  ::unsetenv("ZOV_SERVER_TOKEN");  // read once: children inherit this process's environment
  if (auto debug = init_runtime_debug(config.port, url); !debug) co_return fail(debug.error());
  co_await async::spawn_blocking(narrow_own_files);

  auto bridge = start_zez_bridge_host(config, url);
  if (!bridge) co_return fail(bridge.error());

  http::ClientOptions client_options;
  client_options.total_timeout = kHttpClientTimeout;
  client_options.max_redirects = 10;
  auto client = http::HttpClient::create(client_options);
  if (!client) co_return fail("failed to build HTTP proxy client", client.error());

  std::optional<VelmorShellsDirs> worker_dirs = app_worker_dirs(velmor::host_manager(*bridge->host));
  auto apps = co_await async::spawn_blocking(load_apps, config.app_roots, std::move(worker_dirs));
  if (!apps) co_return fail("failed to read the app manifests", apps.error());
  Json mounts = Json::array();
  for (const auto& [path, route] : apps->sio_routes.paths) mounts.push_back(path);
  log::info(kServerLog, "loaded manifest Socket.IO proxy routes",
            {{"route_count", apps->sio_routes.routes.size()}, {"mount_count", mounts.size()}, {"mounts", mounts}});

  auto instance_id = generate_instance_id();
  if (!instance_id) co_return fail(instance_id.error());

  auto state = std::make_shared<ServerState>();
  state->config = std::make_shared<const ServerConfig>(config);
  state->instance_id = std::move(*instance_id);
  state->framework_url = url;
  state->auth = std::make_shared<const ConnectionAuth>(std::move(*auth));
  state->http_client = std::move(*client);
  state->velmor_manager = velmor::host_manager(*bridge->host);
  state->zez_bridge = {bridge->upstream_base_url, bridge->child_env};
  state->runtime_bridge_url = runtime_bridge_url_from_env();
  state->env_snapshot = env_snapshot();
  state->registry->replace(std::move(apps->registry));
  RunningAppTable running_apps;
  insert_running_apps(std::move(apps->running), running_apps);
  state->running_apps->replace(std::move(running_apps));
  state->sio_routes = std::make_shared<const SioRouteTable>(std::move(apps->sio_routes));
  state->app_turns = std::make_shared<AppTurns>();
  auto preview_handlers = build_preview_handlers(state);
  if (!preview_handlers) co_return fail(preview_handlers.error());
  http::ServerOptions http_options;
  http_options.body_budget = std::make_shared<http::BodyBudget>(config.body_budget_bytes);
  http_options.too_many_cookies = too_many_cookies_answer(config, *state->auth, url);
  // Every preview port the system picks is bound while the server's own is: it cannot be the same.
  state->previews = std::make_shared<PreviewListeners>(io, config.bind_hosts, loopback_partner(config.bind_hosts),
                                                       std::move(*preview_handlers), http_options);
  SharedState shared = state;
  spawn_apps_lifecycle_task(shared, executor);

  auto router = build_router(shared);
  if (!router) co_return fail(router.error());

  auto stop = std::make_shared<async::Event>();
  ShutdownSignal signal(io);
  Json bound = Json::array();
  for (const auto& address : bind_addresses(config)) bound.push_back(address.to_string());
  if (partner_held) bound.push_back(partner_held->to_string());
  log::info(kServerLog, "starting ZOV framework server", {{"bind_addresses", bound}, {"internal_framework_url", url}});
  // The one place the token is shown: what the person who started the server opens.
  log::print_line("Open " + browser_url(*state->auth, url, config.open_path) + " in a browser");

  http_options.route_body_limits = router->body_limits;
  http_options.body_watch = router->body_watch;
  ServerTasks tasks(listeners->size());
  for (auto& listener : *listeners) tasks.spawn(executor, std::move(listener), router->handler, stop, http_options);
  asio::co_spawn(executor, state->previews->follow(state->run_targets), asio::detached);

  co_await signal.wait();
  log::info(kServerLog, "ZOV framework server shutdown signal received");
  if (sharing) sharing->stop();

  // Stop accepting and refuse new children first, so nothing started during the stop outlives it.
  // Running jobs are asked to stop, so their blocking work ends within the grace period.
  stop->set();
  state->previews->stop(std::chrono::steady_clock::now() + kHttpStopDeadline);
  state->scheduler.cancel_all_jobs();
  state->app_events.close();  // ends the browsers' apps event streams
  state->run_targets->close_subscriptions();  // and their run-target event streams
  router->socketio.close();
  velmor::stop_spawning(*state->velmor_manager);
  co_await shut_down_process_tree(*state->velmor_manager);

  // Open requests get the full grace period once the process tree is down.
  const auto deadline = std::chrono::steady_clock::now() + kHttpStopDeadline;
  const bool joined = co_await tasks.join(deadline);
  if (!joined) log::warn(kServerLog, "HTTP server graceful shutdown timed out");
  co_await state->previews->stopped();
  // The bridges run on the blocking pool and post to this runtime: they end before it goes.
  auto bridges_ended = co_await async::spawn_blocking(wait_for_pipe_bridges, deadline);
  if (!bridges_ended || !*bridges_ended) log::warn(kServerLog, "app-worker pipe bridges did not end in time");

  co_await close_bridge_host(std::move(bridge->host));
  if (port_given) co_await async::spawn_blocking(forget_port_holder, config.port);
  co_return Result<void>{};
}

}  // namespace zov::server
