#include "zov/http/client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <limits>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "client_pool.hpp"
#include "single_thread_loop.hpp"
#include "tls_peer.hpp"
#include "field_syntax.hpp"
#include "zov/core/text.hpp"
#include "zov/url/url.hpp"

#include <openssl/ssl.h>

namespace zov::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Message = bhttp::request<bhttp::string_body>;

struct HttpClient::Shared {
  ClientOptions options;
  ssl::context tls{ssl::context::tls_client};
  std::uint64_t id = 0;  // keys this client's idle connections
};

namespace {

constexpr std::uint32_t kMaxResponseHeaderBytes = 64 * 1024;
constexpr std::size_t kPieceBytes = 64 * 1024;
// A followed redirect's own body is read to keep its connection; a longer one closes it instead.
constexpr std::size_t kRedirectBodyBytes = 64 * 1024;

std::atomic<std::uint64_t> next_client_id{1};

struct Url {
  bool tls = false;
  std::string host;         // without brackets, as resolved and verified
  std::string port;         // decimal
  std::string host_header;  // host[:port] as sent in Host
  std::string target;       // path and query
};

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

// scheme://host[:port][/path][?query][#fragment]; the fragment is never sent.
Result<Url> split_url(std::string_view text) {
  auto invalid = [&](std::string why) { return fail("invalid URL " + std::string(text) + ": " + why); };
  Url url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return invalid("no scheme");
  std::string scheme = ascii_lower(text.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return invalid("unsupported scheme " + scheme);
  url.tls = scheme == "https";
  std::string_view rest = text.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));
  auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);

  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed '['");
    url.host = std::string(authority.substr(1, close - 1));
    boost::system::error_code ec;
    asio::ip::make_address_v6(url.host, ec);
    if (ec) return invalid("bad IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return invalid("unexpected text after ']'");
    if (!after.empty()) port = after.substr(1);
  } else {
    auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (url.host.empty() || !std::ranges::all_of(url.host, is_host_char)) return invalid("bad host");
  }
  std::uint16_t number = url.tls ? 443 : 80;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc{} || end != port.data() + port.size() || number == 0) return invalid("bad port");
  }
  url.port = std::to_string(number);
  url.host_header = authority.starts_with('[') ? "[" + url.host + "]" : url.host;
  if (number != (url.tls ? 443 : 80)) url.host_header += ":" + url.port;

  if (std::ranges::any_of(target, [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
    return invalid("space or control character in the path");
  url.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  return url;
}

Result<Message> make_request(const ClientRequest& request, const Url& url) {
  if (!is_token(request.method)) return fail("invalid request method " + request.method);
  Message message;
  message.method_string(request.method);
  message.target(url.target);
  message.version(11);
  message.set(bhttp::field::host, url.host_header);
  bool accept = false;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_field_value(value)) return fail("invalid request header " + name);
    accept = accept || ascii_iequals(name, "Accept");
    if (ascii_iequals(name, "Host")) {
      message.set(name, value);
    } else {
      message.insert(name, value);
    }
  }
  if (!accept) message.set(bhttp::field::accept, "*/*");
  message.body() = request.body;
  message.prepare_payload();
  return message;
}

// Methods whose request may be sent again when a reused connection turns out to be closed.
bool is_idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PUT" || method == "DELETE" ||
         method == "TRACE";
}

auto use_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

Error timed_out(const HttpClient::Shared& shared) {
  return Error("request timed out after " + std::to_string(shared.options.total_timeout.count()) + " ms");
}

// Resolves on the strand; the deadline cancels a resolution that hangs. Address literals skip it.
asio::awaitable<Result<tcp::resolver::results_type>> resolve(const asio::any_io_executor& strand, const Url& url,
                                                              Clock::time_point deadline,
                                                              const HttpClient::Shared& shared) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(url.host, ec);
  std::uint16_t port = 0;
  std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
  if (!ec) co_return tcp::resolver::results_type::create(tcp::endpoint(address, port), url.host, url.port);

  auto resolver = std::make_shared<tcp::resolver>(strand);
  auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
  auto expired = std::make_shared<bool>(false);
  timer->async_wait([resolver, expired](boost::system::error_code wait) {
    if (wait) return;
    *expired = true;
    resolver->cancel();
  });
  auto endpoints = co_await resolver->async_resolve(url.host, url.port, use_ec(ec));
  timer->cancel();
  if (*expired) co_return fail(timed_out(shared));
  if (ec) co_return fail("cannot resolve " + url.host, Error(ec.message()));
  co_return endpoints;
}

