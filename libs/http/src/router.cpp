/*
 * Collects routes, then turns them into a tree of path segments that requests are matched against.
 * Routes are grouped by the shape of their pattern, and the first bad pattern or clash is
 * remembered and fails the finishing step, so registration calls can be chained without checks.
 * Finishing consumes the router and moves its handlers into one table, shared by the request
 * handler and the body limit lookup. A request walks the tree on its raw path, has its captures
 * decoded into parameters, and then goes to the handler for its method or gets a 404 or 405.
 */
#include "zov/http/router.hpp"

#include <algorithm>
#include <memory>

#include <boost/container/small_vector.hpp>

#include "zov/http/body.hpp"
#include "zov/http/respond_now.hpp"

namespace zov::http {
namespace {

struct Segment {
  enum class Kind { text, param, rest } kind;
  std::string text;  // the static text or the capture name
};

struct Pattern {
  std::vector<Segment> segments;
  std::string shape;  // the pattern with capture names removed: "/a/{}/{*}"
};

bool valid_capture_name(std::string_view name) {
  return !name.empty() && name.find_first_of("{}*/") == std::string_view::npos;
}

// Splits at each '/', so "/" is one empty text segment and "/a/" is "a" plus an empty one, which
// keeps it distinct from "/a".
Result<Pattern> parse_pattern(std::string_view pattern) {
  auto invalid = [&](std::string_view why) {
    return fail("invalid route pattern " + std::string(pattern) + ": " + std::string(why));
  };
  if (!pattern.starts_with('/')) return invalid("must start with '/'");
  Pattern out;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Checked when a further segment turns up, so even a trailing slash after {*name} is refused.
    if (!out.segments.empty() && out.segments.back().kind == Segment::Kind::rest)
      return invalid("{*name} must be the last segment");
    if (seg.starts_with('{') && seg.ends_with('}') && seg.size() >= 2) {
      std::string_view inner = seg.substr(1, seg.size() - 2);
      bool is_rest = inner.starts_with('*');
      if (is_rest) inner.remove_prefix(1);
      if (!valid_capture_name(inner)) return invalid("bad capture name");
      for (const auto& s : out.segments)
        if (s.kind != Segment::Kind::text && s.text == inner) return invalid("capture name used twice");
      out.segments.push_back({is_rest ? Segment::Kind::rest : Segment::Kind::param, std::string(inner)});
      out.shape += is_rest ? "/{*}" : "/{}";
    } else {
      // With braces barred from static text, a text segment can never produce the same shape as a
      // capture.
      if (seg.find_first_of("{}") != std::string_view::npos) return invalid("braces outside a whole-segment capture");
      out.segments.push_back({Segment::Kind::text, std::string(seg)});
      out.shape += "/";
      out.shape += seg;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes the byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A single pass: "%41" gives 4 * 16 + 1 = 65, 'A', while "%2541" gives "%41" and is not
    // decoded again. '+' is left alone.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Route captures: views into the request's path, rarely more than a few.
using Captures = boost::container::small_vector<std::string_view, 4>;

struct Target {
  std::string pattern;
  std::vector<std::string> names;  // capture names in path order
  std::map<std::string, Handler> methods;
  std::optional<Handler> any;
  std::string allow;
  std::map<std::string, std::size_t, std::less<>> body_limits;

  // The method key the request is served under: "" for the any-method route, GET for an unrouted HEAD.
  std::optional<std::string_view> served_as(std::string_view method) const {
    // An any-method route excludes method routes on the same pattern (Router::add sees to it), so
    // the empty key is never ambiguous. The returned views point to map keys or literals, not to
    // `method`.
    if (any) return std::string_view();
    if (auto it = methods.find(std::string(method)); it != methods.end()) return std::string_view(it->first);
    if (method == "HEAD" && methods.contains("GET")) return std::string_view("GET");
    return std::nullopt;
  }
  const Handler* handler_for(std::string_view method) const {
    auto key = served_as(method);
    if (!key) return nullptr;
    // A non-empty key came out of `methods`, so the find cannot miss.
    return key->empty() ? &*any : &methods.find(std::string(*key))->second;
  }
  // Uses the same key as the handler, so an unrouted HEAD gets GET's limit. No limit and no such
  // method both give nullopt.
  std::optional<std::size_t> body_limit_for(std::string_view method) const {
    auto key = served_as(method);
    if (!key) return std::nullopt;
    auto it = body_limits.find(*key);
    if (it == body_limits.end()) return std::nullopt;
    return it->second;
  }
};

// The tree owns its nodes but only points at targets, which Table::targets keeps alive.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  std::unique_ptr<Node> param;
  const Target* rest = nullptr;    // a {*name} segment ends here
  const Target* target = nullptr;  // a pattern ends here
};

struct Table {
  std::vector<std::unique_ptr<Target>> targets;
  Node root;

  void insert(const Pattern& pattern, const Target* target) {
    Node* node = &root;
    for (const auto& seg : pattern.segments) {
      switch (seg.kind) {
        case Segment::Kind::text: {
          auto& child = node->children[seg.text];
          if (!child) child = std::make_unique<Node>();
          node = child.get();
          break;
        }
        case Segment::Kind::param:
          if (!node->param) node->param = std::make_unique<Node>();
          node = node->param.get();
          break;
        case Segment::Kind::rest:
          // The capture is recorded on the node before it, since it takes the whole remainder and
          // needs no child of its own.
          node->rest = target;
          return;
      }
    }
    node->target = target;
  }

  // `pos` is where the current segment starts in `path`, just past a '/'.
  const Target* match(const Node& node, std::string_view path, std::size_t pos,
                      Captures& captures) const {
    // Tries static text, then {name}, then {*name} at each segment, and backs up when a branch
    // fails. With "/a/b" and "/{x}/c", the path "/a/c" first enters "a", finds no "c" there, and
    // then matches with x = "a". A failed call leaves `captures` as it found them.
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    auto descend = [&](const Node& child) -> const Target* {
      // At the end of the path only `target` counts, not the child's `rest`: "/files" does not
      // match "/files/{*p}".
      return end == path.size() ? child.target : match(child, path, end + 1, captures);
    };
    if (auto it = node.children.find(seg); it != node.children.end())
      if (auto* t = descend(*it->second)) return t;
    // A {name} never captures an empty segment, so "/a//b" does not match "/a/{x}/b".
    if (node.param && !seg.empty()) {
      captures.push_back(seg);
      if (auto* t = descend(*node.param)) return t;
      // Undoes the push, or a later branch would have its values shifted against the capture
      // names.
      captures.pop_back();
    }
    // The remainder must hold at least one character: "/files/" does not match "/files/{*p}"
    // either, while "/files/x/y" captures "x/y".
    if (node.rest && pos < path.size()) {
      captures.push_back(path.substr(pos));
      return node.rest;
    }
    return nullptr;
  }

  const Target* find(std::string_view path, Captures& captures) const {
    if (!path.starts_with('/')) return nullptr;
    return match(root, path, 1, captures);
  }
};

// A plain call: the route's handler gets the request and its awaitable is returned as it is. The
// table stays with the finished handler, which outlives its calls.
asio::awaitable<Response> dispatch(const Table& table, Request& request) {
  Captures captures;
  // The path alone picks the target. A static route that lacks the method answers 405 even if a
  // {name} route that also fits has it.
  const Target* target = table.find(request.path, captures);
  if (!target) return respond_now(Response::empty(404));
  // Both lists are in path order, so index i pairs a value with its name. Decoding after the match
  // means an encoded "%2F" lands in the value and does not split a segment.
  for (std::size_t i = 0; i < captures.size(); ++i)
    request.params[target->names[i]] = percent_decode(captures[i]);
  request.route = target->pattern;
  const Handler* handler = target->handler_for(request.method);
  if (!handler) {
    auto response = Response::empty(405);
    response.headers.set("Allow", target->allow);
    return respond_now(std::move(response));
  }
  // The captures are views into the request's path and must not be used once the request is moved.
  return (*handler)(std::move(request));
}

std::string allow_header(const std::map<std::string, Handler>& methods) {
  std::vector<std::string> names;
  for (const auto& [m, h] : methods) names.push_back(m);
  // HEAD is served by GET's handler, so it is listed too: GET and POST give "GET, HEAD, POST". An
  // any-method route gets an empty list, which is never sent because it has no 405.
  if (methods.contains("GET") && !methods.contains("HEAD")) names.push_back("HEAD");
  std::ranges::sort(names);
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

void Router::record(Error error) {
  // Later errors are dropped, as they may only follow from the first.
  if (!conflict_) conflict_ = std::move(error);
}

// An empty method stands for any method.
void Router::add(std::string_view pattern, const std::string& method, Handler h) {
  auto parsed = parse_pattern(pattern);
  if (!parsed) return record(parsed.error());
  auto conflict = [&](std::string_view why) {
    record(Error("route conflict: " + (method.empty() ? std::string("*") : method) + " " + std::string(pattern) +
                 ": " + std::string(why)));
  };
  // Keyed by shape, so "/a/{id}" and "/a/{name}" meet at "/a/{}" and the second is reported below
  // instead of silently sharing the node.
  auto [it, inserted] = endpoints_.try_emplace(parsed->shape);
  Endpoint& endpoint = it->second;
  if (inserted) {
    endpoint.pattern = std::string(pattern);
  } else if (endpoint.pattern != pattern) {
    return conflict("differs from " + endpoint.pattern + " only in capture names");
  }
  // Any-method and method routes exclude each other on one pattern, whichever comes first.
  if (endpoint.any) return conflict("the pattern already has an any-method route");
  if (method.empty()) {
    if (!endpoint.methods.empty()) return conflict("the pattern already has method routes");
    endpoint.any = std::move(h);
    return;
  }
  if (!endpoint.methods.try_emplace(method, std::move(h)).second) conflict("already registered");
}

Router& Router::route(std::string_view pattern, std::vector<std::string> methods, Handler h) {
  if (methods.empty()) {
    add(pattern, "", std::move(h));
  } else {
    // Each method gets its own copy of the handler, so none may be moved here.
    for (const auto& m : methods) add(pattern, m, h);
  }
  return *this;
}

Router& Router::get(std::string_view pattern, Handler h) { return route(pattern, {"GET"}, std::move(h)); }

Router& Router::any(std::string_view pattern, Handler h) { return route(pattern, {}, std::move(h)); }

// Routes go through add(), so clashes between the two routers are caught as well; one pattern may
// have GET here and POST in `other`.
Router& Router::merge(Router other) {
  if (other.conflict_) record(std::move(*other.conflict_));
  for (auto& [shape, endpoint] : other.endpoints_) {
    if (endpoint.any) add(endpoint.pattern, "", std::move(*endpoint.any));
    for (auto& [method, h] : endpoint.methods) add(endpoint.pattern, method, std::move(h));
    // add() carries handlers only, so the recorded limits must be copied over separately.
    if (auto it = endpoints_.find(shape); it != endpoints_.end())
      for (const auto& [method, limit] : endpoint.body_limits) it->second.body_limits.insert_or_assign(method, limit);
  }
  return *this;
}

// Wraps the handlers present now; routes added later stay unwrapped, and the router's own 404 and
// 405 answers pass through no layer.
Router& Router::layer(Layer l) {
  for (auto& [shape, endpoint] : endpoints_) {
    if (endpoint.any) endpoint.any = with_layer(l, std::move(*endpoint.any));
    for (auto& [method, h] : endpoint.methods) h = with_layer(l, std::move(h));
  }
  return *this;
}

Router& Router::limit_body(std::size_t max_bytes) {
  // The layer acts when a handler runs; the limits recorded below let finish_routes() offer a
  // lookup by method and path without calling one.
  layer(body_limit_layer(max_bytes));
  for (auto& [shape, endpoint] : endpoints_) {
    auto tighten = [&](const std::string& method) {
      auto [it, inserted] = endpoint.body_limits.try_emplace(method, max_bytes);
      // Repeated calls can only tighten: 4096 after 1024 leaves 1024.
      if (!inserted) it->second = std::min(it->second, max_bytes);
    };
    if (endpoint.any) tighten("");
    for (const auto& [method, h] : endpoint.methods) tighten(method);
  }
  return *this;
}

// Compares shapes and does not match a request path: "/a/{x}" is found if "/a/{id}" was added. An
// invalid pattern gives false.
bool Router::has_path(std::string_view pattern) const {
  auto parsed = parse_pattern(pattern);
  return parsed && endpoints_.contains(parsed->shape);
}

std::vector<std::string> Router::top_paths() const {
  std::vector<std::string> out;
  for (const auto& [shape, endpoint] : endpoints_) {
    // Cuts at the second slash: "/api/{}/x" gives "/api". "/" itself and patterns that open with a
    // capture are left out.
    const std::string_view first = std::string_view(shape).substr(0, shape.find('/', 1));
    if (first.size() > 1 && first[1] != '{') out.emplace_back(first);
  }
  // unique() drops only neighbouring duplicates, so the sort must come first.
  std::ranges::sort(out);
  out.erase(std::ranges::unique(out).begin(), out.end());
  return out;
}

// For callers that need no body limit lookup; the handler holds the table by itself.
Result<Handler> Router::finish() && {
  auto routes = std::move(*this).finish_routes();
  if (!routes) return fail(std::move(routes.error()));
  return std::move(routes->handler);
}

Result<Routes> Router::finish_routes() && {
  if (conflict_) return fail(std::move(*conflict_));
  auto table = std::make_shared<Table>();
  for (auto& [shape, endpoint] : endpoints_) {
    // Cannot fail: add() parsed this same pattern before storing it.
    auto parsed = parse_pattern(endpoint.pattern);
    auto target = std::make_unique<Target>();
    target->pattern = endpoint.pattern;
    for (const auto& seg : parsed->segments)
      if (seg.kind != Segment::Kind::text) target->names.push_back(seg.text);
    // Must read the methods before the next line moves them away.
    target->allow = allow_header(endpoint.methods);
    target->methods = std::move(endpoint.methods);
    target->any = std::move(endpoint.any);
    target->body_limits.insert(endpoint.body_limits.begin(), endpoint.body_limits.end());
    // The tree keeps the raw pointer; moving the unique_ptr into `targets` afterwards leaves the
    // Target at the same address.
    table->insert(*parsed, target.get());
    table->targets.push_back(std::move(target));
  }
  endpoints_.clear();
  // Read-only from here on, and alive as long as a copy of either function below.
  std::shared_ptr<const Table> shared = std::move(table);
  Routes routes;
  routes.handler = [shared](Request request) { return dispatch(*shared, request); };
  routes.body_limits = [shared](std::string_view method, std::string_view path) -> std::optional<std::size_t> {
    Captures captures;
    const Target* target = shared->find(path, captures);
    // An unknown path, an unserved method and a route with no limit all give nullopt, so the
    // caller cannot tell them apart.
    return target ? target->body_limit_for(method) : std::nullopt;
  };
  return routes;
}

}  // namespace zov::http
