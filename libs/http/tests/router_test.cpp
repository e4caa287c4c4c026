/*
 * Builds route tables, turns them into handlers and checks which route answers a request, with
 * which captures, layers and body limits. Registration calls chain on the router and report
 * nothing themselves; a bad pattern or a conflict comes out as the error of the finishing call,
 * which takes the router by move. The tests then run the resulting coroutine handler to completion
 * on an IO context. Route handlers reply with a name as the body, and that is how a test knows
 * which one ran.
 */
#include "zov/http/router.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace zov::http {
namespace {

using testing::IoThreads;

// A handler answering with its own name, so a table row can tell which route served it.
Handler named(std::string name) {
  // The coroutine reads name through the closure, because a coroutine frame does not copy lambda
  // captures. The Handler therefore has to stay alive until its awaitable has finished.
  return [name](Request) -> asio::awaitable<Response> { co_return Response::text(200, name); };
}

struct Served {
  Response response;
  Request seen;  // the request as the route handler received it
};

// The handlers share the caller's Request through the pointer and copy into it what they were
// given, so a test can inspect the params and route that the router filled in.
Router sample_routes(std::shared_ptr<Request> seen) {
  auto route = [seen](std::string name) -> Handler {
    return [seen, name](Request request) -> asio::awaitable<Response> {
      *seen = request;
      co_return Response::text(200, name);
    };
  };
  Router router;
  // The order of registration is mixed on purpose of the table below: /files/special comes after
  // /files/{*path} and still wins, so precedence rests on the kind of segment and not on who was
  // first.
  router.get("/", route("root"))
      .get("/users", route("users"))
      .get("/users/", route("users-slash"))
      .get("/users/new", route("users-new"))
      .route("/users/{id}", {"GET", "DELETE"}, route("user"))
      .route("/users/{id}", {"PUT"}, route("user-put"))
      .get("/users/{id}/posts/{post}", route("user-post"))
      .get("/files/{*path}", route("files"))
      .get("/files/special", route("files-special"))
      .get("/p/static", route("p-static"))
      .get("/p/{x}", route("p-param"))
      .get("/p/{*rest}", route("p-rest"))
      .get("/b/static/one", route("b-static"))
      .get("/b/{x}/two", route("b-param"))
      .any("/any", route("any"));
  return router;
}

// One request and its expected outcome. params and route are compared for status 200 alone, since
// on a 404 or 405 no route handler runs to record them.
struct RouteCase {
  std::string method;
  std::string path;
  unsigned status;
  std::string body;  // the route that answered; empty for 404/405
  std::map<std::string, std::string> params;
  std::string route;  // the matched pattern
};

// Static text beats {x}, and {x} beats {*rest}, but a failed branch is not final. GET
// /b/static/two matches the static segment, finds only one below it, and falls back to /b/{x}/two
// with x=static. A catch-all needs something to capture, so /files/ is a 404. Methods are
// case-sensitive: get on /users is a 405.
TEST(http_router, routes_table) {
  // Captured values are percent-decoded, so a%20b arrives as "a b", even when the bytes are not
  // valid UTF-8. Malformed escapes stay as written, as in 100%zz%4. Static text is compared
  // undecoded, which makes /user%73 a 404 although it would decode to /users.
  const std::vector<RouteCase> cases = {
      {"GET", "/", 200, "root", {}, "/"},
      {"GET", "/users", 200, "users", {}, "/users"},
      {"GET", "/users/", 200, "users-slash", {}, "/users/"},
      {"GET", "/users/new", 200, "users-new", {}, "/users/new"},
      {"GET", "/users/42", 200, "user", {{"id", "42"}}, "/users/{id}"},
      {"DELETE", "/users/42", 200, "user", {{"id", "42"}}, "/users/{id}"},
      {"PUT", "/users/42", 200, "user-put", {{"id", "42"}}, "/users/{id}"},
      {"GET", "/users/a%20b", 200, "user", {{"id", "a b"}}, "/users/{id}"},
      {"GET", "/users/%E2%82%AC", 200, "user", {{"id", "\xE2\x82\xAC"}}, "/users/{id}"},
      {"GET", "/users/%ff%FE", 200, "user", {{"id", "\xFF\xFE"}}, "/users/{id}"},
      {"GET", "/users/100%zz%4", 200, "user", {{"id", "100%zz%4"}}, "/users/{id}"},
      {"GET", "/users/42/posts/7", 200, "user-post", {{"id", "42"}, {"post", "7"}}, "/users/{id}/posts/{post}"},
      {"GET", "/files/a/b/c.txt", 200, "files", {{"path", "a/b/c.txt"}}, "/files/{*path}"},
      {"GET", "/files/a%2Fb", 200, "files", {{"path", "a/b"}}, "/files/{*path}"},
      {"GET", "/files/special", 200, "files-special", {}, "/files/special"},
      {"GET", "/files/special/x", 200, "files", {{"path", "special/x"}}, "/files/{*path}"},
      {"GET", "/files/", 404, "", {}, ""},
      {"GET", "/files", 404, "", {}, ""},
      {"GET", "/p/static", 200, "p-static", {}, "/p/static"},
      {"GET", "/p/other", 200, "p-param", {{"x", "other"}}, "/p/{x}"},
      {"GET", "/p/a/b", 200, "p-rest", {{"rest", "a/b"}}, "/p/{*rest}"},
      {"GET", "/p/", 404, "", {}, ""},
      {"GET", "/b/static/one", 200, "b-static", {}, "/b/static/one"},
      {"GET", "/b/static/two", 200, "b-param", {{"x", "static"}}, "/b/{x}/two"},
      {"POST", "/any", 200, "any", {}, "/any"},
      {"BREW", "/any", 200, "any", {}, "/any"},
      {"GET", "/nope", 404, "", {}, ""},
      {"GET", "/users//x", 404, "", {}, ""},
      {"GET", "/user%73", 404, "", {}, ""},
      {"POST", "/users", 405, "", {}, ""},
      {"get", "/users", 405, "", {}, ""},
  };
  IoThreads io(1);
  auto seen = std::make_shared<Request>();
  auto handler = sample_routes(seen).finish();
  // Googletest evaluates the streamed message only when the check fails, so error() is not called
  // on a successful result.
  ASSERT_TRUE(handler.has_value()) << handler.error().report();
  // The record is cleared before each request, so a row cannot pass on what an earlier one left
  // behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    *seen = Request{};
    Request request;
    request.method = c.method;
    request.path = c.path;
    request.target = c.path;
    Response response = io.run((*handler)(request));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(seen->params, c.params);
      EXPECT_EQ(seen->route, c.route);
    }
  }
}

