#pragma once
// What HTTP/1.1 and HTTP/2 share about one exchange: calling the handler, checking its response
// head, and pulling a streamed body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zov/async/asio.hpp"
#include "zov/http/handler.hpp"

namespace zov::http {

bool status_has_body(unsigned status);

// The handler's answer, or an empty 500 when it throws.
asio::awaitable<Response> call_handler(const Handler& handler, Request request);

// A response head as the handler gave it, checked: a valid status and the fields that may go on
// the wire, without the framing ones (Content-Length, Connection, Transfer-Encoding). The fields
// point into the response.
struct ResponseHead {
  unsigned status = 500;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::optional<std::uint64_t> length;  // a Content-Length the handler gave
  bool close = false;                   // the handler asked for the connection to close
  bool keep_alive = false;              // the handler named keep-alive, which HTTP/1.1 otherwise leaves out
};
ResponseHead check_response_head(const Response& response);

// Pulls a response stream: skips empty pieces, catches the producer's failures and holds the
// stream to its declared length.
class BodyPieces {
 public:
  BodyPieces(BodyStream& body, std::optional<std::uint64_t> length) : body_(body), length_(length) {}
  // The next non-empty piece; nullopt at the end, or on failure (then failed() is true).
  asio::awaitable<std::optional<std::string>> next();
  bool failed() const { return failed_; }

 private:
  BodyStream& body_;
  std::optional<std::uint64_t> length_;
  std::uint64_t produced_ = 0;
  bool failed_ = false;
};

}  // namespace zov::http
