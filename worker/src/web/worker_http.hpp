#pragma once
// The worker's HTTP service on its loopback listener: every connection is served as HTTP/1.1 or
// HTTP/2 through one stack: the Host guard, the engine.io path rewrite and the cross-origin step
// (which answers allowed preflights), the token gate, the socket.io server, then compression and the
// asset router.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "code_zov/admission.hpp"
#include "web/socketio_service.hpp"
#include "zov/async/asio.hpp"
#include "zov/http/server.hpp"

namespace zov::worker {

struct WorkerHttpSettings {
  std::filesystem::path root;
  std::filesystem::path agent_icon_dir;
  std::uint16_t port = 0;
  std::set<std::string> allowed_origins;
  std::string token;  // what every request must carry
};

class WorkerHttpService {
 public:
  WorkerHttpService(WorkerHttpSettings settings, std::shared_ptr<DomainAdmission> admission,
                    std::shared_ptr<SocketioServer> socketio);

  // Serves one accepted connection until it closes; "[native-http] connection ended: " and the
  // error when something other than the peer ended it.
  asio::awaitable<void> serve_connection(asio::ip::tcp::socket stream);
  // Closes every open connection.
  void abort_connections();

 private:
  std::shared_ptr<http::ConnectionSet> connections_;
};

// The origin rule of socket.io requests for a worker on `port`.
std::function<bool(std::string_view origin, const http::Request& request)> socketio_origin_rule(
    std::uint16_t port, std::set<std::string> allowed_origins);

}  // namespace zov::worker
