/*
 * Answers the summary route by taking a path from the query, building the summary on the blocking
 * pool and writing it directly as JSON text. A bad query or path gets an error reply, while a task
 * that did not complete still answers 200, with a summary that carries an error text.
 */
#include "framework_services/net/git_net_ops.hpp"

#include "core/log_targets.hpp"
#include "framework_services/git_provider/git_commit_info.hpp"
#include "request_types/http_records.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"
#include "zov/http/json_response.hpp"
#include "zov/records/http_body.hpp"

namespace zov::server::framework {
namespace {


// {"ok":true,"data":summary}, the summary's members in declared order and absent ones left out.
http::Response summary_response(const git::GitSummary& summary) {
  // The envelope is put together by hand, so `write_json` has to append exactly one complete JSON
  // value between these two pieces.
  std::string body = R"({"ok":true,"data":)";
  summary.write_json(body);
  body += '}';
  return http::Response::json_text(200, std::move(body));
}

asio::awaitable<http::Response> git_summary_handler(http::Request request) {
  auto query = records::query<records::GitSummaryQuery>(request);
  if (!query) co_return std::move(query.error());
  auto path = records::git_summary_path(*query);
  if (!path) co_return http::json_error_response(path.error().status, path.error().message);
  std::optional<std::string> wanted = std::move(*path);
  auto summary = co_await async::spawn_blocking(git::git_summary, std::move(wanted));
  if (!summary) {
    log::warn(kGitSummaryLog, "git summary task failed", {{"error", summary.error().message()}});
    git::GitSummary failed;
    failed.error = "Git summary task failed";
    co_return summary_response(failed);
  }
  // The task ran but gave no summary; this is answered as a fault in the request, unlike the
  // failed task above.
  if (!*summary) co_return http::json_error_response(400, "Path required");
  co_return summary_response(**summary);
}

}  // namespace

http::Router git_summary_router() {
  http::Router router;
  router.route("/api/git/summary", {"GET"}, git_summary_handler);
  return router;
}

}  // namespace zov::server::framework
