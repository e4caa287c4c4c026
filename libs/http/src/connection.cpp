#include "connection.hpp"

#include <algorithm>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <chrono>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "body_pace.hpp"
#include "exchange.hpp"
#include "head_scan.hpp"
#include "single_thread_loop.hpp"
#include "socket_drain.hpp"
#include "zov/core/log.hpp"
#include "zov/core/text.hpp"
#include "zov/http/body.hpp"
#include "zov/http/file_body.hpp"
#include "zov/http/takeover.hpp"

namespace zov::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// After an error reply the peer may still be sending its request; closing with unread bytes would
// reset the connection and could destroy the reply before the peer reads it, so drain a bounded amount.
constexpr std::size_t kDrainBytes = 1024 * 1024;
// How much of a head past the limit is read to tell whether only its cookies are: more than a
// browser sends (some 180 cookies of 4 KiB each for a host).
constexpr std::size_t kMaxCookieHeadBytes = 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(1);

// What the read buffer may hold. The parser bounds the head but not the trailer of a chunked body
// (nor a chunk's size line), and it throws, from inside the read, on a field longer than 65,533
// bytes; the buffer's own bound turns both into an error of the read instead.
std::size_t buffer_limit(const ServerOptions& options) {
  return std::clamp<std::size_t>(options.max_header_bytes, 4096, 64 * 1024);
}

auto use_ec(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

Request to_request(bhttp::request<bhttp::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  request.version = message.version();
  for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(message.body());
  return request;
}

// What the writer decides about a response's framing.
struct Framing {
  std::optional<std::uint64_t> length;  // Content-Length
  bool chunked = false;
  bool keep_alive = false;
};

// The head as it goes on the wire: the status line, the handler's fields in their order, then the
// framing fields. Written straight into `out`, which the connection keeps from one answer to the next.
void append_head(const ResponseHead& head, unsigned version, const Framing& framing, std::string& out) {
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += static_cast<char>('0' + head.status / 100);
  out += static_cast<char>('0' + head.status / 10 % 10);
  out += static_cast<char>('0' + head.status % 10);
  out += ' ';
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(head.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : head.fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (framing.length) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, *framing.length).ptr;
    out += "Content-Length: ";
    out.append(digits, end);
    out += "\r\n";
  }
  if (framing.chunked) out += "Transfer-Encoding: chunked\r\n";
  // HTTP/1.1 names only a close; a keep-alive the handler named stays written too. HTTP/1.0 names a keep-alive.
  if (version == 10 ? framing.keep_alive : !framing.keep_alive) {
    out += framing.keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  } else if (version != 10 && head.keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

bool expects_continue(const bhttp::request<bhttp::string_body>& message) {
  auto it = message.find(bhttp::field::expect);
  if (it == message.end()) return false;
  return ascii_iequals(trim(std::string_view(it->value().data(), it->value().size())), "100-continue");
}

}  // namespace

Connection::Connection(std::shared_ptr<ServerState> server, tcp::socket socket, const Accepted* accepted)
    : server_(std::move(server)),
      strand_(socket.get_executor()),
      stream_(std::move(socket)),
      buffer_(buffer_limit(server_->options)),
      watchdog_(strand_),
      remember_drained_(is_single_thread_loop(strand_) && strand_.target<asio::io_context::executor_type>()) {
  beast::error_code ec;
  info_.peer = accepted ? accepted->peer : stream_.socket().remote_endpoint(ec);
  if (accepted && accepted->local) {
    info_.local = accepted->local;
  } else {
    auto local = stream_.socket().local_endpoint(ec);
    if (!ec) info_.local = local;
  }
  // Small writes (chunks, 100 Continue) must not wait for the peer's delayed ACK.
  if (!accepted || !accepted->no_delay) stream_.socket().set_option(tcp::no_delay(true), ec);
}

void Connection::start(std::shared_ptr<ServerState> server, tcp::socket socket, const Accepted& accepted,
                       ConnectionThreads::Seat seat) {
  auto connection = std::make_shared<Connection>(server, std::move(socket), &accepted);
  connection->seat_ = std::move(seat);
  connection->id_ = server->track(connection);
  asio::co_spawn(connection->strand_, run(connection), asio::detached);
}

void Connection::request_stop() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->http2_) self->http2_->stop();
    if (self->idle_) self->stream_.cancel();
  });
}