TEST(http_router, method_not_allowed_lists_allowed_methods) {
  // Allow lists the methods in sorted order and adds HEAD wherever GET is routed. /users/{id} was
  // registered in two calls, GET with DELETE and then PUT, and the header joins them: DELETE, GET,
  // HEAD, PUT.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"POST", "/users", "GET, HEAD"},
      {"PATCH", "/users/42", "DELETE, GET, HEAD, PUT"},
      {"DELETE", "/files/x", "GET, HEAD"},
  };
  IoThreads io(1);
  auto handler = sample_routes(std::make_shared<Request>()).finish();
  ASSERT_TRUE(handler.has_value());
  for (const auto& [method, path, allow] : cases) {
    SCOPED_TRACE(method + " " + path);
    Request request;
    request.method = method;
    request.path = path;
    Response response = io.run((*handler)(request));
    EXPECT_EQ(response.status, 405u);
    EXPECT_EQ(response.headers.get("Allow"), allow);
    EXPECT_TRUE(response.body.empty());
  }
}

// Without a HEAD route the GET handler answers, and the router leaves its body in place. An
// explicit HEAD route on the same pattern takes precedence, as /both shows.
TEST(http_router, head_runs_the_get_handler_unless_head_is_routed) {
  IoThreads io(1);
  Router router;
  router.get("/page", named("page-get")).get("/both", named("both-get")).route("/both", {"HEAD"}, named("both-head"));
  auto handler = std::move(router).finish();
  ASSERT_TRUE(handler.has_value());
  Request request;
  request.method = "HEAD";
  request.path = "/page";
  EXPECT_EQ(io.run((*handler)(request)).body, "page-get");
  request.path = "/both";
  EXPECT_EQ(io.run((*handler)(request)).body, "both-head");
}

struct ConflictCase {
  std::string name;
  // Receives a fresh router for its row, so an error can come from that row's calls alone.
  std::function<void(Router&)> build;
  std::string error;  // empty: no conflict
};

