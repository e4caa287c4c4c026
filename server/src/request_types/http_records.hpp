#pragma once
// The JSON bodies and query strings of the server's HTTP routes, how the HTTP layer
// refuses input that does not decode, and the checks the routes then make.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request_types/decode.hpp"
#include "zov/records/http_body.hpp"
#include "zov/http/body.hpp"
#include "zov/http/message.hpp"

namespace zov::server::records {

// POST /api/apps/{app_id}/open
struct OpenAppRequest {
  Json params = Json::object();
  static const Declaration<OpenAppRequest>& declaration();
};

struct DebugTarget {
  std::string app_id;
  std::string shell_id;
  std::string instance_id;
  static const Declaration<DebugTarget>& declaration();
};

// POST /api/runtime-debug/status and /api/runtime-debug/eval
struct DebugRequest {
  DebugTarget target;
  std::uint64_t timeout_seconds = 0;
  std::optional<std::string> code;
  static const Declaration<DebugRequest>& declaration();
};

// POST /api/state
struct StateWriteRequest {
  std::string key;
  Json value;
  bool merge = false;
  static const Declaration<StateWriteRequest>& declaration();
};

// POST /api/bookmarks
struct AddBookmarkRequest {
  std::optional<std::string> name;
  std::optional<std::string> path;
  static const Declaration<AddBookmarkRequest>& declaration();
};

// One bookmark; members other than name and path are kept and written back.
struct Bookmark {
  std::string name;
  std::string path;
  Json extra = Json::object();
  static const Declaration<Bookmark>& declaration();
};

// GET /api/apps/events
struct AppEventsQuery {
  std::optional<std::string> app_id;
  static const Declaration<AppEventsQuery>& declaration();
};

// GET /api/git/summary
struct GitSummaryQuery {
  std::optional<std::string> path;
  static const Declaration<GitSummaryQuery>& declaration();
};

// A route's refusal of a decoded value: its status and message (for the runtime-debug
// routes, the error code).
struct RouteRefusal {
  unsigned status;
  std::string message;
  friend bool operator==(const RouteRefusal&, const RouteRefusal&) = default;
};

// The runtime-debug routes' checks before the gate compares the target.
std::expected<void, RouteRefusal> check_debug_request(const DebugRequest& request, bool eval);
std::expected<void, RouteRefusal> check_state_write(const StateWriteRequest& request);
// The value to store: with `merge` an object is laid over a stored object one level deep.
Json merged_state(const std::optional<Json>& stored, const StateWriteRequest& request);
// Both present and non-empty, else "Name and path are required".
std::expected<Bookmark, std::string> bookmark_to_add(const AddBookmarkRequest& request);
// The PUT /api/bookmarks body as a bookmark list, or the route's error text.
std::expected<std::vector<Bookmark>, std::string> bookmarks_from_body(Json body);
// "ready", "starting", "stopped" or "error" from the readiness body.
std::expected<std::string, RouteRefusal> readiness_status(const Json& body);
std::expected<std::string, RouteRefusal> git_summary_path(const GitSummaryQuery& query);

}  // namespace zov::server::records