void Connection::abort() {
  asio::post(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    if (self->http2_) {
      self->http2_->abort();
    } else if (!self->taken_over_) {
      self->stream_.close();
    }
  });
}

asio::awaitable<std::optional<std::string>> Connection::serve(std::shared_ptr<ServerState> server, tcp::socket socket) {
  auto connection = std::make_shared<Connection>(server, std::move(socket));
  connection->id_ = server->track(connection);
  auto running = asio::co_spawn(connection->strand_, run(connection), asio::use_awaitable);
  co_await std::move(running);
  co_return connection->failure_;
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
  try {
    bool requested = co_await self->await_request_bytes();
    bool http2 = false;
    if (requested) http2 = co_await self->opens_http2();
    if (http2) {
      co_await self->serve_http2();
    } else {
      if (requested) co_await self->serve_http1();
      if (!self->taken_over_) co_await self->close();
    }
  } catch (const std::exception& e) {
    log::error(kLogTarget, "connection failed", {{"error", e.what()}});
    self->failed(e.what());
  }
  if (!self->taken_over_) self->server_->untrack(self->id_);
}

// HTTP/2 with prior knowledge opens with this line of its preface, which no HTTP/1 request starts with.
asio::awaitable<bool> Connection::opens_http2() {
  static constexpr std::string_view kPrefaceLine = "PRI * HTTP/2.0\r\n";
  for (;;) {
    std::string_view seen(static_cast<const char*>(buffer_.data().data()),
                          std::min(buffer_.size(), kPrefaceLine.size()));
    if (!kPrefaceLine.starts_with(seen)) co_return false;
    if (seen.size() == kPrefaceLine.size()) co_return true;
    beast::error_code ec;
    std::size_t n = co_await stream_.async_read_some(buffer_.prepare(4096), use_ec(ec));
    if (ec) co_return false;  // the HTTP/1 reader meets the same end
    buffer_.commit(n);
  }
}

asio::awaitable<void> Connection::serve_http2() {
  expire_never();
  watchdog_.cancel();
  auto data = buffer_.data();
  std::string received(static_cast<const char*>(data.data()), data.size());
  buffer_.consume(buffer_.size());
  http2_ = std::make_shared<Http2Session>(server_, stream_.release_socket(), info_);
  if (stopping_) http2_->stop();
  co_await http2_->run(std::move(received));
}

// Waits, idle, for the first bytes of the next request unless some are buffered already.
asio::awaitable<bool> Connection::await_request_bytes() {
  if (buffer_.size() > 0) co_return true;
  if (stopping_) co_return false;
  // The deadline also covers reading the rest of the head.
  expire_after(server_->options.header_timeout);
  idle_ = true;
  beast::error_code ec;
  // Straight from the socket: the watchdog, not the stream's timer, bounds the wait.
  ec = co_await receive();
  idle_ = false;
  co_return !ec;
}

// What the socket holds, read into the buffer, waiting until something comes. Where the loop allows
// it, a read that leaves the socket drained is remembered, so that the next one waits without trying.
asio::awaitable<beast::error_code> Connection::receive() {
  static constexpr std::size_t kReadBytes = 4096;
  auto& socket = stream_.socket();
  const auto room = buffer_.prepare(kReadBytes);
  beast::error_code ec;
  if (remember_drained_ && read_is_tried(socket)) {
    // Tried here, not by Asio, so that a short read is known to have happened just now.
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);  // as Asio's first read does
    if (ec) co_return ec;
    for (;;) {
      const ssize_t n = ::recv(socket.native_handle(), room.data(), room.size(), 0);
      if (n > 0) {
        buffer_.commit(static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < room.size()) mark_drained(socket);
        co_return ec;
      }
      if (n == 0) co_return asio::error::eof;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return beast::error_code(errno, beast::system_category());
      break;
    }
    mark_drained(socket);
  }
  const std::size_t n = co_await socket.async_read_some(room, use_ec(ec));
  buffer_.commit(n);
  // Not tried first, so the reactor performed it and resumed us at once, with no round between.
  if (remember_drained_ && !ec && n < room.size()) mark_drained(socket);
  co_return ec;
}

