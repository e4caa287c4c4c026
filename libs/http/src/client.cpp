#include "zov/http/client.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "field_syntax.hpp"
#include "zov/core/text.hpp"

namespace zov::http {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct HttpClient::Shared {
  ClientOptions options;
  ssl::context tls{ssl::context::tls_client};
};

namespace {

constexpr std::uint32_t kMaxResponseHeaderBytes = 64 * 1024;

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

Result<bhttp::request<bhttp::string_body>> make_request(ClientRequest& request, const Url& url) {
  if (!is_token(request.method)) return fail("invalid request method " + request.method);
  bhttp::request<bhttp::string_body> message;
  message.method_string(request.method);
  message.target(url.target);
  message.version(11);
  message.set(bhttp::field::host, url.host_header);
  // One connection per request.
  message.set(bhttp::field::connection, "close");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_field_value(value)) return fail("invalid request header " + name);
    if (ascii_iequals(name, "Host") || ascii_iequals(name, "Connection")) {
      message.set(name, value);
    } else {
      message.insert(name, value);
    }
  }
  message.body() = std::move(request.body);
  message.prepare_payload();
  return message;
}

ClientResponse to_response(bhttp::response<bhttp::string_body>& message) {
  ClientResponse response;
  response.status = message.result_int();
  for (const auto& field : message) response.headers.add(std::string(field.name_string()), std::string(field.value()));
  response.body = std::move(message.body());
  return response;
}

// The I/O objects of one request. A deadline timer closes them; it owns a reference so that its
// handler never outlives them.
struct Exchange {
  Exchange(const asio::any_io_executor& strand, ssl::context& tls_context, bool tls)
      : resolver(strand), socket(strand), timer(strand) {
    if (tls) stream.emplace(strand, tls_context);
  }

  tcp::socket& lowest() { return stream ? stream->next_layer() : socket; }

  tcp::resolver resolver;
  tcp::socket socket;                         // plain http
  std::optional<ssl::stream<tcp::socket>> stream;  // https
  asio::steady_timer timer;
  bool timed_out = false;
};

auto use_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Sets the names the peer's certificate must carry and the SNI name.
Result<void> prepare_tls(ssl::stream<tcp::socket>& stream, const std::string& host) {
  SSL* handle = stream.native_handle();
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  bool ok = ec ? SSL_set_tlsext_host_name(handle, host.c_str()) == 1 && SSL_set1_host(handle, host.c_str()) == 1
               : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1;
  if (!ok) return fail("cannot set up TLS for " + host);
  return {};
}

template <class Stream>
asio::awaitable<Result<ClientResponse>> transfer(Stream& stream, bhttp::request<bhttp::string_body>& message,
                                                 std::size_t max_response_bytes) {
  boost::system::error_code ec;
  co_await bhttp::async_write(stream, message, use_ec(ec));
  if (ec) co_return fail("cannot send the request", Error(ec.message()));

  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  // Interim 1xx responses may precede the final one, asked for or not.
  do {
    parser.emplace();
    parser->header_limit(kMaxResponseHeaderBytes);
    parser->body_limit(max_response_bytes);
    parser->skip(message.method() == bhttp::verb::head);
    // The head on its own: Beast 1.74 misses a too-large Content-Length when head and body are parsed in one go.
    co_await bhttp::async_read_header(stream, buffer, *parser, use_ec(ec));
  } while (!ec && parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101);
  if (!ec) co_await bhttp::async_read(stream, buffer, *parser, use_ec(ec));
  // A TLS peer that closes without close_notify still ends a body delimited by the close.
  if (ec == ssl::error::stream_truncated && parser->is_header_done() && !parser->is_done()) parser->put_eof(ec);
  if (ec == bhttp::error::body_limit)
    co_return fail("response larger than " + std::to_string(max_response_bytes) + " bytes");
  if (ec && !parser->is_done()) co_return fail("cannot read the response", Error(ec.message()));
  co_return to_response(parser->get());
}

asio::awaitable<Result<ClientResponse>> run(Exchange& exchange, const HttpClient::Shared& shared, const Url& url,
                                            bhttp::request<bhttp::string_body>& message) {
  boost::system::error_code ec;
  auto endpoints = co_await exchange.resolver.async_resolve(url.host, url.port, use_ec(ec));
  if (ec) co_return fail("cannot resolve " + url.host, Error(ec.message()));
  // The deadline may have passed with the resolution already queued; the socket is not open yet to be closed.
  if (exchange.timed_out) co_return fail("cannot resolve " + url.host, Error("timed out"));
  co_await asio::async_connect(exchange.lowest(), endpoints, use_ec(ec));
  if (ec) co_return fail("cannot connect to " + url.host_header, Error(ec.message()));
  if (!exchange.stream) co_return co_await transfer(exchange.socket, message, shared.options.max_response_bytes);

  auto& stream = *exchange.stream;
  if (auto prepared = prepare_tls(stream, url.host); !prepared) co_return fail(prepared.error());
  co_await stream.async_handshake(ssl::stream_base::client, use_ec(ec));
  if (ec) {
    std::string why = ec.message();
    if (long verify = SSL_get_verify_result(stream.native_handle()); verify != X509_V_OK)
      why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    co_return fail("TLS handshake with " + url.host_header + " failed", Error(why));
  }
  co_return co_await transfer(stream, message, shared.options.max_response_bytes);
}

// Runs on a strand of its own, which the deadline timer shares.
asio::awaitable<Result<ClientResponse>> exchange_on_strand(std::shared_ptr<HttpClient::Shared> shared,
                                                           ClientRequest request) {
  auto url = split_url(request.url);
  if (!url) co_return fail(url.error());
  auto message = make_request(request, *url);
  if (!message) co_return fail(message.error());

  auto strand = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<Exchange>(strand, shared->tls, url->tls);
  exchange->timer.expires_after(shared->options.total_timeout);
  exchange->timer.async_wait([exchange](boost::system::error_code ec) {
    if (ec) return;
    exchange->timed_out = true;
    exchange->resolver.cancel();
    exchange->lowest().close(ec);
  });
  Result<ClientResponse> result = co_await run(*exchange, *shared, *url, *message);
  exchange->timer.cancel();
  if (!result && exchange->timed_out)
    co_return fail("request timed out after " + std::to_string(shared->options.total_timeout.count()) + " ms");
  co_return result;
}

}  // namespace

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  try {
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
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

asio::awaitable<Result<ClientResponse>> HttpClient::send(ClientRequest request) {
  auto shared = shared_;
  auto caller = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(caller);
  try {
    co_return co_await asio::co_spawn(strand, exchange_on_strand(std::move(shared), std::move(request)),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return fail("request failed", Error(e.what()));
  }
}

}  // namespace zov::http
