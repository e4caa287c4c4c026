#include "http2_session.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "body_pace.hpp"
#include "exchange.hpp"
#include "field_syntax.hpp"
#include "zov/core/log.hpp"
#include "zov/core/text.hpp"
#include "zov/http/body.hpp"
#include "zov/http/json_response.hpp"

namespace zov::http {
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A streamed body is pulled from its producer until this much waits for the peer's flow control.
constexpr std::size_t kHighWater = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kIgnoredBodyBytes = 1024 * 1024;
constexpr auto kIgnoredBodyTime = std::chrono::seconds(1);

std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Connection-specific fields have no place in HTTP/2 (Connection and Transfer-Encoding never reach here).
bool http1_only(std::string_view lower_name) {
  return lower_name == "keep-alive" || lower_name == "proxy-connection" || lower_name == "upgrade";
}

nghttp2_nv field(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct Http2Session::Stream {
  Stream(std::int32_t id, asio::any_io_executor executor) : id(id), drained(executor, Clock::time_point::max()) {}

  const std::int32_t id;
  Request request;
  std::optional<std::string> authority;
  std::vector<std::string> cookies;  // HTTP/2 may split Cookie into several fields
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool head = false;
  bool answered = false;  // refused, or handed to the handler
  bool receiving = true;  // the request body may still come
  std::size_t held = 0;      // body bytes counted in the connection's held_body_bytes_
  std::size_t withheld = 0;  // received bytes not yet given back to the peer's stream window
  bool refused = false;
  bool refusal_sent = false;
  bool reset = false;
  std::size_t ignored_bytes = 0;  // request body that arrived after the refusal
  std::size_t body_limit = 0;     // the server's, or the route's when smaller
  bool route_limited = false;     // body_limit is the route's
  BodyReservation reservation;    // what the body holds of the server's budget while it comes
  std::shared_ptr<void> watching;  // the body watch's, held until the body is whole
  std::optional<BodyPace> pace;   // set once the head is in and a body may follow
  bool stalled = false;           // its window is withheld while the connection holds too much
  bool closed = false;
  // Response bytes not yet taken by nghttp2, from `sent` on; `eof` once nothing more will come.
  std::string pending;
  std::size_t sent = 0;
  bool eof = false;
  // Cancelled whenever the peer took bytes of `pending`, to wake the producer.
  asio::steady_timer drained;
};

struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static Stream* find(Http2Session& session, std::int32_t id) {
    auto it = session.streams_.find(id);
    return it == session.streams_.end() ? nullptr : it->second.get();
  }

  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      self(user_data).begin_stream(frame->hd.stream_id);
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto& session = self(user_data);
    if (Stream* stream = find(session, frame->hd.stream_id))
      session.add_header(*stream, view(name, namelen), view(value, valuelen),
                         frame->headers.cat != NGHTTP2_HCAT_REQUEST);
    return 0;
  }

  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& session = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* stream = find(session, frame->hd.stream_id);
    if (!stream) return 0;
    const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      session.headers_done(*stream, end);
    } else if (end) {
      session.request_done(*stream);
    }
    return 0;
  }

  static int data_chunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                        void* user_data) {
    auto& session = self(user_data);
    // The connection window is given back at once; each stream's window as its body may grow.
    nghttp2_session_consume_connection(ng, len);
    if (Stream* stream = find(session, id)) session.add_body(*stream, view(data, len));
    return 0;
  }

  static int frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
      return 0;
    auto& session = self(user_data);
    if (Stream* stream = find(session, frame->hd.stream_id); stream && stream->refused) {
      asio::co_spawn(session.socket_.get_executor(),
                     end_refused(session.shared_from_this(), session.streams_.at(stream->id)), asio::detached);
    }
    return 0;
  }

  static int stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    self(user_data).stream_closed(id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t available = stream.pending.size() - stream.sent;
    if (available == 0 && !stream.eof) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(length, available);
    std::memcpy(buf, stream.pending.data() + stream.sent, n);
    stream.sent += n;
    if (stream.eof && stream.sent == stream.pending.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    stream.drained.cancel();
    return static_cast<ssize_t>(n);
  }
};

