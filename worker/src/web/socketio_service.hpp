#pragma once
// The worker's socket.io server: its settings, the six namespaces, and the handlers that turn
// connects, events and disconnects into calls of the app (through domain admission) and the app's
// answers into acknowledgements, refusals and disconnects.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "code_zov/admission.hpp"
#include "web/native_socket_registry.hpp"
#include "zov/async/asio.hpp"
#include "zov/socketio/server.hpp"

namespace zov::worker {

inline constexpr std::size_t kSocketioMaxPayload = 8'388'608;
inline constexpr std::size_t kSocketioSendBufferPackets = 128;

// The namespaces, in the order they are registered.
inline constexpr std::string_view kNativeNamespaces[] = {"/rpc/editor", "/rpc/explorer", "/ui_ipc", "/sidebar_ipc",
                                                         "/terminal", "/documents"};

struct NativeSocketHandlers;  // what the namespaces' handlers share

struct SocketioServer {
  std::shared_ptr<socketio::Server> server;
  std::shared_ptr<NativeSocketHandlers> handlers;
};

// The server with the worker's settings and its six namespaces. `origin_allowed` admits the
// origins of socket.io requests (see cross_origin.hpp).
std::shared_ptr<SocketioServer> build_socketio_server(
    std::shared_ptr<NativeSocketRegistry> registry, std::shared_ptr<DomainAdmission> admission,
    std::function<bool(std::string_view origin, const http::Request& request)> origin_allowed = {});

// Disconnects every socket of every namespace ("ClosingServer") and completes once every one of
// their disconnects has reached the app (or failed), or once `limit` has passed; the log then says
// how many deliveries were cut.
asio::awaitable<void> close_socketio_server(std::shared_ptr<SocketioServer> server,
                                            std::chrono::steady_clock::duration limit);

// The "HTTP_ORIGIN" of a connect: the header when it is visible ASCII and tabs only, else "".
std::string printable_origin(const http::Headers& headers);

}  // namespace zov::worker