asio::awaitable<void> Connection::serve_http1() {
  for (;;) {
    bool keep_alive = co_await serve_one();
    if (!keep_alive) break;
    bool requested = co_await await_request_bytes();
    if (!requested) break;
  }
}

// Serves one request; false when the connection must close.
asio::awaitable<bool> Connection::serve_one() {
  const auto& options = server_->options;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(options.max_body_bytes);

  beast::error_code ec;
  // A head already in the buffer is parsed here: the read would only queue its completion.
  if (buffer_.size() > 0) {
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (ec == bhttp::error::need_more) ec = {};
  }
  if (!ec && !parser.is_header_done()) co_await bhttp::async_read_header(stream_, buffer_, parser, use_ec(ec));
  if ((ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) && !parser.is_header_done()) {
    // The parser takes the request line as soon as it has it whole, the fields only all at once.
    const auto& message = parser.get();
    const std::size_t request_line =
        message.method_string().empty() ? 0 : message.method_string().size() + message.target().size() + 12;
    co_return co_await reject_large_head(request_line);
  }
  expire_never();
  // Without chunked as the final coding the body length is unknowable; guessing invites smuggling.
  if (!ec && parser.get().count(bhttp::field::transfer_encoding) > 0 && !parser.chunked())
    co_return co_await reject(400);
  // Two Host or two Origin fields name no one host or origin: 400 rather than let a guard read one.
  if (!ec && (parser.get().count(bhttp::field::host) > 1 || parser.get().count(bhttp::field::origin) > 1))
    co_return co_await reject(400);
  // A route with a smaller limit refuses the body as soon as it passes that limit, not once the
  // server-wide limit is read.
  bool route_limited = false;
  if (!ec && !parser.is_done() && options.route_body_limits) {
    const auto target = parser.get().target();
    const auto path = std::string_view(target.data(), target.size()).substr(0, target.find('?'));
    const auto method = parser.get().method_string();
    auto limit = options.route_body_limits(std::string_view(method.data(), method.size()), path);
    if (limit && *limit < options.max_body_bytes) {
      route_limited = true;
      if (parser.content_length() && *parser.content_length() > *limit) co_return co_await reject_body(true);
      parser.body_limit(*limit);
    }
  }
  std::shared_ptr<void> watching;  // held until the body has been taken
  if (!ec && !parser.is_done() && options.body_watch) {
    const auto target = parser.get().target();
    const auto method = parser.get().method_string();
    watching = options.body_watch(std::string_view(method.data(), method.size()),
                                  std::string_view(target.data(), target.size()));
  }
  if (!ec && !parser.is_done()) {
    // Held of the server's budget while the body comes: a declared length whole from the start, a
    // chunked body as it grows, one read ahead.
    BodyReservation reservation(options.body_budget);
    const auto declared = parser.content_length();
    if (declared && !reservation.cover(*declared)) co_return co_await reject_busy();
    if (parser.get().version() == 11 && expects_continue(parser.get())) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(options.header_timeout);
      co_await asio::async_write(stream_, asio::buffer(kContinue), use_ec(ec));
      if (ec) co_return false;
    }
    BodyPace pace(options.header_timeout, options.min_body_bytes_per_second, std::chrono::steady_clock::now());
    while (!ec && !parser.is_done()) {
      const std::size_t received = parser.get().body().size();
      if (!declared && !reservation.cover(received + buffer_.max_size()))
        co_return co_await reject_busy();
      pace.received(received, std::chrono::steady_clock::now());
      stream_.expires_at(pace.deadline());
      co_await bhttp::async_read_some(stream_, buffer_, parser, use_ec(ec));
    }
  }
  if (ec) {
    // A trailer (or chunk line) past the buffer's bound counts as too large a head.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) co_return co_await reject(431);
    if (ec == bhttp::error::body_limit) co_return co_await reject_body(route_limited);
    bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                     ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
    if (malformed) co_return co_await reject(400);
    // The peer went away or timed out: nobody to answer.
    if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted) {
      failed(ec.message());
    }
    co_return false;
  }
  stream_.expires_never();
  // Whole: a client that sends its next request once this one is answered may send it on another
  // connection before this coroutine has gone on past the answer's write.
  watching.reset();

  auto message = parser.release();
  const unsigned version = message.version();
  const bool keep_alive = message.keep_alive();
  const bool head = message.method() == bhttp::verb::head;
  Request request = to_request(message);
  request.connection = info_;
  Response response = co_await call_handler(server_->handler, std::move(request));
  if (response.takeover) {
    hand_over(response, std::move(message));
    co_return false;
  }
  co_return co_await write_response(std::move(response), version, head, keep_alive && !stopping_);
}