Http2Session::Http2Session(std::shared_ptr<ServerState> server, tcp::socket socket, ConnectionInfo info)
    : server_(std::move(server)), socket_(std::move(socket)), info_(std::move(info)), watchdog_(socket_.get_executor()) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::stream_close);
  // Window updates are sent by hand, so that the request bodies a connection holds stay bounded.
  nghttp2_option* option = nullptr;
  int rv = nghttp2_option_new(&option);
  if (rv == 0) {
    nghttp2_option_set_no_auto_window_update(option, 1);
    rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
  }
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(
           std::min<std::size_t>(server_->options.max_header_bytes, std::numeric_limits<std::uint32_t>::max()))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Http2Session::~Http2Session() {
  if (session_) nghttp2_session_del(session_);
}

asio::awaitable<void> Http2Session::run(std::string received) {
  if (!session_) {
    log::error(kLogTarget, "failed to set up an HTTP/2 session");
    close();
    co_return;
  }
  auto self = shared_from_this();
  last_activity_ = Clock::now();
  arm_watchdog();
  asio::co_spawn(socket_.get_executor(), watch(self), asio::detached);
  std::array<std::uint8_t, 16 * 1024> buffer;
  auto data = reinterpret_cast<const std::uint8_t*>(received.data());
  std::size_t n = received.size();
  for (;;) {
    ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
    if (rv < 0) {
      log::debug(kLogTarget, "closing HTTP/2 connection",
                 {{"error", nghttp2_strerror(static_cast<int>(rv))}, {"peer", info_.peer.address().to_string()}});
      break;
    }
    schedule_write();
    if (closed_) break;
    boost::system::error_code ec;
    n = co_await socket_.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    data = buffer.data();
    last_activity_ = Clock::now();
    arm_watchdog();
  }
  close();
}

void Http2Session::stop() {
  if (!session_ || closed_) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  schedule_write();
}

void Http2Session::begin_stream(std::int32_t id) {
  auto stream = std::make_shared<Stream>(id, socket_.get_executor());
  stream->request.version = 20;
  stream->request.connection = info_;
  streams_[id] = std::move(stream);
}

void Http2Session::add_header(Stream& stream, std::string_view name, std::string_view value, bool trailer) {
  // Counted as HTTP/2 counts a header list's size; trailer fields only count.
  stream.header_bytes += name.size() + value.size() + 32;
  if (stream.header_bytes > server_->options.max_header_bytes) stream.headers_too_large = true;
  if (stream.headers_too_large || trailer) return;
  Request& request = stream.request;
  if (name == ":method") {
    request.method = value;
  } else if (name == ":path") {
    request.target = value;
    auto question = value.find('?');
    request.path = value.substr(0, question);
    request.query = question == std::string_view::npos ? std::string_view() : value.substr(question + 1);
  } else if (name == ":authority") {
    stream.authority = value;
  } else if (name == "cookie") {
    stream.cookies.emplace_back(value);
  } else if (!name.starts_with(':')) {
    request.headers.add(std::string(name), std::string(value));
  }
}

