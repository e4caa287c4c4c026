#pragma once
// One accepted connection: HTTP/1.1, or HTTP/2 when it opens with the HTTP/2 preface.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zov/async/asio.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "connection_threads.hpp"
#include "http2_session.hpp"
#include "server_state.hpp"
#include "zov/http/file_body.hpp"
#include "zov/http/message.hpp"

namespace zov::http {

// What the accept loop already knows of a socket it accepted, so that the socket is not asked again.
struct Accepted {
  asio::ip::tcp::endpoint peer;                  // from the accept itself
  std::optional<asio::ip::tcp::endpoint> local;  // the listener's, unless it listens on any address
  bool no_delay = false;                         // inherited from the listener
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `socket` must run on the connection's own strand.
  static void start(std::shared_ptr<ServerState> server, asio::ip::tcp::socket socket, const Accepted& accepted,
                    ConnectionThreads::Seat seat);
  // Serves the connection to its end, on the socket's executor; what ended it when not the peer.
  static asio::awaitable<std::optional<std::string>> serve(std::shared_ptr<ServerState> server,
                                                           asio::ip::tcp::socket socket);
  // Closes the connection if it waits for a request, else lets the current response finish first.
  void request_stop();
  // Closes the connection now, whatever it is doing.
  void abort();

  Connection(std::shared_ptr<ServerState> server, asio::ip::tcp::socket socket, const Accepted* accepted = nullptr);

 private:
  static asio::awaitable<void> run(std::shared_ptr<Connection> self);
  // The first error that ended the connection, for a caller that reports it.
  void failed(std::string what) {
    if (!failure_) failure_ = std::move(what);
  }
  asio::awaitable<bool> await_request_bytes();
  asio::awaitable<boost::beast::error_code> receive();
  asio::awaitable<bool> opens_http2();
  asio::awaitable<void> serve_http2();
  asio::awaitable<void> serve_http1();
  asio::awaitable<bool> serve_one();
  asio::awaitable<bool> reject(unsigned status);
  asio::awaitable<bool> reject_large_head(std::size_t request_line);
  asio::awaitable<bool> past_limit_only_by_cookies(std::size_t request_line);
  asio::awaitable<bool> reject_body(bool route_limited);
  // The server's body budget is spent: 503 with Retry-After, the body not read further.
  asio::awaitable<bool> reject_busy();
  asio::awaitable<bool> reject_with(Response response);
  asio::awaitable<bool> write_response(Response response, unsigned version, bool head, bool keep_alive);
  asio::awaitable<bool> write_stream(BodyStream& body, std::optional<std::uint64_t> length);
  asio::awaitable<bool> write_chunked(std::string_view head, BodyStream& body);
  asio::awaitable<bool> send_direct(std::string_view head, std::string_view body, const FileBody* file);
  void hand_over(Response& response, boost::beast::http::request<boost::beast::http::string_body> head);
  asio::awaitable<void> close();
  void expire_after(std::chrono::steady_clock::duration timeout);
  void expire_never();
  void watch();

  std::shared_ptr<ServerState> server_;
  asio::any_io_executor strand_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::string head_;  // the head of the answer being written, its room kept for the next
  // The deadline of the idle wait, the head and plain answers: one timer per connection, moved
  // only when it fires, where the stream's own timer is set and cancelled around every operation
  // (the kernel timer reprogrammed twice per request).
  asio::steady_timer watchdog_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool watching_ = false;
  ConnectionInfo info_;
  std::shared_ptr<Http2Session> http2_;  // set once the connection turned out to speak HTTP/2
  std::uint64_t id_ = 0;
  // Touched only on the strand.
  bool idle_ = false;
  bool stopping_ = false;
  bool taken_over_ = false;
  bool drain_before_close_ = false;  // the peer may still be sending a request we did not read
  bool native_non_blocking_ = false;  // set here before the first sendfile (not by a first read)
  // The socket's loop is one thread's, its executor the loop's own: a read that drained the socket
  // can be remembered (socket_drain.hpp).
  const bool remember_drained_;
  std::optional<std::string> failure_;
  ConnectionThreads::Seat seat_;  // goes with the socket when it is taken over
};

}  // namespace zov::http
