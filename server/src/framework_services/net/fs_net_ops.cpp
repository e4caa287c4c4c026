/*
 * Answers directory listing requests: the query is decoded, the listing runs on the blocking pool,
 * and its JSON or a mapped error goes back. Errors are mapped by kind first and, for I/O failures,
 * by the underlying cause, so a client can tell a missing directory (404) from a forbidden one
 * (403) by status alone.
 */
#include "framework_services/net/fs_net_ops.hpp"

#include "core/log_targets.hpp"
#include "framework_services/fs/fs_listing.hpp"
#include "request_types/fs_records.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"
#include "zov/http/json_response.hpp"
#include "zov/records/http_body.hpp"

namespace zov::server {
namespace {


http::Response browse_error(const files::FsError& error) {
  using Kind = files::FsError::Kind;
  switch (error.kind) {
    case Kind::AccessDenied: return http::json_error_response(400, "Access denied");
    case Kind::AlreadyExists: return http::json_error_response(409, error.message);
    case Kind::InvalidInput: return http::json_error_response(400, error.message);
    case Kind::UnsupportedSudo:
      return http::json_error_response(501, "sudo browse is not implemented in the ZOV filesystem provider.");
    // Leaves the switch for the finer checks on `io_kind` below. Having no default case lets a
    // compiler warn when a new kind is not handled.
    case Kind::Io: break;
  }
  if (error.io_kind == files::IoKind::NotFound) return http::json_error_response(404, "Directory not found");
  if (error.io_kind == files::IoKind::PermissionDenied) return http::json_error_response(403, error.message);
  return http::json_error_response(500, error.message);
}

asio::awaitable<http::Response> handle_browse_request(http::Request request) {
  auto query = records::query<records::BrowseQuery>(request);
  if (!query) co_return std::move(query.error());
  auto listing = co_await async::spawn_blocking(&files::browse_directory, std::move(*query));
  // The outer result fails when the task did not complete, the inner one when the listing itself
  // failed; only the first is logged here.
  if (!listing) {
    log::warn(kServerLog, "browse task failed", {{"error", listing.error().message()}});
    co_return http::json_error_response(500, "Browse task failed");
  }
  if (!*listing) co_return browse_error(listing->error());
  co_return http::api_success((*listing)->to_json());
}

}  // namespace

http::Router fs_browse_router() {
  http::Router router;
  router.get("/api/browse", handle_browse_request);
  return router;
}

}  // namespace zov::server
