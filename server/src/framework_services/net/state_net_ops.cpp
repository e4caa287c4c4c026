/*
 * Puts HTTP around the state store. Each handler resolves the store's path, gathers its input,
 * runs one store function on the blocking pool and passes the doubly wrapped result to a shared
 * reply function. Reads and deletes take their keys from the query, a write takes its key from the
 * JSON body. Keys are judged by the store, so a query without usable keys is passed on and comes
 * back as an error that maps to 400.
 */
#include "framework_services/net/state_net_ops.hpp"

#include "core/log_targets.hpp"
#include "framework_services/net/state_store.hpp"
#include "request_types/http_records.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/core/log.hpp"
#include "zov/core/text.hpp"
#include "zov/http/json_response.hpp"
#include "zov/records/http_body.hpp"
#include "zov/url/form.hpp"

namespace zov::server {
namespace {


// Every `key` pair with a value that is not blank, untrimmed, in query order.
std::vector<std::string> query_keys(const http::Request& request) {
  // Repeats are kept and blanks dropped: `key=a&key=%20&key=a` gives "a" twice. The second "a"
  // does no harm, since a read fills the same member again and a delete finds nothing more to
  // remove.
  std::vector<std::string> keys;
  for (auto& [name, value] : url::parse_form_urlencoded(request.query))
    if (name == "key" && !trim(value).empty()) keys.push_back(std::move(value));
  return keys;
}

// The store leaves the message empty for the two key errors, so their texts are supplied here; the
// other kinds bring their own.
http::Response state_error_response(const StateStoreError& error) {
  switch (error.kind) {
    case StateStoreError::Kind::MissingKey: return http::json_error_response(400, "query parameter \"key\" is required");
    case StateStoreError::Kind::InvalidKey: return http::json_error_response(400, "\"key\" must be a non-empty string");
    case StateStoreError::Kind::TooLarge: return http::json_error_response(413, error.message);
    case StateStoreError::Kind::Io: break;
  }
  return http::json_error_response(500, "Failed to persist state: " + error.message);
}

// `to_data` turns the store's value into the reply's data, which lets one function serve
// operations that yield JSON and one that yields a count. It runs only on success.
template <class T>
http::Response state_reply(const Result<StateResult<T>>& ran, std::string_view failure, auto to_data) {
  if (!ran) {
    log::warn(kServerLog, failure, {{"error", ran.error().message()}});
    return http::json_error_response(500, "Failed to persist state");
  }
  if (!*ran) return state_error_response(ran->error());
  return http::api_success(to_data(**ran));
}

// The store's path, or the reply to a data directory that does not resolve.
std::expected<std::filesystem::path, http::Response> store_path() {
  auto path = state_store_path();
  if (!path) return std::unexpected(http::json_error_response(500, "Failed to persist state: " + path.error().message()));
  return std::move(*path);
}

asio::awaitable<http::Response> handle_state_get(http::Request request) {
  auto path = store_path();
  if (!path) co_return std::move(path.error());
  // The keys are gathered before the task starts, so the pool thread works on its own list and not
  // on the request.
  auto ran = co_await async::spawn_blocking(&state_store_read, std::move(*path), query_keys(request));
  co_return state_reply(ran, "state read task failed", [](const Json& data) { return data; });
}

asio::awaitable<http::Response> handle_state_write(http::Request request) {
  auto body = records::json_body<records::StateWriteRequest>(request);
  // The body is decoded before the path is resolved, so a malformed request gets its own error
  // even when the data directory is unavailable.
  if (!body) co_return std::move(body.error());
  auto path = store_path();
  if (!path) co_return std::move(path.error());
  auto ran = co_await async::spawn_blocking(&state_store_write, std::move(*path), std::move(*body));
  co_return state_reply(ran, "state write task failed", [](const Json& data) { return data; });
}

asio::awaitable<http::Response> handle_state_delete(http::Request request) {
  auto path = store_path();
  if (!path) co_return std::move(path.error());
  auto ran = co_await async::spawn_blocking(&state_store_delete, std::move(*path), query_keys(request));
  // Removing nothing is a success too and answers {"removed":0}.
  co_return state_reply(ran, "state delete task failed", [](std::size_t removed) { return Json{{"removed", removed}}; });
}

}  // namespace

// One key's value of the front end's small store, which is read and written whole on every change.
constexpr std::size_t kStateBodyBytes = 4 * 1024 * 1024;

http::Router state_router() {
  http::Router router;
  router.route("/api/state", {"GET"}, handle_state_get);
  router.route("/api/state", {"POST"}, handle_state_write);
  router.route("/api/state", {"DELETE"}, handle_state_delete);
  router.limit_body(kStateBodyBytes);
  return router;
}

}  // namespace zov::server
