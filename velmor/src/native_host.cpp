#include "velmor/native_host.hpp"

#include <future>
#include <thread>

#include "velmor/host_auth.hpp"
#include "velmor/host_dashboard.hpp"
#include "velmor/host_events.hpp"
#include "velmor/host_extract.hpp"
#include "velmor/host_input.hpp"
#include "velmor/host_log_api.hpp"
#include "velmor/host_records.hpp"
#include "velmor/host_shell_api.hpp"
#include "velmor/host_streams.hpp"
#include "velmor/host_zez.hpp"
#include "zov/async/asio.hpp"
#include "zov/async/event.hpp"
#include "zov/core/log.hpp"
#include "zov/http/server.hpp"

namespace zov::velmor {
namespace {

constexpr std::string_view kLogTarget = "velmor::native_host";

socketio::ServerOptions socketio_options(const NativeHostState& state) {
  socketio::ServerOptions options;
  options.path = "/zez_ws/socket.io";
  options.allow_polling = false;
  options.max_payload = 8 * 1024 * 1024;
  options.origin_allowed = [state](std::string_view origin, const http::Request&) {
    return origin_allowed(state, origin);
  };
  return options;
}

// Every socket leaves its peer entry and its followed shells behind when it goes.
void handle_zez_disconnect(const socketio::SocketPtr& socket, const NativeHostState& state) {
  forget_peer(state, socket->id());
  auto followed = take_log_subscription(state, socket->id());
  if (followed.empty()) return;
  for (const auto& shell_id : followed) socket->leave("shell:" + shell_id);
  if (state.io) {
    if (auto started = start_log_stream(state); !started)
      log::warn(kLogTarget, "failed to start log streams", {{"error", started.error().message()}});
  }
  emit_peer_subscriptions(state);
}

// Every connection presents the token; a peer must also name the hub's runtime, joins the peers
// and learns which shells are followed. A peer that fails its check is let in and sent away at
// once, with nothing said and no handler of its own.
void add_zez_namespace(socketio::Server& io, const NativeHostState& state, asio::any_io_executor executor) {
  auto connect = [state, executor](const socketio::SocketPtr& socket) -> std::expected<void, socketio::Refusal> {
    const auto& handshake = socket->handshake();
    auto role = handshake.auth.find("role");
    const bool wants_peer = handshake.auth.is_object() && role != handshake.auth.end() && *role == "peer";
    if (wants_peer && !peer_auth_valid(state, &handshake.auth)) {
      asio::post(socket->executor(), [socket] { (void)socket->disconnect(); });
      return {};
    }
    auto access = check_socket_auth(state, handshake.auth, handshake.headers);
    if (!access) return std::unexpected(socketio::Refusal{access.error().message});
    if (wants_peer) {
      add_peer(state, socket->id());
      socket->join(std::string(kPeersRoom));
      socket->emit("zez_peer_subscriptions", peer_subscriptions_args(state));
    }
    socket->on("zez_peer_notification", [state](const socketio::SocketPtr& from, Json args, socketio::Ack) {
      handle_peer_notification(from, args.is_array() && !args.empty() ? args[0] : Json(), state);
    });
    // Each request is its own task, so a slow one holds back no other.
    socket->on("zez_request", [state, executor, access = *access](const socketio::SocketPtr& from, Json args,
                                                                   socketio::Ack ack) {
      Json request = args.is_array() && !args.empty() ? args[0] : Json();
      asio::co_spawn(executor, answer_zez_request(from, std::move(request), state, access, std::move(ack)),
                     asio::detached);
    });
    return {};
  };
  auto disconnect = [state](const socketio::SocketPtr& socket, const std::string&) { handle_zez_disconnect(socket, state); };
  io.add_namespace(std::string(kZezNamespace), std::move(connect), std::move(disconnect));
}

std::string url_of(const asio::ip::tcp::endpoint& local) {
  const auto address = local.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(local.port());
}

}  // namespace

class NativeHost {
 public:
  NativeHost(NativeManager manager, const NativeHostConfig& config) : deadline_(config.stop_deadline) {
    state_.manager = std::move(manager);
    state_.require_auth = config.require_auth;
    state_.allowed_origins = config.allowed_origins;
  }
  ~NativeHost() { (void)stop(); }

  Result<void> bind(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    asio::ip::tcp::resolver resolver(io_);
    auto resolved = resolver.resolve(host, std::to_string(port), asio::ip::resolver_base::numeric_service, ec);
    if (ec)
      return fail("failed to resolve native host " + host + ":" + std::to_string(port), Error(ec.message()));
    if (resolved.empty()) return fail("no resolved native host address");
    const auto endpoint = resolved.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.close();
      return fail("failed to bind native host " + url_of(endpoint).substr(7), Error(ec.message()));
    }
    auto local = acceptor_.local_endpoint(ec);
    if (ec) {
      acceptor_.close();
      return fail("failed to read host address", Error(ec.message()));
    }
    state_.base_url = url_of(local);
    return {};
  }