void Http2Session::headers_done(Stream& stream, bool end_stream) {
  if (stream.headers_too_large) return refuse(stream, 431);
  // As over HTTP/1.1: two Origin fields name no one origin for the guard to check (nghttp2 itself
  // resets a stream with two Host fields).
  if (stream.request.headers.get_all("origin").size() > 1) return refuse(stream, 400);
  if (stream.authority) {
    // Handlers and the guard read Host, as HTTP/1.1 sends it; a Host naming another authority
    // would let the two disagree on where the request goes.
    auto host = stream.request.headers.get("host");
    if (!host) {
      stream.request.headers.add("host", *stream.authority);
    } else if (!ascii_iequals(*host, *stream.authority)) {
      return refuse(stream, 400);
    }
  }
  stream.body_limit = server_->options.max_body_bytes;
  if (server_->options.route_body_limits) {
    auto limit = server_->options.route_body_limits(stream.request.method, stream.request.path);
    if (limit && *limit < stream.body_limit) {
      stream.body_limit = *limit;
      stream.route_limited = true;
    }
  }
  auto declared = stream.request.headers.get("content-length");
  auto length = declared ? parse_content_length(*declared) : std::nullopt;
  if (length && *length > stream.body_limit) return refuse_body(stream);
  if (end_stream) return request_done(stream);
  if (server_->options.body_watch)
    stream.watching = server_->options.body_watch(stream.request.method, stream.request.target);
  stream.reservation = BodyReservation(server_->options.body_budget);
  if (length && !stream.reservation.cover(*length)) return refuse(stream, 503, body_budget_exhausted_response());
  stream.pace.emplace(server_->options.header_timeout, server_->options.min_body_bytes_per_second, Clock::now());
  arm_watchdog();
}

void Http2Session::add_body(Stream& stream, std::string_view data) {
  if (stream.refused) {
    nghttp2_session_consume_stream(session_, stream.id, data.size());
    stream.ignored_bytes += data.size();
    if (stream.ignored_bytes > kIgnoredBodyBytes) reset_refused(stream);
    return;
  }
  if (stream.request.body.size() + data.size() > stream.body_limit) {
    nghttp2_session_consume_stream(session_, stream.id, data.size());
    return refuse_body(stream);
  }
  if (!stream.reservation.cover(stream.request.body.size() + data.size())) {
    nghttp2_session_consume_stream(session_, stream.id, data.size());
    return refuse(stream, 503, body_budget_exhausted_response());
  }
  stream.request.body.append(data);
  if (stream.pace) stream.pace->received(stream.request.body.size(), Clock::now());
  stream.held += data.size();
  held_body_bytes_ += data.size();
  stream.withheld += data.size();
  grant_window(stream);
}

void Http2Session::request_done(Stream& stream) {
  stream.watching.reset();
  if (stream.headers_too_large) return refuse(stream, 431);
  stream.receiving = false;
  if (!stream.answered) dispatch(stream);
  grant_windows();
}

void Http2Session::stream_closed(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& stream = *it->second;
  stream.closed = true;
  stream.drained.cancel();
  held_body_bytes_ -= stream.held;
  stream.reservation.release();
  streams_.erase(it);
  grant_windows();
}

// A stream may send more body while the bodies the connection holds stay within the body limit;
// the oldest stream still sending always may, so that one request can always complete, and so may
// a refused one, whose body is dropped. A connection thus holds at most about twice the limit, plus
// one initial window per stream.
void Http2Session::grant_window(Stream& stream) {
  if (stream.withheld == 0) return;
  const bool over = held_body_bytes_ > server_->options.max_body_bytes;
  if (over && !stream.refused && !oldest_receiving(stream)) {
    stream.stalled = true;
    return;
  }
  nghttp2_session_consume_stream(session_, stream.id, stream.withheld);
  stream.withheld = 0;
  // The time it waited for its window was the server's, not the peer's.
  if (std::exchange(stream.stalled, false) && stream.pace) stream.pace->restart(stream.request.body.size(), Clock::now());
}

void Http2Session::grant_windows() {
  for (auto& [id, stream] : streams_) grant_window(*stream);
}

bool Http2Session::oldest_receiving(const Stream& stream) const {
  for (const auto& [id, other] : streams_) {
    if (other->receiving) return id == stream.id;
  }
  return false;
}

void Http2Session::server_turn_begin() {
  ++server_turns_;
  arm_watchdog();
}

void Http2Session::server_turn_end() {
  if (--server_turns_ == 0) {
    last_activity_ = Clock::now();  // the peer's turn from here on
    arm_watchdog();
  }
}

void Http2Session::refuse_body(Stream& stream) {
  refuse(stream, 413, stream.route_limited ? body_too_large_response() : Response::empty(413));
}

