/*
 * Turns each bookmark request into one store operation on the blocking pool, and its outcome into
 * a reply. A handler with a body decodes it first, so a malformed one is answered before a path is
 * resolved or a pool thread is taken. The shared runner then resolves the store's paths, runs the
 * operation and hands the doubly wrapped result to one reply builder. The three operations all
 * yield the full list, so GET, POST and PUT succeed with the same shape.
 */
#include "framework_services/net/bookmark_net_ops.hpp"

#include "core/log_targets.hpp"
#include "framework_services/net/bookmarks.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"
#include "zov/http/json_response.hpp"
#include "zov/records/http_body.hpp"

namespace zov::server {
namespace {


http::Response bookmark_error_reply(std::string_view text) {
  OrderedJson body = OrderedJson::object();
  body["error"] = text;
  body["ok"] = false;
  return http::Response::json_text(200, to_compact(body));
}

using Listed = BookmarkResult<std::vector<records::Bookmark>>;

// Two layers can fail: the outer result when the pool task did not complete, the inner one when
// the store refused. Only the outer failure is logged, and the client gets a general text in place
// of its detail.
http::Response bookmark_reply(const Result<Listed>& ran, std::string_view prefix, std::string_view failure) {
  if (!ran) {
    log::warn(kServerLog, failure, {{"error", ran.error().message()}});
    return bookmark_error_reply(std::string(prefix) + "Bookmark task failed");
  }
  if (!*ran) {
    // Matched on the exact text: reworded at its source, this message would gain the prefix and
    // read "Failed to add bookmark: Name and path are required".
    if (ran->error() == "Name and path are required") return bookmark_error_reply(ran->error());
    return bookmark_error_reply(std::string(prefix) + ran->error());
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& bookmark : **ran) list.push_back(write_bookmark_json(bookmark));
  return http::api_success(list);
}

// Runs `operation` with the request's paths on the blocking pool.
template <class Operation, class... Args>
asio::awaitable<http::Response> run_bookmarks(const ServerConfig& config, std::string_view prefix,
                                              std::string_view failure, Operation operation, Args... args) {
  // `prefix` and `failure` are views used again after the suspension below, so callers must pass
  // text that outlives it, as string literals do.
  auto paths = bookmarks_path(config.project_root);
  if (!paths) co_return bookmark_error_reply(std::string(prefix) + paths.error());
  auto ran = co_await async::spawn_blocking(operation, std::move(*paths), std::move(args)...);
  co_return bookmark_reply(ran, prefix, failure);
}

}  // namespace

// A list of names and paths: ten thousand bookmarks with long paths fit.
constexpr std::size_t kBookmarksBodyBytes = 4 * 1024 * 1024;

http::Router bookmark_routes(std::shared_ptr<const ServerConfig> config) {
  http::Router router;
  router.route("/api/bookmarks", {"GET"}, [config](http::Request) -> asio::awaitable<http::Response> {
    co_return co_await run_bookmarks(*config, "Failed to read bookmarks: ", "bookmark list task failed", &list_bookmarks);
  });
  router.route("/api/bookmarks", {"POST"}, [config](http::Request request) -> asio::awaitable<http::Response> {
    auto body = records::json_body<records::AddBookmarkRequest>(request);
    if (!body) co_return std::move(body.error());
    co_return co_await run_bookmarks(*config, "Failed to add bookmark: ", "bookmark add task failed", &add_bookmark,
                                     std::move(*body));
  });
  router.route("/api/bookmarks", {"PUT"}, [config](http::Request request) -> asio::awaitable<http::Response> {
    auto body = records::json_body_as<records::AnyJson>(request);
    if (!body) co_return std::move(body.error());
    auto list = records::bookmarks_from_body(std::move(*body));
    // A body that yields no bookmark list is answered without the update prefix, and the stored
    // file is not touched.
    if (!list) co_return bookmark_error_reply(list.error());
    co_return co_await run_bookmarks(*config, "Failed to update bookmarks: ", "bookmark update task failed",
                                     &replace_bookmarks, std::move(*list));
  });
  router.limit_body(kBookmarksBodyBytes);
  return router;
}

}  // namespace zov::server
