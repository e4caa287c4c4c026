#pragma once
// The HTTP messages handlers see: plain values, no Beast types.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zov/async/asio.hpp"

namespace zov::http {

// Header fields in the order they were added; names compare case-insensitively.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Field>::const_iterator;

  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// Whether `value` may be sent as a header value: no control characters other than tab.
bool valid_header_value(std::string_view value);

struct ConnectionInfo {
  asio::ip::tcp::endpoint peer;
  std::optional<asio::ip::tcp::endpoint> local;
};

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // request-target as received
  std::string path;    // target before '?', not percent-decoded
  std::string query;   // after '?', raw
  unsigned version = 11;
  Headers headers;
  std::string body;
  std::optional<ConnectionInfo> connection;
  std::map<std::string, std::string> params;  // route captures, percent-decoded (filled by the router)
  std::string route;                          // matched pattern, empty when none
};

// A response body produced piece by piece; nullopt marks the end.
struct BodyStream {
  virtual ~BodyStream() = default;
  virtual asio::awaitable<std::optional<std::string>> next() = 0;
  // True when next() never waits for anything (the pieces are computed from what is at hand): the
  // writer may then take the next piece before sending the current one, and send the head, the
  // pieces and the end together.
  virtual bool immediate() const { return false; }
  // True when next() would not wait now (its piece, or the end, is at hand): the writer then sends
  // that piece with what it holds rather than in a write of its own.
  virtual bool ready() const { return immediate(); }
  // Asked after next() gave nullopt: true when the body broke off rather than ended (a proxied
  // upstream closing early); the response is then left unterminated, without an error logged.
  virtual bool broken() const { return false; }
};

struct Takeover;  // takeover.hpp

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is streamed from here (chunked unless a Content-Length is given) and `body` is ignored.
  std::shared_ptr<BodyStream> stream;
  // When set, nothing is written: the connection is handed over (WebSocket upgrades, proxies).
  std::function<void(std::unique_ptr<Takeover>)> takeover;

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  // Content-Type: application/json
  static Response json_text(unsigned status, std::string compact_json);
};

}  // namespace zov::http