void Http2Session::refuse(Stream& stream, unsigned status, std::optional<Response> answer) {
  if (stream.answered) return;
  log::debug(kLogTarget, "rejecting request", {{"status", status}, {"peer", info_.peer.address().to_string()}});
  stream.answered = true;
  stream.refused = true;
  stream.receiving = false;
  stream.request.body.clear();
  held_body_bytes_ -= stream.held;
  stream.held = 0;
  stream.reservation.release();
  submit(stream, answer ? std::move(*answer) : Response::empty(status));
  grant_windows();
}

// Many clients read a refusal only once their upload is done, so the rest of the request is taken
// for a bounded amount and time, as HTTP/1.1 drains it; then the peer is told to stop sending.
asio::awaitable<void> Http2Session::end_refused(std::shared_ptr<Http2Session> self, std::shared_ptr<Stream> stream) {
  stream->refusal_sent = true;
  asio::steady_timer grace(self->socket_.get_executor(), kIgnoredBodyTime);
  boost::system::error_code ec;
  co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (self->closed_ || stream->closed) co_return;
  self->reset_refused(*stream);
  self->schedule_write();
}

void Http2Session::reset_refused(Stream& stream) {
  if (!stream.refusal_sent || stream.closed || stream.reset) return;
  stream.reset = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
}

void Http2Session::dispatch(Stream& stream) {
  stream.answered = true;
  server_turn_begin();
  stream.head = stream.request.method == "HEAD";
  Request request = std::move(stream.request);
  stream.reservation.release();
  if (!stream.cookies.empty()) {
    std::string joined;
    for (const auto& cookie : stream.cookies) joined += (joined.empty() ? "" : "; ") + cookie;
    request.headers.add("cookie", std::move(joined));
  }
  auto self = shared_from_this();
  auto shared = streams_.at(stream.id);
  asio::co_spawn(socket_.get_executor(), respond(std::move(self), std::move(shared), std::move(request)),
                 asio::detached);
}

asio::awaitable<void> Http2Session::respond(std::shared_ptr<Http2Session> self, std::shared_ptr<Stream> stream,
                                            Request request) {
  Response response = co_await call_handler(self->server_->handler, std::move(request));
  self->server_turn_end();
  if (self->closed_ || stream->closed) co_return;
  if (response.takeover) {
    log::debug(kLogTarget, "refusing a connection takeover over HTTP/2", {{"stream", stream->id}});
    response = json_error_response(505, "this request needs HTTP/1.1");
  }
  self->submit(*stream, std::move(response));
}

void Http2Session::submit(Stream& stream, Response response) {
  ResponseHead head = check_response_head(response);
  const bool has_body = status_has_body(head.status);
  const bool send_body = has_body && !stream.head;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(head.status));
  for (auto& [name, value] : head.fields) {
    std::string lower = ascii_lower(name);
    if (!http1_only(lower)) fields.emplace_back(std::move(lower), std::string(value));
  }
  if (has_body) {
    if (response.stream) {
      if (head.length) fields.emplace_back("content-length", std::to_string(*head.length));
    } else {
      // A HEAD handler may announce the length of a body it did not produce.
      bool announced = stream.head && response.body.empty() && head.length;
      fields.emplace_back("content-length", std::to_string(announced ? *head.length : response.body.size()));
    }
  }
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) nva.push_back(field(name, value));

  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Callbacks::read_body;
  const bool with_data = send_body && (response.stream || !response.body.empty());
  if (with_data && !response.stream) {
    stream.pending = std::move(response.body);
    stream.eof = true;
  }
  // nghttp2 copies the fields.
  int rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), with_data ? &provider : nullptr);
  if (rv != 0) {
    log::error(kLogTarget, "failed to submit an HTTP/2 response", {{"error", nghttp2_strerror(rv)}});
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  } else if (with_data && response.stream) {
    asio::co_spawn(socket_.get_executor(), pump(shared_from_this(), streams_.at(stream.id), response.stream, head.length),
                   asio::detached);
  }
  schedule_write();
}

