#include "request_types/http_records.hpp"

#include "zov/core/text.hpp"

namespace zov::server::records {

const Declaration<OpenAppRequest>& OpenAppRequest::declaration() {
  static const Declaration<OpenAppRequest> declaration{
      "OpenAppRequest", false, {defaulted<StringMap>("params", &OpenAppRequest::params, Json::object())}};
  return declaration;
}

const Declaration<DebugTarget>& DebugTarget::declaration() {
  static const Declaration<DebugTarget> declaration{"DebugTarget",
                                                    false,
                                                    {
                                                        required<String>("appId", &DebugTarget::app_id),
                                                        required<String>("shellId", &DebugTarget::shell_id),
                                                        required<String>("instanceId", &DebugTarget::instance_id),
                                                    }};
  return declaration;
}

const Declaration<DebugRequest>& DebugRequest::declaration() {
  static const Declaration<DebugRequest> declaration{"DebugRequest",
                                                     true,
                                                     {
                                                         required<Nested<DebugTarget>>("target", &DebugRequest::target),
                                                         required<U64>("timeoutSeconds", &DebugRequest::timeout_seconds),
                                                         optional<String>("code", &DebugRequest::code),
                                                     }};
  return declaration;
}

const Declaration<StateWriteRequest>& StateWriteRequest::declaration() {
  static const Declaration<StateWriteRequest> declaration{
      "StateWriteRequest",
      false,
      {
          required<String>("key", &StateWriteRequest::key),
          defaulted<AnyJson>("value", &StateWriteRequest::value, Json()),
          defaulted<Bool>("merge", &StateWriteRequest::merge, false),
      }};
  return declaration;
}

const Declaration<AddBookmarkRequest>& AddBookmarkRequest::declaration() {
  static const Declaration<AddBookmarkRequest> declaration{"AddBookmarkRequest",
                                                           false,
                                                           {
                                                               optional<String>("name", &AddBookmarkRequest::name),
                                                               optional<String>("path", &AddBookmarkRequest::path),
                                                           }};
  return declaration;
}

const Declaration<Bookmark>& Bookmark::declaration() {
  static const Declaration<Bookmark> declaration{"Bookmark",
                                                 false,
                                                 {
                                                     required<String>("name", &Bookmark::name),
                                                     required<String>("path", &Bookmark::path),
                                                 },
                                                 &Bookmark::extra};
  return declaration;
}

const Declaration<AppEventsQuery>& AppEventsQuery::declaration() {
  static const Declaration<AppEventsQuery> declaration{
      "AppEventsQuery", false, {optional<String>("app_id", &AppEventsQuery::app_id)}};
  return declaration;
}

const Declaration<GitSummaryQuery>& GitSummaryQuery::declaration() {
  static const Declaration<GitSummaryQuery> declaration{
      "GitSummaryQuery", false, {optional<String>("path", &GitSummaryQuery::path)}};
  return declaration;
}

std::expected<void, RouteRefusal> check_debug_request(const DebugRequest& request, bool eval) {
  if (request.timeout_seconds < 1 || request.timeout_seconds > 30) {
    return std::unexpected(RouteRefusal{400, "runtimeDebug.invalidTimeout"});
  }
  if (!eval) return {};
  if (!request.code) return std::unexpected(RouteRefusal{400, "runtimeDebug.invalidCode"});
  if (trim(*request.code).empty() || request.code->size() > 32768) {
    return std::unexpected(RouteRefusal{409, "runtimeDebug.invalidCode"});
  }
  return {};
}

std::expected<void, RouteRefusal> check_state_write(const StateWriteRequest& request) {
  if (trim(request.key).empty()) return std::unexpected(RouteRefusal{400, "\"key\" must be a non-empty string"});
  return {};
}

Json merged_state(const std::optional<Json>& stored, const StateWriteRequest& request) {
  if (!request.merge || !stored || !stored->is_object() || !request.value.is_object()) return request.value;
  Json merged = *stored;
  for (const auto& [key, value] : request.value.items()) merged[key] = value;
  return merged;
}

std::expected<Bookmark, std::string> bookmark_to_add(const AddBookmarkRequest& request) {
  if (!request.name || request.name->empty() || !request.path || request.path->empty()) {
    return std::unexpected("Name and path are required");
  }
  return Bookmark{*request.name, *request.path, Json::object()};
}

std::expected<std::vector<Bookmark>, std::string> bookmarks_from_body(Json body) {
  if (!body.is_array()) return std::unexpected("A JSON array of bookmarks is required");
  auto list = kind_from_value<List<Nested<Bookmark>>>(std::move(body));
  if (!list) return std::unexpected("Failed to update bookmarks: " + list.error().message);
  return std::move(*list);
}

std::expected<std::string, RouteRefusal> readiness_status(const Json& body) {
  const auto member = body.find("status");
  if (member == body.end() || !member->is_string() || trim(member->get_ref<const std::string&>()).empty()) {
    return std::unexpected(RouteRefusal{400, "status is required"});
  }
  std::string status = ascii_lower(trim(member->get_ref<const std::string&>()));
  if (status != "ready" && status != "starting" && status != "stopped" && status != "error") {
    return std::unexpected(RouteRefusal{400, "invalid readiness status"});
  }
  return status;
}

std::expected<std::string, RouteRefusal> git_summary_path(const GitSummaryQuery& query) {
  if (!query.path) return std::unexpected(RouteRefusal{400, "Path required"});
  return *query.path;
}

}  // namespace zov::server::records