  Result<void> start() {
    state_.api_token = compute_api_token(state_.manager.config.secret);
    state_.io.emplace(socketio_options(state_));
    add_zez_namespace(*state_.io, state_, io_.get_executor());
    asio::co_spawn(io_, relay_shell_events(subscribe_manager_events(state_.manager), state_), asio::detached);
    auto router = build_host_router(state_);
    router.layer(host_body_limit_layer(kHostBodyLimit));
    auto handler = std::move(router).finish();
    if (!handler) return fail(handler.error());
    auto served = http::with_layer(state_.io->layer(), std::move(*handler));
    served = http::with_layer(hub_auth_layer(state_), std::move(served));
    asio::co_spawn(io_, serve(std::move(served)), asio::detached);
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    try {
      for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
    } catch (const std::system_error&) {
      io_.stop();
      join();
      return fail("failed to spawn thread");
    }
    return {};
  }

  Result<void> stop() {
    if (threads_.empty()) return {};
    state_.stopping->store(true);
    stop_log_streams(state_);
    state_.io->close();
    asio::post(io_, [this] { stop_.set(); });
    if (finished_future_.wait_for(deadline_) != std::future_status::ready) {
      log::warn(kLogTarget, "native host stop deadline passed; dropping open connections");
      io_.stop();
    }
    join();
    return served_;
  }

  const NativeHostState& state() const { return state_; }

 private:
  asio::awaitable<void> serve(http::Handler handler) {
    http::ServerOptions options;
    options.body_watch = state_.io->body_watch();
    auto served = co_await http::serve(acceptor_, std::move(handler), stop_, std::move(options));
    if (!served) served_ = fail("native host server failed", served.error());
    finished_.set_value();
    io_.stop();  // what is left (socket.io timers, taken-over sockets) ends with the hub
  }

  void join() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  NativeHostState state_;
  std::chrono::milliseconds deadline_;
  async::Event stop_;
  std::promise<void> finished_;
  std::future<void> finished_future_ = finished_.get_future();
  Result<void> served_;
  std::vector<std::thread> threads_;
};

http::Router build_host_router(const NativeHostState& state) {
  http::Router router;
  router.get("/health", handle_health());
  router.get("/zez", handle_dashboard_redirect());
  router.get("/zez/", handle_dashboard_page());
  router.get("/zez/logs/{shell_id}", handle_log_page_redirect());
  router.get("/zez/static/{path:path}", handle_static_asset());
  router.get("/static/vendor/socket.io.min.js", handle_socketio_client_script());
  router.get("/api/framework_shells/runtime", handle_runtime(state));
  router.get("/api/framework_shells", handle_list_shells(state));
  router.route("/api/framework_shells", {"POST"}, handle_create_shell(state));
  router.route("/api/framework_shells/shellspec/apply", {"POST"}, handle_apply_shellspec(state));
  router.get("/api/framework_shells/{shell_id}", handle_get_shell(state));
  router.route("/api/framework_shells/{shell_id}/terminate", {"POST"}, handle_terminate_shell(state));
  router.route("/api/framework_shells/{shell_id}/action", {"POST"}, handle_shell_action(state));
  router.route("/api/framework_shells/{shell_id}/input", {"POST"}, handle_shell_input(state));
  router.route("/api/framework_shells/app/{app_id}/shutdown", {"POST"}, handle_app_shutdown(state));
  router.route("/api/framework_shells/shutdown", {"POST"}, handle_shutdown(state));
  router.get("/api/framework_shells/logs/{shell_id}/tail", handle_log_tail(state));
  router.get("/api/framework_shells/logs/{shell_id}/window", handle_log_window(state));
  router.get("/api/framework_shells/logs/{shell_id}/raw", handle_log_raw(state));
  return router;
}

Result<NativeHostHandle> start_native_host(const NativeHostConfig& config, NativeManager manager) {
  NativeHostHandle host(new NativeHost(std::move(manager), config));
  if (auto bound = host->bind(config.host, config.port); !bound) return fail(bound.error());
  if (auto started = host->start(); !started) return fail(started.error());
  return host;
}

std::string host_base_url(const NativeHost& host) { return host.state().base_url; }

EnvMap host_child_env(const NativeHost& host) {
  EnvMap env = build_child_zez_env(host.state().manager.settings);
  env.try_emplace("ZV_FRAMEWORK_URL", host.state().base_url);
  env.try_emplace("FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL", host.state().base_url);
  return env;
}

const NativeManager& host_manager(const NativeHost& host) { return host.state().manager; }

Result<void> stop_native_host(NativeHost& host) { return host.stop(); }

void NativeHostDeleter::operator()(NativeHost* host) const { delete host; }

Result<void> shutdown_native_host(NativeHostHandle host) { return host->stop(); }

}  // namespace zov::velmor