asio::awaitable<void> Http2Session::pump(std::shared_ptr<Http2Session> self, std::shared_ptr<Stream> stream,
                                         std::shared_ptr<BodyStream> body, std::optional<std::uint64_t> length) {
  BodyPieces pieces(*body, length);
  for (;;) {
    while (!stream->closed && stream->pending.size() - stream->sent >= kHighWater) {
      boost::system::error_code ec;
      co_await stream->drained.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (stream->closed) co_return;
    self->server_turn_begin();
    auto piece = co_await pieces.next();
    self->server_turn_end();
    if (stream->closed) co_return;
    if (pieces.failed()) {
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
      self->schedule_write();
      co_return;
    }
    if (piece) {
      stream->pending.erase(0, stream->sent);
      stream->sent = 0;
      stream->pending += *piece;
    } else {
      stream->eof = true;
    }
    nghttp2_session_resume_data(self->session_, stream->id);
    self->schedule_write();
    if (!piece) co_return;
  }
}

void Http2Session::schedule_write() {
  if (writing_ || closed_) return;
  if (!nghttp2_session_want_write(session_)) return finish_if_done();
  writing_ = true;
  asio::co_spawn(socket_.get_executor(), write_loop(shared_from_this()), asio::detached);
}

asio::awaitable<void> Http2Session::write_loop(std::shared_ptr<Http2Session> self) {
  std::string out;
  while (!self->closed_) {
    out.clear();
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        log::error(kLogTarget, "HTTP/2 session failed", {{"error", nghttp2_strerror(static_cast<int>(n))}});
        self->close();
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (self->closed_ || out.empty()) break;
    self->write_started_ = Clock::now();
    self->arm_watchdog();
    boost::system::error_code ec;
    co_await asio::async_write(self->socket_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) self->close();
    self->last_activity_ = Clock::now();
  }
  self->writing_ = false;
  if (self->closed_) co_return;
  self->arm_watchdog();
  self->finish_if_done();
}

// Closes the connection when neither side has anything left to say (after a GOAWAY, for instance).
void Http2Session::finish_if_done() {
  if (closed_ || writing_) return;
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close();
}

// Each write must finish within the timeout; when no write is under way and neither a handler nor a
// response producer is busy, it is the peer's turn, and it must send something within it.
Clock::time_point Http2Session::connection_deadline() const {
  const auto timeout = server_->options.header_timeout;
  if (writing_) return write_started_ + timeout;
  if (server_turns_ == 0) return last_activity_ + timeout;
  return Clock::time_point::max();
}

// Bodies still coming must keep their pace, however busy the rest of the connection is.
// A stream whose window the server withholds waits for the server, not the peer.
bool Http2Session::body_pending(const Stream& stream) {
  return stream.pace && stream.receiving && !stream.answered && !stream.stalled;
}

void Http2Session::arm_watchdog() {
  if (closed_) return;
  auto deadline = connection_deadline();
  for (const auto& [id, stream] : streams_)
    if (body_pending(*stream)) deadline = std::min(deadline, stream->pace->deadline());
  watchdog_.expires_at(deadline);
}

asio::awaitable<void> Http2Session::watch(std::shared_ptr<Http2Session> self) {
  while (!self->closed_) {
    boost::system::error_code ec;
    co_await self->watchdog_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->closed_) break;
    const auto now = Clock::now();
    if (self->watchdog_.expiry() > now) continue;
    if (self->connection_deadline() <= now) {
      log::debug(kLogTarget, "HTTP/2 connection timed out", {{"peer", self->info_.peer.address().to_string()}});
      self->close();
      break;
    }
    for (const auto& [id, stream] : self->streams_)
      if (body_pending(*stream) && stream->pace->deadline() <= now) self->refuse(*stream, 408);
    self->arm_watchdog();
  }
}

void Http2Session::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  socket_.close(ec);
  watchdog_.cancel();
  for (auto& [id, stream] : streams_) {
    stream->closed = true;
    stream->drained.cancel();
  }
}

}  // namespace zov::http
