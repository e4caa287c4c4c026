#include "zov/records/http_body.hpp"

namespace zov::records {

http::Response body_refusal(const Failure& failure) {
  if (failure.syntax) return http::Response::text(400, "Failed to parse the request body as JSON: " + failure.text(true));
  return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + failure.text(true));
}

http::Response query_refusal(const Failure& failure) {
  return http::Response::text(400, "Failed to deserialize query string: " + failure.text(true));
}

}  // namespace zov::records
