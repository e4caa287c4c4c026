#pragma once
// The params of `app.open` and `app.intent.dispatch`, and the checks on them before the
// registry or the dispatcher acts.

#include <expected>
#include <string>
#include <string_view>

#include "request_types/decode.hpp"
#include "request_types/pipe_error.hpp"

namespace zov::server::records {

struct OpenRequest {
  std::string app_id;
  Json params = Json::object();
  static const Declaration<OpenRequest>& declaration();
};

struct IntentRequest {
  std::string target_app;
  std::string intent;
  Json context;
  Json payload;
  static const Declaration<IntentRequest>& declaration();
};

// `params` is the envelope's, null when it has none. Refusals carry `appIntent.failed`.
std::expected<OpenRequest, PipeError> read_open_request(Json params);
// `caller` is the app whose worker sent the request. Whether the target has a live
// worker is the dispatcher's to check.
std::expected<IntentRequest, PipeError> read_intent_request(Json params, std::string_view caller);

}  // namespace zov::server::records