// Still within the head's deadline.
asio::awaitable<bool> Connection::reject_large_head(std::size_t request_line) {
  std::optional<Response> answer;
  if (server_->options.too_many_cookies) answer = server_->options.too_many_cookies(info_);
  bool cookies_alone = false;
  if (answer) cookies_alone = co_await past_limit_only_by_cookies(request_line);
  expire_never();
  Response response = Response::empty(431);
  if (cookies_alone) response = std::move(*answer);
  const bool kept = co_await reject_with(std::move(response));
  co_return kept;
}

// Reads the rest of the head without keeping it. The buffer holds it from where the parser stopped:
// past the request line when it had that line whole (`request_line` bytes), else from its first byte.
asio::awaitable<bool> Connection::past_limit_only_by_cookies(std::size_t request_line) {
  const std::size_t limit = server_->options.max_header_bytes;
  HeadScan scan(request_line);
  for (;;) {
    const auto data = buffer_.data();
    buffer_.consume(scan.feed({static_cast<const char*>(data.data()), data.size()}));
    if (scan.ended()) co_return scan.outside_cookies() <= limit;
    if (scan.outside_cookies() > limit || scan.bytes() > kMaxCookieHeadBytes) co_return false;
    if (co_await receive()) co_return false;
  }
}

asio::awaitable<bool> Connection::reject(unsigned status) {
  Response response = Response::empty(status);
  const bool kept = co_await reject_with(std::move(response));
  co_return kept;
}

// Over the server's limit: an empty 413; over the route's: the route's own 413 answer.
asio::awaitable<bool> Connection::reject_body(bool route_limited) {
  Response response = route_limited ? body_too_large_response() : Response::empty(413);
  const bool kept = co_await reject_with(std::move(response));
  co_return kept;
}

asio::awaitable<bool> Connection::reject_busy() {
  Response response = body_budget_exhausted_response();
  const bool kept = co_await reject_with(std::move(response));
  co_return kept;
}

asio::awaitable<bool> Connection::reject_with(Response response) {
  const unsigned status = response.status;
  log::debug(kLogTarget, "rejecting request", {{"status", status}, {"peer", info_.peer.address().to_string()}});
  failed(status == 431   ? "request head too large"
         : status == 413 ? "request body too large"
         : status == 503 ? "request bodies over the server's budget"
                         : "invalid HTTP request");
  drain_before_close_ = true;
  co_await write_response(std::move(response), 11, false, false);
  co_return false;
}

void Connection::hand_over(Response& response, bhttp::request<bhttp::string_body> head) {
  taken_over_ = true;
  expire_never();
  watchdog_.cancel();
  // The new owner gets the socket in the mode it was accepted in.
  if (native_non_blocking_) {
    beast::error_code ignored;
    stream_.socket().native_non_blocking(false, ignored);
  }
  server_->untrack(id_);
  buffer_.max_size(std::numeric_limits<std::size_t>::max());  // the new protocol sets its own bounds
  auto takeover = std::make_unique<Takeover>(std::move(stream_), std::move(buffer_), std::move(head), info_);
  takeover->place = std::make_shared<ConnectionThreads::Seat>(std::move(seat_));
  try {
    response.takeover(std::move(takeover));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "connection takeover failed", {{"error", e.what()}});
  } catch (...) {
    log::error(kLogTarget, "connection takeover failed", {{"error", "unknown exception"}});
  }
}

