#pragma once
// Route table: static segments, `{name}` (one segment) and `{*name}` (the non-empty rest, last).
// Paths are matched on the raw request path; at each segment static text wins over `{name}`,
// which wins over `{*name}`, backtracking when a branch fails further down.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zov/core/error.hpp"
#include "zov/http/handler.hpp"

namespace zov::http {

// A finished table: the handler and the body limits of its routes.
struct Routes {
  Handler handler;
  BodyLimits body_limits;
};

class Router {
 public:
  // `methods` upper-case; empty means any method. A GET route also answers HEAD.
  Router& route(std::string_view pattern, std::vector<std::string> methods, Handler h);
  Router& get(std::string_view pattern, Handler h);
  Router& any(std::string_view pattern, Handler h);
  Router& merge(Router other);
  // Wraps every route present now; routes added later are not wrapped.
  Router& layer(Layer l);
  // Wraps every route present now in body_limit_layer(max_bytes) and records the limit, so that
  // the server can refuse the body as soon as it passes it instead of after reading it whole.
  Router& limit_body(std::size_t max_bytes);
  // Whether a route is registered for this pattern (capture names are not compared).
  bool has_path(std::string_view pattern) const;
  // The first path segment of every route that begins with static text, as "/api" of
  // "/api/apps/{id}": each once, sorted.
  std::vector<std::string> top_paths() const;
  // The first conflict recorded by route/merge, or the handler serving the table:
  // 404 (empty body) when no pattern matches, 405 with `Allow` when the method is not routed.
  Result<Handler> finish() &&;
  // finish(), with the limits limit_body() recorded.
  Result<Routes> finish_routes() &&;

 private:
  struct Endpoint {
    std::string pattern;  // as first registered
    std::map<std::string, Handler> methods;
    std::optional<Handler> any;
    std::map<std::string, std::size_t> body_limits;  // by method; "" for the any-method route
  };
  void add(std::string_view pattern, const std::string& method, Handler h);
  void record(Error error);

  std::map<std::string, Endpoint> endpoints_;  // keyed by the pattern with capture names removed
  std::optional<Error> conflict_;
};

}  // namespace zov::http
