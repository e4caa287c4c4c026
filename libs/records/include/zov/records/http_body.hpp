#pragma once
// Request bodies and query strings decoded into records, and the HTTP layer's plain-text
// refusals of input that does not decode.

#include <expected>
#include <optional>

#include "zov/http/body.hpp"
#include "zov/http/message.hpp"
#include "zov/records/decode.hpp"

namespace zov::records {

// The HTTP layer's plain-text refusals: 400 for text that is not JSON, 422 for JSON that
// does not fit the record, 400 for a query that does not fit.
http::Response body_refusal(const Failure& failure);
http::Response query_refusal(const Failure& failure);

// A body that must be JSON (415 without a JSON content type).
template <class K>
std::expected<typename K::type, http::Response> json_body_as(const http::Request& request) {
  if (auto refused = http::require_json_content_type(request)) return std::unexpected(std::move(*refused));
  auto value = kind_from_text<K>(request.body);
  if (!value) return std::unexpected(body_refusal(value.error()));
  return std::move(*value);
}
template <class R>
std::expected<R, http::Response> json_body(const http::Request& request) {
  return json_body_as<Nested<R>>(request);
}
// A body that may be left out: without a Content-Type header it is not read (none).
template <class K>
std::expected<std::optional<typename K::type>, http::Response> optional_json_body_as(const http::Request& request) {
  if (!request.headers.get("Content-Type")) return std::nullopt;
  return json_body_as<K>(request);
}
// The body of the settings and readiness routes: any JSON object.
using JsonObjectBody = StringMap;

template <class R>
std::expected<R, http::Response> query(const http::Request& request) {
  auto record = from_query<R>(request.query);
  if (!record) return std::unexpected(query_refusal(record.error()));
  return std::move(*record);
}

}  // namespace zov::records