// Writes one response; false when the connection must close afterwards.
asio::awaitable<bool> Connection::write_response(Response response, unsigned version, bool head,
                                                 bool keep_alive) {
  if (version != 10) version = 11;
  const ResponseHead checked = check_response_head(response);
  const bool has_body = status_has_body(checked.status);
  const bool send_body = has_body && !head;
  Framing framing;
  framing.keep_alive = keep_alive && !checked.close;

  if (const FileBody* file = has_body ? whole_file_body(response) : nullptr) {
    framing.length = file->size();
    append_head(checked, version, framing, head_);
    const std::string_view head_bytes = head_;
    // Bytes held in memory go out in the head's write; an open file by sendfile.
    const std::string_view held = send_body && file->held() ? std::string_view(*file->held()) : std::string_view();
    const bool complete = co_await send_direct(head_bytes, held, send_body && !file->held() ? file : nullptr);
    co_return complete && framing.keep_alive;
  }

  if (response.stream) {
    if (has_body) {
      if (checked.length) {
        framing.length = checked.length;
      } else if (version == 11) {
        framing.chunked = true;
      } else {
        framing.keep_alive = false;  // HTTP/1.0 without a length: the close ends the body
      }
    }
    append_head(checked, version, framing, head_);
    if (framing.chunked && send_body) {
      const std::string_view head_bytes = head_;
      bool complete = co_await write_chunked(head_bytes, *response.stream);
      co_return complete && framing.keep_alive;
    }
    beast::error_code ec;
    stream_.expires_after(server_->options.header_timeout);
    co_await asio::async_write(stream_, asio::buffer(head_), use_ec(ec));
    if (ec) {
      failed(ec.message());
      co_return false;
    }
    if (!send_body) co_return framing.keep_alive;
    bool complete = co_await write_stream(*response.stream, checked.length);
    co_return complete && framing.keep_alive;
  }

  if (has_body) {
    // A HEAD handler may announce the length of a body it did not produce.
    bool announced = head && response.body.empty() && checked.length;
    framing.length = announced ? *checked.length : response.body.size();
  }
  append_head(checked, version, framing, head_);
  const std::string_view head_bytes = head_;
  const std::string_view body_bytes = send_body ? std::string_view(response.body) : std::string_view();
  const bool written = co_await send_direct(head_bytes, body_bytes, nullptr);
  co_return written && framing.keep_alive;
}

// A body with a Content-Length (or ended by the close on HTTP/1.0), piece by piece.
asio::awaitable<bool> Connection::write_stream(BodyStream& body, std::optional<std::uint64_t> length) {
  BodyPieces pieces(body, length);
  beast::error_code ec;
  for (;;) {
    auto piece = co_await pieces.next();
    if (!piece) break;
    stream_.expires_after(server_->options.header_timeout);
    co_await asio::async_write(stream_, asio::buffer(*piece), use_ec(ec));
    if (ec) {
      failed(ec.message());
      co_return false;
    }
  }
  if (pieces.failed()) {
    failed("the response body failed");
    co_return false;
  }
  co_return true;
}

// A chunked body: the head, the chunks and the last chunk go out together as far as they are at
// hand (all of them for an immediate body), in one gathered write of up to 64 KiB each rather than a
// write apiece; the pieces are written from where they are, not copied.
asio::awaitable<bool> Connection::write_chunked(std::string_view head, BodyStream& body) {
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  static constexpr std::string_view kLineEnd = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  std::deque<std::string> held;  // what `out` points into, until it is written
  std::vector<asio::const_buffer> out;
  std::size_t out_bytes = 0;
  auto hold = [&](std::string text) {
    out_bytes += text.size();
    held.push_back(std::move(text));
    out.push_back(asio::buffer(held.back()));
  };

  hold(std::string(head));

  auto write_out = [&]() -> asio::awaitable<bool> {
    stream_.expires_after(server_->options.header_timeout);
    beast::error_code write_error;
    co_await asio::async_write(stream_, out, use_ec(write_error));
    out.clear();
    held.clear();
    out_bytes = 0;
    co_return !write_error;
  };
  BodyPieces pieces(body, std::nullopt);
  for (;;) {
    // What is held goes out before waiting for more: a slow body's head and pieces are not held back.
    if (!out.empty() && (out_bytes >= kBatchBytes || !body.ready())) {
      const bool written = co_await write_out();
      if (!written) co_return false;
    }
    auto piece = co_await pieces.next();
    if (!piece) break;
    char size[20];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece->size());
    hold(std::string(size, static_cast<std::size_t>(n)));
    hold(std::move(*piece));
    out.push_back(asio::buffer(kLineEnd));
  }
  // A failed producer leaves the body unterminated, so the peer cannot take it for whole.
  if (pieces.failed()) {
    failed("the response body failed");
  } else {
    out.push_back(asio::buffer(kLastChunk));
  }
  const bool written = co_await write_out();
  co_return written && !pieces.failed();
}