TEST(http_router, conflicts_are_reported_by_finish) {
  auto h = named("x");
  // Two patterns clash when they have the same shape, whatever the captures are called: /a/{x} and
  // /a/{y} are refused even for different methods, while /a/{x}/b and /a/{y}/c differ in a later
  // segment and may coexist. Any-method and method routes cannot share a pattern, whichever comes
  // first. In the first row POST is free, so the message names GET, the method that is really
  // taken.
  const std::vector<ConflictCase> cases = {
      {"same method twice", [&](Router& r) { r.get("/a", h).route("/a", {"POST", "GET"}, h); },
       "route conflict: GET /a: already registered"},
      {"any after method", [&](Router& r) { r.get("/a", h).any("/a", h); },
       "route conflict: * /a: the pattern already has method routes"},
      {"method after any", [&](Router& r) { r.any("/a", h).route("/a", {"POST"}, h); },
       "route conflict: POST /a: the pattern already has an any-method route"},
      {"capture names differ", [&](Router& r) { r.get("/a/{x}", h).route("/a/{y}", {"POST"}, h); },
       "route conflict: POST /a/{y}: differs from /a/{x} only in capture names"},
      {"catch-all names differ", [&](Router& r) { r.get("/f/{*a}", h).get("/f/{*b}", h); },
       "route conflict: GET /f/{*b}: differs from /f/{*a} only in capture names"},
      {"first conflict wins", [&](Router& r) { r.get("/a", h).get("/a", h).any("/b", h).any("/b", h); },
       "route conflict: GET /a: already registered"},
      {"no leading slash", [&](Router& r) { r.get("a", h); }, "invalid route pattern a: must start with '/'"},
      {"catch-all not last", [&](Router& r) { r.get("/a/{*r}/b", h); },
       "invalid route pattern /a/{*r}/b: {*name} must be the last segment"},
      {"empty capture name", [&](Router& r) { r.get("/a/{}", h); }, "invalid route pattern /a/{}: bad capture name"},
      {"capture inside text", [&](Router& r) { r.get("/a{x}", h); },
       "invalid route pattern /a{x}: braces outside a whole-segment capture"},
      {"capture name twice", [&](Router& r) { r.get("/a/{x}/{x}", h); },
       "invalid route pattern /a/{x}/{x}: capture name used twice"},
      {"methods combine", [&](Router& r) { r.get("/a", h).route("/a", {"POST"}, h).route("/a", {"PUT"}, h); }, ""},
      {"param beside static", [&](Router& r) { r.get("/a/{x}", h).get("/a/b", h).get("/a/{x}/c", h).get("/a/{*r}", h); },
       ""},
      {"same names, other shapes", [&](Router& r) { r.get("/a/{x}/b", h).get("/a/{y}/c", h); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router router;
    // A bad registration gives no sign here. The router keeps the first error and later ones do
    // not replace it, as the "first conflict wins" row checks.
    c.build(router);
    auto finished = std::move(router).finish();
    if (c.error.empty()) {
      EXPECT_TRUE(finished.has_value()) << finished.error().report();
    } else {
      ASSERT_FALSE(finished.has_value());
      EXPECT_EQ(finished.error().message(), c.error);
    }
  }
}

TEST(http_router, merge_combines_routes_and_reports_their_conflicts) {
  IoThreads io(1);
  auto h = named("x");
  {
    Router api;
    api.get("/api/items", named("items")).route("/api/items", {"POST"}, named("create"));
    Router root;
    root.get("/", named("root")).merge(std::move(api));
    // Asked before finishing, because root is moved from on the next line.
    EXPECT_TRUE(root.has_path("/api/items"));
    auto handler = std::move(root).finish();
    ASSERT_TRUE(handler.has_value());
    Request request;
    request.method = "POST";
    request.path = "/api/items";
    EXPECT_EQ(io.run((*handler)(request)).body, "create");
  }
  {
    // Each router is valid alone. The clash arises in the merge and is reported in the same words
    // as a duplicate within one router.
    Router a;
    a.get("/x", h);
    Router b;
    b.get("/x", h);
    auto finished = std::move(a.merge(std::move(b))).finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message(), "route conflict: GET /x: already registered");
  }
  {
    // This router already holds its error before the merge. The merge carries it over, so the
    // otherwise empty router a fails to finish.
    Router broken;
    broken.get("/y", h).get("/y", h);
    Router a;
    auto finished = std::move(a.merge(std::move(broken))).finish();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error().message(), "route conflict: GET /y: already registered");
  }
}

// The question is whether a pattern was registered, not whether a request would be served. /a/b
// would reach /a/{x}, yet the answer is false because no such static pattern exists. The trailing
// slash counts as well.
TEST(http_router, has_path_ignores_capture_names) {
  Router router;
  router.get("/a/{x}", named("a")).get("/b", named("b"));
  EXPECT_TRUE(router.has_path("/a/{x}"));
  EXPECT_TRUE(router.has_path("/a/{other}"));
  EXPECT_TRUE(router.has_path("/b"));
  EXPECT_FALSE(router.has_path("/b/"));
  EXPECT_FALSE(router.has_path("/a/b"));
  EXPECT_FALSE(router.has_path("/c"));
}

