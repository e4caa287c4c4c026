#pragma once
// Outgoing HTTP/1.1 requests over http and https, one connection per request.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "zov/async/asio.hpp"
#include "zov/core/error.hpp"
#include "zov/http/message.hpp"

namespace zov::http {

struct ClientOptions {
  // Covers resolve, connect, TLS handshake, write and read together.
  std::chrono::milliseconds total_timeout{30000};
  std::size_t max_response_bytes = 64 * 1024 * 1024;
  // Trusted in addition to the system's default CA paths.
  std::optional<std::string> ca_file;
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

class HttpClient {
 public:
  // Fails when the TLS context cannot be set up (for instance an unreadable ca_file).
  static Result<std::shared_ptr<HttpClient>> create(ClientOptions options = {});
  // Certificates and host names are verified; SNI is sent for host names.
  // A request past the deadline fails with "request timed out after <n> ms".
  asio::awaitable<Result<ClientResponse>> send(ClientRequest request);

  struct Shared;  // the options and the TLS context, kept alive by requests in flight

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace zov::http
