#include "request_types/app_records.hpp"

#include <array>

namespace zov::server::records {
namespace {

constexpr std::size_t kMaxParamsBytes = 65536;
constexpr std::string_view kCodeApp = "code_zov";

PipeError intent_failure(std::string message) { return refusal("appIntent.failed", std::move(message)); }

struct AllowedIntent {
  std::string_view intent;
  std::vector<std::string_view> callers;
};

bool intent_allowed(std::string_view intent, std::string_view target, std::string_view caller) {
  static const std::array<AllowedIntent, 4> allowed = {{
      {"document.open", {"file_editor", "file_explorer"}},
      {"project.openDirectory", {"file_editor", "file_explorer"}},
      {"sidebar.openApp", {"file_editor", "file_explorer", "code_zov", "terminal"}},
      {"terminal.createSession", {"file_editor", "file_explorer", "code_zov", "terminal"}},
  }};
  if (target != kCodeApp) return false;
  for (const auto& entry : allowed) {
    if (entry.intent == intent) return std::ranges::find(entry.callers, caller) != entry.callers.end();
  }
  return false;
}

// Measured before decoding, so an oversized request gets this answer whatever it holds.
std::expected<void, PipeError> check_size(const Json& params) {
  if (to_compact(params).size() > kMaxParamsBytes) return std::unexpected(intent_failure("appIntent.payloadTooLarge"));
  return {};
}

}  // namespace

const Declaration<OpenRequest>& OpenRequest::declaration() {
  static const Declaration<OpenRequest> declaration{
      "OpenRequest",
      true,
      {
          required<String>("appId", &OpenRequest::app_id),
          defaulted<StringMap>("params", &OpenRequest::params, Json::object()),
      }};
  return declaration;
}

const Declaration<IntentRequest>& IntentRequest::declaration() {
  static const Declaration<IntentRequest> declaration{
      "IntentRequest",
      true,
      {
          required<String>("targetApp", &IntentRequest::target_app),
          required<String>("intent", &IntentRequest::intent),
          required<AnyJson>("context", &IntentRequest::context),
          defaulted<AnyJson>("payload", &IntentRequest::payload, Json()),
      }};
  return declaration;
}

std::expected<OpenRequest, PipeError> read_open_request(Json params) {
  if (auto sized = check_size(params); !sized) return std::unexpected(sized.error());
  auto request = from_value<OpenRequest>(std::move(params));
  if (!request) return std::unexpected(intent_failure(request.error().message));
  return std::move(*request);
}

std::expected<IntentRequest, PipeError> read_intent_request(Json params, std::string_view caller) {
  if (auto sized = check_size(params); !sized) return std::unexpected(sized.error());
  auto request = from_value<IntentRequest>(std::move(params));
  if (!request) return std::unexpected(intent_failure(request.error().message));
  if (!request->context.is_object()) return std::unexpected(intent_failure("appIntent.contextRequired"));
  if (!intent_allowed(request->intent, request->target_app, caller)) {
    return std::unexpected(intent_failure("appIntent.notAllowed"));
  }
  return std::move(*request);
}

}  // namespace zov::server::records