TEST(http_router, top_paths_are_the_static_first_segments) {
  Router router;
  router.get("/", named("root"))
      .get("/api/items/{id}", named("item"))
      .get("/api/health", named("health"))
      .get("/static/{*file}", named("static"))
      .get("/{app}/page", named("captured"))
      .any("/ws", named("ws"));
  // The root path and the route starting with {app} contribute nothing, and the two routes under
  // /api give one entry.
  EXPECT_EQ(router.top_paths(), (std::vector<std::string>{"/api", "/static", "/ws"}));
}

// The header is added after the inner handler has replied, and add keeps tags from other layers
// beside it. next is a reference held across the co_await, so the wrapped handler must outlive the
// coroutine.
Layer tag_layer(std::string value) {
  return [value](Request request, const Handler& next) -> asio::awaitable<Response> {
    Response response = co_await next(std::move(request));
    response.headers.add("X-Layer", value);
    co_return response;
  };
}

// The position of the layer call in the chain decides. Both before routes exist when the outer
// layer is applied and get its tag; /after and the merged group arrive later and do not. The
// group's own tag was applied before the merge and travels with its route.
TEST(http_router, layer_wraps_only_routes_added_before_it) {
  IoThreads io(1);
  Router group;
  group.get("/group/a", named("a")).layer(tag_layer("group"));
  Router router;
  router.get("/before", named("before"))
      .any("/before-any", named("before-any"))
      .layer(tag_layer("outer"))
      .get("/after", named("after"))
      .merge(std::move(group));
  auto handler = std::move(router).finish();
  ASSERT_TRUE(handler.has_value());
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"/before", {"outer"}},
      {"/before-any", {"outer"}},
      {"/after", {}},
      {"/group/a", {"group"}},
  };
  for (const auto& [path, layers] : cases) {
    SCOPED_TRACE(path);
    Request request;
    request.method = "GET";
    request.path = path;
    Response response = io.run((*handler)(request));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.headers.get_all("X-Layer"), layers);
  }
  // A path that matches nothing is not wrapped either: the 404 comes from the table itself.
  Request missing;
  missing.method = "GET";
  missing.path = "/missing";
  EXPECT_TRUE(io.run((*handler)(missing)).headers.empty());
}

TEST(http_router, body_limits_follow_the_route_a_request_reaches) {
  IoThreads io(1);
  Router uploads;
  // Limiting twice keeps the smaller value, so 10 followed by 50 leaves 10 on both upload routes.
  uploads.route("/up/{name}", {"POST"}, named("post")).any("/raw/{*rest}", named("raw")).limit_body(10).limit_body(50);
  Router router;
  router.get("/up/{name}", named("get"))
      .route("/up/{name}", {"PUT"}, named("put"))
      .merge(std::move(uploads))
      .get("/page", named("page"))
      .limit_body(20)  // the smaller limit stays; the routes added after it have none
      .route("/later", {"POST"}, named("later"));
  // Yields the handler together with a lookup of the limit by method and path, so the limit can be
  // found without having a body at hand.
  auto routes = std::move(router).finish_routes();
  ASSERT_TRUE(routes.has_value());
  // The limit belongs to a method and pattern together. POST /up/a came in through the merge with
  // 10, and the later 20 does not raise it; PUT and GET on the same path had no limit and take 20.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::size_t>>> cases = {
      {"POST", "/up/a", 10},
      {"PUT", "/up/a", 20},
      {"GET", "/up/a", 20},
      {"HEAD", "/up/a", 20},   // served by the GET route
      {"DELETE", "/up/a", std::nullopt},  // 405: no route, no limit
      {"PATCH", "/raw/x/y", 10},
      {"HEAD", "/page", 20},
      {"POST", "/later", std::nullopt},
      {"POST", "/missing", std::nullopt},
      {"POST", "/up/a/b", std::nullopt},
  };
  for (const auto& [method, path, limit] : cases) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(routes->body_limits(method, path), limit);
  }
  // The table still answers, the limit enforced on bodies already read.
  Request request;
  request.method = "POST";
  request.path = "/up/a";
  // One byte over the limit of 10 gives 413, while exactly 10 bytes reach the handler. No
  // Content-Length is set, so the body's own size decides.
  request.body = std::string(11, 'x');
  EXPECT_EQ(io.run(routes->handler(request)).status, 413u);
  request.body = std::string(10, 'x');
  EXPECT_EQ(io.run(routes->handler(request)).body, "post");
}

}  // namespace
}  // namespace zov::http
