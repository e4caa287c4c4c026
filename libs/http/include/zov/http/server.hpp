#pragma once
// The HTTP server loop: HTTP/1.1, and HTTP/2 for connections that open with its preface (h2c with
// prior knowledge).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "zov/async/asio.hpp"
#include "zov/async/event.hpp"
#include "zov/core/error.hpp"
#include "zov/http/body.hpp"
#include "zov/http/handler.hpp"

namespace zov::http {

struct ServerOptions {
  std::size_t max_header_bytes = 64 * 1024;        // larger: 431 and close (HTTP/2: 431 on that stream)
  // When set, the answer (and close) to an HTTP/1 head past max_header_bytes only through its Cookie
  // fields, where the rest is within the limit and the whole head ends within 1 MiB (the browser
  // sends those cookies with every request to the host until they are gone), for the connection's
  // peer; none: the empty 431.
  std::function<std::optional<Response>(const ConnectionInfo&)> too_many_cookies;
  std::size_t max_body_bytes = 16 * 1024 * 1024;   // larger: 413 and close (HTTP/2: 413 on that stream)
  // Slow-loris bound: the wait for a request head (including the idle time of a kept-alive
  // connection before it) must end within this; each read of a body and each write of a
  // response must progress within it too. An HTTP/2 connection with no answer under way must
  // receive something within it.
  std::chrono::seconds header_timeout{30};
  // A body must keep coming once it began: each header_timeout must bring at least this rate's worth
  // of bytes (30 KiB in 30 s by default), or the connection closes (HTTP/2: 408 on that stream).
  std::size_t min_body_bytes_per_second = 1024;
  // When set, the bodies being received at once, across every connection sharing it: a body that
  // does not fit is refused with 503 and Retry-After and not read further (HTTP/2: that stream).
  std::shared_ptr<BodyBudget> body_budget;
  // A route's own, smaller body limit (Router::finish_routes): past it the body is not read further,
  // the answer is body_limit_layer's 413 and the connection closes (HTTP/2: that stream is refused).
  BodyLimits route_body_limits;
  // When set, told of each request whose body is still to come (a route that must know of a request
  // before its body is whole).
  BodyWatch body_watch;
  // When set, connections run on threads of their own, this many (0: one per processor), each with
  // its own event loop, shared by every serve() on the same execution context; a thread is given a
  // few connections before the next is given any. They stop when the last such serve() returns.
  // When unset, connections run on the acceptor's executor. When set, the listening socket is
  // accepted on from one of those loops while serve() runs: `acceptor` holds no socket until
  // serve() returns and gives it back.
  std::optional<unsigned> connection_threads;
};

// Serves HTTP/1.1 and HTTP/2 on an already bound and listening acceptor until `stop` is set. Every
// request gets `connection` filled (peer, and local endpoint when the system reports it); HTTP/2
// requests have version 20, their :authority as Host, and are answered 505 when the handler asks
// for a takeover. On stop: stops accepting, closes idle keep-alive connections, lets each busy
// HTTP/1.1 connection finish its current response and then close, sends GOAWAY on each HTTP/2
// connection and closes it once its open streams are done, and returns once every connection has
// closed (taken-over connections are not waited for). Connection-level accept errors (aborted, reset, refused) are skipped; any
// other is logged "accept error: <error>" and accepting resumes after one second.
// `abort`, when given and set after `stop`: every open connection is closed at once and serve returns
// without waiting further (a handler still running finishes on its own; its answer goes nowhere).
// serve() watches `abort` until it is set, also after returning: a caller done with it sets it.
asio::awaitable<Result<void>> serve(asio::ip::tcp::acceptor& acceptor, Handler handler, async::Event& stop,
                                    ServerOptions options = {}, std::shared_ptr<async::Event> abort = nullptr);

class ServerState;

// Connections that a server of its own accepts, served like serve() serves its own
// (connection_threads aside).
class ConnectionSet {
 public:
  explicit ConnectionSet(Handler handler, ServerOptions options = {});

  // Serves `socket` (on an executor of its own, such as a strand) until the connection closes or
  // is taken over; an error when something other than the peer's close or an idle timeout ended it.
  asio::awaitable<Result<void>> serve(asio::ip::tcp::socket socket);
  // Closes every connection at once (taken-over ones are no longer here); later ones are served.
  void abort();

 private:
  std::shared_ptr<ServerState> state_;
};

}  // namespace zov::http