asio::awaitable<Result<std::unique_ptr<ClientConnection>>> connect(const asio::any_io_executor& strand, const Url& url,
                                                                   Clock::time_point deadline,
                                                                   HttpClient::Shared& shared) {
  auto endpoints = co_await resolve(strand, url, deadline, shared);
  if (!endpoints) co_return fail(endpoints.error());
  beast::tcp_stream stream(strand);
  stream.expires_at(deadline);
  boost::system::error_code ec;
  co_await stream.async_connect(*endpoints, use_ec(ec));
  if (ec == beast::error::timeout) co_return fail(timed_out(shared));
  if (ec) co_return fail("cannot connect to " + url.host_header, Error(ec.message()));
  stream.socket().set_option(tcp::no_delay(true), ec);
  if (!url.tls) co_return std::make_unique<ClientConnection>(std::move(stream));

  auto connection = std::make_unique<ClientConnection>(std::move(stream), shared.tls);
  auto& secure = *connection->secure;
  if (auto named = expect_peer_name(secure.native_handle(), url.host); !named) co_return fail(named.error());
  co_await secure.async_handshake(ssl::stream_base::client, use_ec(ec));
  if (ec == beast::error::timeout) co_return fail(timed_out(shared));
  if (ec) {
    co_return fail("TLS handshake with " + url.host_header + " failed",
                   Error(tls_failure_text(secure.native_handle(), ec.message())));
  }
  co_return connection;
}

}  // namespace

// A response being read. Every use of the connection runs on its strand.
struct ClientBody::State {
  std::shared_ptr<HttpClient::Shared> shared;
  std::unique_ptr<ClientConnection> connection;
  ConnectionPool* pool = nullptr;
  PoolKey key;
  Clock::time_point deadline;
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  // The bytes still to come of a body with a Content-Length once its head is parsed. They are read
  // straight into the caller's memory rather than through `buffer` and the parser: one copy less.
  std::optional<std::uint64_t> raw_left;
  bool reusable = true;  // neither side asked to close

  bool done() const { return raw_left ? *raw_left == 0 : parser->is_done(); }
  // Body bytes still to come when the length is known.
  std::optional<std::uint64_t> remaining() const {
    if (raw_left) return raw_left;
    if (auto left = parser->content_length_remaining()) return *left;
    return std::nullopt;
  }

  // Hands the connection back once the whole response was read, unless it cannot carry another.
  void finish() {
    if (!connection) return;
    const bool clean = done() && parser->keep_alive() && reusable && buffer.size() == 0;
    if (clean && shared->options.max_idle_per_origin > 0) {
      ++connection->exchanges;
      pool->put(key, std::move(connection), shared->options.max_idle_per_origin, shared->options.idle_timeout);
    }
    connection.reset();
  }

  Result<std::size_t> read_failed(beast::error_code ec) {
    connection.reset();
    if (ec == beast::error::timeout) return fail(timed_out(*shared));
    return fail("cannot read the response", Error(ec.message()));
  }

  // Up to `size` body bytes into `out`; 0 at the end of the body.
  asio::awaitable<Result<std::size_t>> read_some(char* out, std::size_t size) {
    if (raw_left) co_return co_await read_raw(out, size);
    for (;;) {
      if (parser->is_done()) {
        finish();
        co_return 0;
      }
      if (!connection) co_return fail("cannot read the response", Error("connection closed"));
      auto& body = parser->get().body();
      body.data = out;
      body.size = size;
      body.more = true;
      connection->lowest().expires_at(deadline);
      boost::system::error_code ec;
      auto read = connection->visit(
          [&](auto& stream) { return bhttp::async_read_some(stream, buffer, *parser, use_ec(ec)); });
      co_await std::move(read);
      const std::size_t got = size - parser->get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      // A TLS peer that closes without close_notify still ends a body delimited by the close.
      if (ec == ssl::error::stream_truncated && parser->is_header_done() && !parser->is_done()) parser->put_eof(ec);
      if (ec) co_return read_failed(ec);
      if (got > 0) co_return got;
    }
  }

