/*
 * Builds the worker's request stack once, in the constructor, by wrapping the asset handler in one
 * layer after another, and hands the result to a connection set. Each accepted socket is then
 * served by that set, so the connections share one handler, one asset state and one socket.io
 * server.
 */
#include "web/worker_http.hpp"

#include "code_zov/stderr_line.hpp"
#include "web/asset_gzip.hpp"
#include "web/asset_router.hpp"
#include "web/cross_origin.hpp"
#include "web/token_gate.hpp"

namespace zov::worker {

std::function<bool(std::string_view, const http::Request&)> socketio_origin_rule(std::uint16_t port,
                                                                               std::set<std::string> allowed_origins) {
  OriginPolicy policy{port, std::move(allowed_origins)};
  // The rule goes by the origin alone; the request is not looked at.
  return [policy = std::move(policy)](std::string_view origin, const http::Request&) {
    return socketio_origin_allowed(policy, origin);
  };
}

WorkerHttpService::WorkerHttpService(WorkerHttpSettings settings, std::shared_ptr<DomainAdmission> admission,
                                     std::shared_ptr<SocketioServer> socketio) {
  auto state = std::make_shared<const AssetRouterState>(
      AssetRouterState{settings.root, settings.agent_icon_dir, std::move(admission)});
  // Captures the state by shared pointer, which keeps it alive as long as the handler lives.
  http::Handler assets = [state](http::Request request) { return serve_asset_request(state, std::move(request)); };
  // The stack grows from the inside out: a layer wrapped later sees the request earlier, so the
  // order of these steps is the reverse of the order a request meets them.
  http::Handler handler = http::with_layer(gate_asset_compression(), std::move(assets));
  handler = http::with_layer(asset_compression_layer(), std::move(handler));
  handler = http::with_layer(socketio->server->layer(), std::move(handler));
  // Inside the cross-origin step: the preflights it answers by itself carry no credentials.
  handler = http::with_layer(token_gate(std::move(settings.token)), std::move(handler));
  handler = http::with_layer(outer_layer(OriginPolicy{settings.port, std::move(settings.allowed_origins)}),
                             std::move(handler));
  http::ServerOptions options;
  options.body_watch = socketio->server->body_watch();
  connections_ = std::make_shared<http::ConnectionSet>(std::move(handler), std::move(options));
}

asio::awaitable<void> WorkerHttpService::serve_connection(asio::ip::tcp::socket stream) {
  auto serving = connections_->serve(std::move(stream));
  auto ended = co_await std::move(serving);
  if (!ended) write_stderr_line("[native-http] connection ended: " + ended.error().report());
}

void WorkerHttpService::abort_connections() { connections_->abort(); }

}  // namespace zov::worker
