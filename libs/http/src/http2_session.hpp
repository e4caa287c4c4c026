#pragma once
// One HTTP/2 connection (prior knowledge, cleartext) served with nghttp2: its requests go through
// the same handler as HTTP/1.1 ones.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "zov/async/asio.hpp"
#include "server_state.hpp"
#include "zov/http/message.hpp"

struct nghttp2_session;

namespace zov::http {

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  // Concurrent streams a peer may open on one connection.
  static constexpr std::uint32_t kMaxConcurrentStreams = 100;

  // `socket` must run on the connection's own strand; every member runs there.
  Http2Session(std::shared_ptr<ServerState> server, asio::ip::tcp::socket socket, ConnectionInfo info);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves the connection until it closes; `received` holds the bytes already read, the preface first.
  asio::awaitable<void> run(std::string received);
  // Graceful stop: GOAWAY now, then close once the open streams are done.
  void stop();
  // Closes the connection now, open streams and all.
  void abort() { close(); }

 private:
  struct Stream;
  struct Callbacks;
  friend struct Callbacks;

  void begin_stream(std::int32_t id);
  void add_header(Stream& stream, std::string_view name, std::string_view value, bool trailer);
  void headers_done(Stream& stream, bool end_stream);
  void add_body(Stream& stream, std::string_view data);
  void request_done(Stream& stream);
  void stream_closed(std::int32_t id);
  void grant_window(Stream& stream);
  void grant_windows();
  bool oldest_receiving(const Stream& stream) const;

  void server_turn_begin();
  void server_turn_end();
  void refuse(Stream& stream, unsigned status, std::optional<Response> answer = std::nullopt);
  void refuse_body(Stream& stream);
  static asio::awaitable<void> end_refused(std::shared_ptr<Http2Session> self, std::shared_ptr<Stream> stream);
  void reset_refused(Stream& stream);
  void dispatch(Stream& stream);
  static asio::awaitable<void> respond(std::shared_ptr<Http2Session> self, std::shared_ptr<Stream> stream,
                                       Request request);
  void submit(Stream& stream, Response response);
  static asio::awaitable<void> pump(std::shared_ptr<Http2Session> self, std::shared_ptr<Stream> stream,
                                    std::shared_ptr<BodyStream> body, std::optional<std::uint64_t> length);

  void schedule_write();
  static asio::awaitable<void> write_loop(std::shared_ptr<Http2Session> self);
  static asio::awaitable<void> watch(std::shared_ptr<Http2Session> self);
  std::chrono::steady_clock::time_point connection_deadline() const;
  static bool body_pending(const Stream& stream);
  void arm_watchdog();
  void finish_if_done();
  void close();

  std::shared_ptr<ServerState> server_;
  asio::ip::tcp::socket socket_;
  ConnectionInfo info_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  // Request body bytes the open streams hold, buffered or handed to their handler.
  std::size_t held_body_bytes_ = 0;
  // Handlers running and response producers awaited: while there are none, the peer must keep sending.
  std::size_t server_turns_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  asio::steady_timer watchdog_;
  std::chrono::steady_clock::time_point last_activity_;  // the last read or write
  std::chrono::steady_clock::time_point write_started_;
};

}  // namespace zov::http