  // read_some of a body with a Content-Length: what came with the head first, then the socket.
  asio::awaitable<Result<std::size_t>> read_raw(char* out, std::size_t size) {
    if (*raw_left == 0) {
      finish();
      co_return 0;
    }
    if (!connection) co_return fail("cannot read the response", Error("connection closed"));
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, *raw_left));
    std::size_t got = 0;
    if (buffer.size() > 0) {
      got = asio::buffer_copy(asio::buffer(out, size), buffer.data());
      buffer.consume(got);
    } else {
      connection->lowest().expires_at(deadline);
      boost::system::error_code ec;
      auto read = connection->visit(
          [&](auto& stream) { return stream.async_read_some(asio::buffer(out, size), use_ec(ec)); });
      got = co_await std::move(read);
      // The peer closing before the declared length is a body cut short, as the parser calls it.
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) ec = bhttp::error::partial_message;
      if (ec) co_return read_failed(ec);
    }
    *raw_left -= got;
    if (*raw_left == 0) finish();
    co_return got;
  }
};

namespace {

// Runs the task on the connection's strand; inline when the caller is on the same one-thread loop,
// which spares every piece of a body a hand-over to the strand and back.
template <class T>
asio::awaitable<Result<T>> on_strand(asio::any_io_executor strand, asio::awaitable<Result<T>> task) {
  auto caller = co_await asio::this_coro::executor;
  try {
    if (runs_inline(caller, strand)) co_return co_await std::move(task);
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return fail("request failed", Error(e.what()));
  }
}

// Grows `text` to `size` bytes without writing them: they are read into at once.
void grow_uninitialized(std::string& text, std::size_t size) {
  text.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

asio::awaitable<Result<std::optional<std::string>>> read_piece(std::shared_ptr<ClientBody::State> state) {
  std::size_t size = kPieceBytes;
  if (auto remaining = state->remaining()) size = std::clamp<std::uint64_t>(*remaining, 1, kPieceBytes);
  std::string piece;
  grow_uninitialized(piece, size);
  auto got = co_await state->read_some(piece.data(), piece.size());
  if (!got) co_return fail(got.error());
  if (*got == 0) co_return std::optional<std::string>();
  piece.resize(*got);
  co_return std::optional<std::string>(std::move(piece));
}

asio::awaitable<Result<std::string>> read_rest(std::shared_ptr<ClientBody::State> state, std::size_t max_bytes) {
  auto too_large = [&] {
    state->connection.reset();
    return fail("response larger than " + std::to_string(max_bytes) + " bytes");
  };
  std::string body;
  if (auto length = state->remaining()) {
    if (*length > max_bytes) co_return too_large();
    body.reserve(*length);
  }
  std::size_t used = 0;
  for (;;) {
    if (state->done()) {
      state->finish();
      break;
    }
    // Room for one more byte than allowed, which tells a body past the bound; a known length is
    // read whole into the room reserved for it.
    std::size_t room = std::min(kPieceBytes, max_bytes + 1 - used);
    if (auto remaining = state->remaining()) room = std::clamp<std::uint64_t>(*remaining, 1, max_bytes + 1 - used);
    if (body.size() < used + room) grow_uninitialized(body, used + room);
    auto got = co_await state->read_some(body.data() + used, room);
    if (!got) co_return fail(got.error());
    if (*got == 0) break;
    used += *got;
    if (used > max_bytes) co_return too_large();
  }
  body.resize(used);
  co_return body;
}

struct Attempt {
  Result<StreamedResponse> response;
  bool stale = false;  // a reused connection failed before any answer: the request may go again
};

// One exchange on one connection (reused or new), up to the response head.
asio::awaitable<Result<Attempt>> exchange(std::shared_ptr<HttpClient::Shared> shared, ConnectionPool* pool,
                                          PoolKey key, std::shared_ptr<const Url> url,
                                          std::shared_ptr<Message> message,
                                          std::unique_ptr<ClientConnection> connection, Clock::time_point deadline) {
  const bool reused = connection != nullptr;
  auto strand = co_await asio::this_coro::executor;
  if (!connection) {
    auto made = co_await connect(strand, *url, deadline, *shared);
    if (!made) co_return Attempt{fail(made.error())};
    connection = std::move(*made);
  }
  auto state = std::make_shared<ClientBody::State>();
  state->shared = shared;
  state->pool = pool;
  state->key = std::move(key);
  state->deadline = deadline;
  state->reusable = message->keep_alive();
  // Reads take as much as the buffer has room for (at least 512 bytes): without the room a large
  // body arrives 512 bytes per read, and a proxy then forwards it 512 bytes per write.
  state->buffer.reserve(kPieceBytes);

  boost::system::error_code ec;
  connection->lowest().expires_at(deadline);
  auto write = connection->visit([&](auto& stream) { return bhttp::async_write(stream, *message, use_ec(ec)); });
  co_await std::move(write);
  if (ec == beast::error::timeout) co_return Attempt{fail(timed_out(*shared))};
  if (ec) co_return Attempt{fail("cannot send the request", Error(ec.message())), reused};

  // Interim 1xx responses may precede the final one, asked for or not.
  for (;;) {
    auto& parser = state->parser.emplace();
    parser.header_limit(kMaxResponseHeaderBytes);
    // Not boost::none: Boost 1.74 compares a length with an empty limit as larger.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.skip(message->method() == bhttp::verb::head);
    connection->lowest().expires_at(deadline);
    auto read = connection->visit(
        [&](auto& stream) { return bhttp::async_read_header(stream, state->buffer, parser, use_ec(ec)); });
    co_await std::move(read);
    if (ec) break;
    const unsigned status = parser.get().result_int();
    if (status / 100 != 1 || status == 101) break;
  }
  if (ec == beast::error::timeout) co_return Attempt{fail(timed_out(*shared))};
  if (ec) {
    const bool nothing_read = ec == bhttp::error::end_of_stream || ec == asio::error::connection_reset;
    co_return Attempt{fail("cannot read the response", Error(ec.message())), reused && nothing_read};
  }

  StreamedResponse response;
  const auto& head = state->parser->get();
  response.status = head.result_int();
  for (const auto& field : head) response.headers.add(std::string(field.name_string()), std::string(field.value()));
  state->connection = std::move(connection);
  if (!state->parser->is_done() && !state->parser->chunked() && state->parser->content_length())
    state->raw_left = *state->parser->content_length_remaining();
  if (state->done()) state->finish();
  response.body = ClientBody(std::move(state));
  co_return Attempt{std::move(response)};
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL a redirect leads to when it stays on the same origin.
std::optional<std::string> same_origin_location(std::string_view current, std::string_view location) {
  auto base = url::parse(current);
  if (!base) return std::nullopt;
  auto next = url::join(*base, location);
  if (!next || next->scheme != base->scheme || next->host != base->host ||
      next->port_or_default() != base->port_or_default())
    return std::nullopt;
  next->fragment.reset();
  return next->to_string();
}

// As browsers do: 303, and 301/302 after anything but GET or HEAD, go on as a GET without a body.
void redirect_request(ClientRequest& request, unsigned status, std::string url) {
  request.url = std::move(url);
  const bool to_get = (status == 303 && request.method != "HEAD") ||
                      ((status == 301 || status == 302) && request.method != "GET" && request.method != "HEAD");
  if (!to_get) return;
  request.method = "GET";
  request.body.clear();
  for (const char* name : {"Content-Length", "Content-Type", "Content-Encoding", "Transfer-Encoding"})
    request.headers.remove(name);
}

}  // namespace

ClientBody::ClientBody(std::shared_ptr<State> state) : state_(std::move(state)) {}
ClientBody::ClientBody(ClientBody&&) noexcept = default;
ClientBody& ClientBody::operator=(ClientBody&&) noexcept = default;
ClientBody::~ClientBody() = default;

asio::awaitable<Result<std::optional<std::string>>> ClientBody::next() {
  if (!state_) co_return std::optional<std::string>();
  if (!state_->connection) {
    if (state_->done()) co_return std::optional<std::string>();
    co_return fail("cannot read the response", Error("connection closed"));
  }
  auto strand = state_->connection->executor();
  auto task = read_piece(state_);
  co_return co_await on_strand(strand, std::move(task));
}

bool ClientBody::ready() const {
  if (!state_ || !state_->connection) return true;
  return state_->raw_left && (*state_->raw_left == 0 || state_->buffer.size() > 0);
}

asio::awaitable<Result<std::string>> ClientBody::read_all(std::size_t max_bytes) {
  if (!state_) co_return std::string();
  if (!state_->connection) {
    if (state_->done()) co_return std::string();
    co_return fail("cannot read the response", Error("connection closed"));
  }
  auto strand = state_->connection->executor();
  auto task = read_rest(state_, max_bytes);
  co_return co_await on_strand(strand, std::move(task));
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  try {
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    shared->id = next_client_id.fetch_add(1);
    SSL_CTX_set_min_proto_version(shared->tls.native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    shared->tls.set_default_verify_paths(ec);
    if (ec) return fail("cannot load the system CA certificates", Error(ec.message()));
    if (const auto& ca = shared->options.ca_file) {
      shared->tls.load_verify_file(*ca, ec);
      if (ec) return fail("cannot load CA file " + *ca, Error(ec.message()));
    }
    shared->tls.set_verify_mode(ssl::verify_peer);
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(shared)));
  } catch (const std::exception& e) {
    return fail("cannot set up the TLS context", Error(e.what()));
  }
}

HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const { return shared_->options; }

asio::awaitable<Result<StreamedResponse>> HttpClient::open(ClientRequest request) {
  auto shared = shared_;
  auto caller = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<ConnectionPool>(asio::query(caller, asio::execution::context));
  const auto deadline = Clock::now() + shared->options.total_timeout;
  for (unsigned redirects = 0;; ++redirects) {
    auto url = split_url(request.url);
    if (!url) co_return fail(url.error());
    auto message = make_request(request, *url);
    if (!message) co_return fail(message.error());
    auto shared_url = std::make_shared<const Url>(std::move(*url));
    auto shared_message = std::make_shared<Message>(std::move(*message));
    PoolKey key{shared->id, shared_url->tls, shared_url->host, shared_url->port};

    std::unique_ptr<ClientConnection> connection = pool.take(key, shared->options.idle_timeout);
    Result<Attempt> attempt = fail("request failed");
    for (;;) {
      const bool reused = connection != nullptr;
      // A one-thread loop needs no strand: the connection then runs on the caller's own executor.
      asio::any_io_executor strand = reused                        ? connection->executor()
                                     : is_single_thread_loop(caller) ? caller
                                                                     : asio::make_strand(caller);
      auto task = exchange(shared, &pool, key, shared_url, shared_message, std::move(connection), deadline);
      attempt = co_await on_strand(strand, std::move(task));
      // A kept connection the peer had closed: once more on a new one, when sending again is safe.
      if (!attempt || !attempt->stale || !is_idempotent(request.method)) break;
    }
    if (!attempt) co_return fail(attempt.error());
    if (!attempt->response) co_return fail(attempt->response.error());
    StreamedResponse& response = *attempt->response;

    if (shared->options.max_redirects == 0 || !is_redirect(response.status)) co_return std::move(response);
    auto location = response.headers.get("location");
    if (!location) co_return std::move(response);
    auto next = same_origin_location(request.url, *location);
    if (!next) co_return std::move(response);
    if (redirects + 1 > shared->options.max_redirects)
      co_return fail("too many redirects (more than " + std::to_string(shared->options.max_redirects) + ")");
    auto drained = co_await response.body.read_all(kRedirectBodyBytes);  // keeps the connection when it can
    (void)drained;
    redirect_request(request, response.status, std::move(*next));
  }
}

asio::awaitable<Result<ClientResponse>> HttpClient::send(ClientRequest request) {
  auto opened = co_await open(std::move(request));
  if (!opened) co_return fail(opened.error());
  auto body = co_await opened->body.read_all(shared_->options.max_response_bytes);
  if (!body) co_return fail(body.error());
  co_return ClientResponse{opened->status, std::move(opened->headers), std::move(*body)};
}

}  // namespace zov::http