// The head and body bytes, then the file by sendfile, written from here while the socket takes
// them (no completion to queue and come back for) and waited for only when it is full. The bytes
// wait (MSG_MORE) to leave with the first of the file's pages.
asio::awaitable<bool> Connection::send_direct(std::string_view head, std::string_view body, const FileBody* file) {
  auto& socket = stream_.socket();
  // Asio's first read made the socket non-blocking already, as a rule: no second ioctl then.
  if (!native_non_blocking_ && !socket.native_non_blocking()) {
    beast::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) {
      failed(ec.message());
      co_return false;
    }
    native_non_blocking_ = true;
  }
  const int out = socket.native_handle();
  const std::uint64_t size = file ? file->size() : 0;
  off_t offset = 0;
  while (!head.empty() || !body.empty() || static_cast<std::uint64_t>(offset) < size) {
    const std::uint64_t left = size - static_cast<std::uint64_t>(offset);
    ssize_t n = 0;
    if (!head.empty() || !body.empty()) {
      iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
      msghdr message{};
      message.msg_iov = head.empty() ? parts + 1 : parts;
      message.msg_iovlen = head.empty() ? 1 : 2;
      n = ::sendmsg(out, &message, MSG_NOSIGNAL | (left > 0 ? MSG_MORE : 0));
      if (n > 0) {
        auto sent = static_cast<std::size_t>(n);
        const std::size_t from_head = std::min(sent, head.size());
        head.remove_prefix(from_head);
        body.remove_prefix(sent - from_head);
        continue;
      }
    } else {
      n = ::sendfile(out, file->fd(), &offset, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)));
      if (n > 0) continue;
      if (n == 0) {
        // The file shrank: the promised length cannot be kept, so the connection ends here.
        log::warn(kLogTarget, "file shrank while it was sent", {{"size", size}, {"sent", offset}});
        failed("the file shrank while it was sent");
        co_return false;
      }
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      failed(std::strerror(errno));
      co_return false;
    }
    beast::error_code ec;
    expire_after(server_->options.header_timeout);
    co_await socket.async_wait(tcp::socket::wait_write, use_ec(ec));
    expire_never();
    if (ec) {
      failed(ec == asio::error::operation_aborted ? "write timed out" : ec.message());
      co_return false;
    }
  }
  co_return true;
}

void Connection::expire_after(std::chrono::steady_clock::duration timeout) {
  stream_.expires_never();
  deadline_ = std::chrono::steady_clock::now() + timeout;
  if (!watching_) watch();
}

void Connection::expire_never() { deadline_ = std::chrono::steady_clock::time_point::max(); }

// Sleeps until the deadline it saw; a deadline moved meanwhile sends it back to sleep, a passed one
// cancels what the connection waits for.
void Connection::watch() {
  watching_ = true;
  watchdog_.expires_at(deadline_);
  watchdog_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    self->watching_ = false;
    if (ec || self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() < self->deadline_) return self->watch();
    beast::error_code ignored;
    self->stream_.socket().cancel(ignored);
  });
}

asio::awaitable<void> Connection::close() {
  expire_never();
  watchdog_.cancel();
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (drain_before_close_) {
    stream_.expires_after(kDrainTime);
    std::array<char, 16 * 1024> scratch;
    for (std::size_t drained = 0; !ec && drained < kDrainBytes;)
      drained += co_await stream_.async_read_some(asio::buffer(scratch), use_ec(ec));
  }
  stream_.close();
}

}  // namespace zov::http
