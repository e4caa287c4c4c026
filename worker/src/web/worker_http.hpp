#pragma once
// The worker's HTTP and socket.io service on its loopback listener. Until the worker's web server
// is built every request is answered 501 and the socket.io server holds no namespace.

#include <filesystem>
#include <memory>
#include <string>

#include "code_zov/admission.hpp"
#include "web/native_socket_registry.hpp"
#include "zov/async/asio.hpp"

namespace zov::worker {

struct WorkerHttpService {
  std::filesystem::path root;
  std::string agent_icon_dir;
  std::shared_ptr<DomainAdmission> admission;
};

struct SocketioServer {};

// The socket.io server with the worker's five namespaces.
std::shared_ptr<SocketioServer> build_socketio_server(std::shared_ptr<NativeSocketRegistry> registry,
                                                      std::shared_ptr<DomainAdmission> admission);

// Serves one accepted connection until it closes (or the socket is closed under it).
asio::awaitable<void> serve_connection(std::shared_ptr<asio::ip::tcp::socket> stream, asio::ip::tcp::endpoint peer,
                                       WorkerHttpService service);

// Disconnects every socket of every namespace ("ClosingServer") and waits for their disconnects.
asio::awaitable<void> close_socketio_server(std::shared_ptr<SocketioServer> server);

}  // namespace zov::worker
