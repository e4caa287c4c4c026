#pragma once
// Outgoing HTTP/1.1 requests over http and https. Connections are kept alive and reused per origin
// and per event loop; a response can be read whole or piece by piece as it arrives.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zov/async/asio.hpp"
#include "zov/core/error.hpp"
#include "zov/http/message.hpp"

namespace zov::http {

struct ClientOptions {
  // Covers resolve, connect, TLS handshake, write and read, up to the last byte of the body.
  std::chrono::milliseconds total_timeout{30000};
  // Bodies read whole (send, read_all of a streamed body given no other bound).
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  // Trusted in addition to the system's default CA paths.
  std::optional<std::string> ca_file;
  // Redirects followed in a row while they stay on the request's origin (scheme, host and port);
  // one more fails the request. A redirect to another origin comes back as the response.
  unsigned max_redirects = 0;
  // Idle connections kept per origin and event loop (0: none), and for how long.
  std::size_t max_idle_per_origin = 32;
  std::chrono::milliseconds idle_timeout{4000};
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://, host (IPv6 in brackets), optional port, path and query
  Headers headers;
  std::string body;
};

struct ClientResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

// The body of a response whose head has arrived. Dropping it before its end closes the connection.
class ClientBody {
 public:
  struct State;
  ClientBody() = default;
  explicit ClientBody(std::shared_ptr<State> state);
  ClientBody(ClientBody&&) noexcept;
  ClientBody& operator=(ClientBody&&) noexcept;
  ~ClientBody();

  // The next piece as it arrives, nullopt at the end; an error when the body cannot be read (the
  // peer closing early, the deadline).
  asio::awaitable<Result<std::optional<std::string>>> next();
  // Whether next() would answer without reading from the connection (its piece or the end is at hand).
  bool ready() const;
  // The rest of the body; fails with "response larger than <max_bytes> bytes" past the bound.
  asio::awaitable<Result<std::string>> read_all(std::size_t max_bytes);

 private:
  std::shared_ptr<State> state_;
};

struct StreamedResponse {
  unsigned status = 0;
  Headers headers;
  ClientBody body;
};

class HttpClient {
 public:
  // Fails when the TLS context cannot be set up (for instance an unreadable ca_file).
  static Result<std::shared_ptr<HttpClient>> create(ClientOptions options = {});
  ~HttpClient();

  // Certificates and host names are verified; SNI is sent for host names. An Accept of "*/*" is
  // added when the request has none; nothing is compressed or decompressed. A request past the
  // deadline fails with "request timed out after <n> ms".
  asio::awaitable<Result<ClientResponse>> send(ClientRequest request);
  // The same exchange, answered once the response head has arrived.
  asio::awaitable<Result<StreamedResponse>> open(ClientRequest request);

  const ClientOptions& options() const;

  struct Shared;  // the options and the TLS context, kept alive by requests in flight

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace zov::http
