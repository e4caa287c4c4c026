/*
 * Declares Socket.IO routes in app manifests, loads them into a route table and checks their
 * defaults, refusals and lookup. load_one() runs one declaration beside a second, valid app, so
 * the tests using it also show that a faulty app does not affect its neighbour. The remaining
 * tests cover finding a route by request path, and the two helpers that join a path and rebase a
 * URL for the upstream request.
 */
#include "apps/sio_routes.hpp"

#include <gtest/gtest.h>

#include "app_roots.hpp"
#include "proxy/upstream_url.hpp"

namespace zov::server {
namespace {

using test::AppRoots;

// The routes of the app whose sio_service is `config`; a refused declaration gives none.
struct Loaded {
  std::vector<SioServiceRoute> routes;
};

Loaded load_one(const Json& config) {
  AppRoots roots;
  roots.app("chat", Json{{"id", "chat"}, {"sio_service", config}});
  roots.app("other", Json{{"id", "other"}, {"sio_service", {{"routes", {{{"id", "ok"}}}}}}});
  // The table keeps no tie to the tree: roots is local and goes away when this function returns.
  auto table = load_sio_service_routes(roots.load());
  Loaded out;
  // Drops the neighbour's route. The check after the loop expects that route at the end, which
  // holds because "other" sorts after "chat".
  for (auto& route : table.routes)
    if (route.app_id == "chat") out.routes.push_back(route);
  EXPECT_EQ(table.routes.back().app_id, "other");  // other apps' routes load either way
  return out;
}

// The array is spelled out because a braced list of key and value pairs would become an object,
// which is a fault for "routes".
Json route(Json fields) { return Json{{"routes", Json::array({std::move(fields)})}}; }

TEST(SioRoutes, DefaultsAndNormalisation) {
  auto worker = load_one(route({{"id", " live "}}));
  ASSERT_EQ(worker.routes.size(), 1u);
  EXPECT_EQ(worker.routes[0].id, "live");
  EXPECT_EQ(worker.routes[0].target, SioTarget::app_worker);
  // An app-worker route has no route id in its default path, while the static one below gets
  // /services/svc.
  EXPECT_EQ(worker.routes[0].public_path, "/api/app/chat/socket.io");
  EXPECT_EQ(worker.routes[0].upstream_path, "/socket.io/");
  EXPECT_EQ(worker.routes[0].host, "127.0.0.1");
  EXPECT_FALSE(worker.routes[0].port);

  // Port, host and paths are trimmed, and the port may be text with a plus sign. The aliases "/a/"
  // and "/a" become one, and the number and the blank are dropped without refusing the route.
  auto fixed = load_one(route({{"id", "svc"}, {"target", "static"}, {"port", " +8080 "}, {"host", " ::1 "},
                               {"upstream_path", " /ws/ "}, {"aliases", {"/a/", "/a", 3, " ", "/b"}}}));
  ASSERT_EQ(fixed.routes.size(), 1u);
  EXPECT_EQ(fixed.routes[0].public_path, "/api/app/chat/services/svc/socket.io");
  EXPECT_EQ(fixed.routes[0].port, 8080);
  EXPECT_EQ(fixed.routes[0].host, "::1");
  // The upstream path keeps its closing slash, unlike public paths and aliases.
  EXPECT_EQ(fixed.routes[0].upstream_path, "/ws/");
  EXPECT_EQ(fixed.routes[0].aliases, (std::vector<std::string>{"/a", "/b"}));

  struct Row {
    const char* path;
    const char* normalised;
  };
  // Closing slashes are removed, but the root keeps one, so "//" becomes "/" and not an empty
  // path.
  for (const auto& [path, normalised] : {Row{"/chat/", "/chat"}, Row{"/", "/"}, Row{"//", "/"}, Row{" /x// ", "/x"}}) {
    auto loaded = load_one(route({{"id", "r"}, {"public_path", path}, {"port", 1}}));
    ASSERT_EQ(loaded.routes.size(), 1u) << path;
    EXPECT_EQ(loaded.routes[0].public_path, normalised);
    EXPECT_FALSE(loaded.routes[0].port);  // a port on an app-worker route is ignored
  }
}

TEST(SioRoutes, FaultyDeclarationsDropOnlyThatApp) {
  // A static route needs a port that is a whole number from 1 to 65535, so a missing one, 0, -1,
  // 70000, 8080.5, "80a" and true are refused. Paths must begin with a slash: the alias "x" costs
  // the app its route, although a non-string alias is merely skipped.
  const Json rows[] = {
      "",
      5,
      "missing.json",
      Json::object(),
      {{"routes", {{"id", "x"}}}},
      route("text"),
      route({{"id", "  "}}),
      route({{"id", "r"}, {"target", "elsewhere"}}),
      route({{"id", "r"}, {"public_path", "chat"}}),
      route({{"id", "r"}, {"public_path", " "}}),
      route({{"id", "r"}, {"target", "static"}}),
      route({{"id", "r"}, {"target", "static"}, {"port", 0}}),
      route({{"id", "r"}, {"target", "static"}, {"port", -1}}),
      route({{"id", "r"}, {"target", "static"}, {"port", 70000}}),
      route({{"id", "r"}, {"target", "static"}, {"port", 8080.5}}),
      route({{"id", "r"}, {"target", "static"}, {"port", "80a"}}),
      route({{"id", "r"}, {"target", "static"}, {"port", true}}),
      route({{"id", "r"}, {"aliases", {"x"}}}),
  };
  for (const auto& config : rows) EXPECT_TRUE(load_one(config).routes.empty()) << config;
  EXPECT_TRUE(load_one({{"routes", Json::array()}}).routes.empty());
}

TEST(SioRoutes, ConfigFromAFile) {
  AppRoots roots;
  // A text value names a file in the app's own folder, trimmed first, with the same content as an
  // inline declaration.
  auto dir = roots.app("chat", Json{{"id", "chat"}, {"sio_service", " sio.json "}});
  test::write_file(dir / "sio.json", route({{"id", "file"}}).dump());
  auto table = load_sio_service_routes(roots.load());
  ASSERT_EQ(table.routes.size(), 1u);
  EXPECT_EQ(table.routes[0].id, "file");
}

TEST(SioRoutes, LookupByLongestPathFirstClaimantWins) {
  AppRoots roots;
  // The names "1", "2" and "3" fix the display order, so this app claims "/a" before the third one
  // does. Its alias repeats its own public path and must not add a second entry.
  roots.app("a", Json{{"id", "a"}, {"name", "1"}, {"sio_service", route({{"id", "r"}, {"public_path", "/a"}, {"aliases", {"/a"}}})}});
  roots.app("b", Json{{"id", "b"}, {"name", "2"}, {"sio_service", route({{"id", "r"}, {"public_path", "/a/b"}})}});
  roots.app("c", Json{{"id", "c"}, {"name", "3"}, {"sio_service", route({{"id", "r"}, {"public_path", "/a"}})}});
  auto table = load_sio_service_routes(roots.load());
  ASSERT_EQ(table.paths.size(), 2u);  // "/a" once, for the first app
  // Longer paths come first, so "/a/b" is tried before the "/a" that would also match.
  EXPECT_EQ(table.paths[0].first, "/a/b");
  struct Row {
    const char* path;
    const char* app;
    const char* rest;
  };
  // A path matches at whole segments, so "/ab" does not belong to "/a". The rest is what follows
  // the matched path, without its leading slash.
  const Row rows[] = {{"/a/b/c", "b", "c"}, {"/a/b", "b", ""}, {"/a", "a", ""}, {"/a/x/y", "a", "x/y"},
                      {"/ab", nullptr, ""}, {"/", nullptr, ""}};
  for (const auto& row : rows) {
    auto found = find_sio_route(table, row.path);
    if (!row.app) {
      EXPECT_FALSE(found) << row.path;
      continue;
    }
    ASSERT_TRUE(found) << row.path;
    EXPECT_EQ(found->route.app_id, row.app);
    EXPECT_EQ(found->rest, row.rest);
  }
}

TEST(SioRoutes, JoinProxyPath) {
  EXPECT_EQ(join_proxy_path("/ws/", ""), "/ws/");
  EXPECT_EQ(join_proxy_path("/ws/", "x/y"), "/ws/x/y");
  // Slashes at the joint collapse into one, and the first case shows that an empty rest leaves the
  // base as it is.
  EXPECT_EQ(join_proxy_path("/", "/x"), "/x");
  EXPECT_EQ(join_proxy_path("/socket.io//", "//EIO"), "/socket.io/EIO");
}

TEST(UpstreamUrl, Rebase) {
  struct Row {
    const char* base;
    const char* path;
    // No query and an empty query both give a URL without a question mark.
    std::optional<std::string_view> query;
    bool websocket;
    std::optional<std::string> url;
  };
  // Scheme, host, port and fragment come from the base, while its path and query are replaced, so
  // "q=1" disappears. For a websocket http becomes ws and https becomes wss, and ports 443 and 80
  // stay because they are not the default of the new scheme. A "?" or "#" in the path is escaped,
  // so it cannot start a query or fragment.
  const Row rows[] = {
      {"http://127.0.0.1:4100", "/api/x", "a=1", false, "http://127.0.0.1:4100/api/x?a=1"},
      {"http://127.0.0.1:4100", "/api/x", "", false, "http://127.0.0.1:4100/api/x"},
      {"http://127.0.0.1:4100/prefix?q=1#frag", "/api/x", std::nullopt, false, "http://127.0.0.1:4100/api/x#frag"},
      {"https://host", "/s", std::nullopt, true, "wss://host/s"},
      {"http://host:8080", "/s", std::nullopt, true, "ws://host:8080/s"},
      {"http://host:443", "/s", std::nullopt, true, "ws://host:443/s"},
      {"https://host:80", "/s", std::nullopt, true, "wss://host:80/s"},
      {"http://host", "no/slash", std::nullopt, false, "http://host/no/slash"},
      {"http://host", "/a b/c?d#e", std::nullopt, false, "http://host/a%20b/c%3Fd%23e"},
      {"not a url", "/x", std::nullopt, false, std::nullopt},
      {"", "/x", std::nullopt, false, std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(rebase_upstream_url(row.base, row.path, row.query, row.websocket), row.url) << row.base << row.path;
}

}  // namespace
}  // namespace zov::server
