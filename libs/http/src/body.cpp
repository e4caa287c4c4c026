/*
 * Bounds the memory request bodies take, per request and in total, and checks that a body is
 * declared as JSON. The layer answers 413 before the next handler runs. Separately, a reservation
 * draws bytes from a shared atomic budget as its body grows and returns them on release.
 */
#include "zov/http/body.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "field_syntax.hpp"
#include "zov/core/text.hpp"

namespace zov::http {
namespace {

bool declared_length_exceeds(const Request& request, std::size_t max_bytes) {
  auto value = request.headers.get("Content-Length");
  if (!value) return false;
  auto length = parse_content_length(*value);
  // A missing or unparsable length counts as within the limit, leaving the decision to the size of
  // the body held.
  return length && *length > max_bytes;
}

asio::awaitable<Response> limit_body(std::size_t max_bytes, Request request, const Handler& next) {
  if (request.body.size() > max_bytes || declared_length_exceeds(request, max_bytes))
    co_return body_too_large_response();
  co_return co_await next(std::move(request));
}

}  // namespace

Response body_too_large_response() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

bool BodyBudget::take(std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    // The min keeps the subtraction from wrapping below zero. With a limit of 100 and 70 used, 30
    // passes and 31 is refused. A failed exchange reloads `used`, so the check runs again on the
    // fresh value.
    if (bytes > limit_ - std::min(used, limit_)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

void BodyBudget::give_back(std::size_t bytes) { used_.fetch_sub(bytes); }

BodyReservation::BodyReservation(BodyReservation&& other) noexcept
    : budget_(std::move(other.budget_)), held_(std::exchange(other.held_, 0)) {}

BodyReservation& BodyReservation::operator=(BodyReservation&& other) noexcept {
  if (this != &other) {
    // Must precede taking the other budget: the bytes held are owed to the old one.
    release();
    budget_ = std::move(other.budget_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

// `bytes` is the new total, not an increment: holding 10, cover(25) takes 15 more. On refusal the
// earlier hold stays.
bool BodyReservation::cover(std::size_t bytes) {
  if (!budget_ || bytes <= held_) return true;
  if (!budget_->take(bytes - held_)) return false;
  held_ = bytes;
  return true;
}

void BodyReservation::release() {
  if (budget_ && held_ > 0) budget_->give_back(held_);
  // Zeroing makes a second release give nothing back.
  held_ = 0;
}

Response body_budget_exhausted_response() {
  Response response = Response::text(503, "Failed to buffer the request body: too many request bodies at once");
  response.headers.set("Retry-After", "5");
  return response;
}

Layer body_limit_layer(std::size_t max_bytes) {
  return [max_bytes](Request request, const Handler& next) { return limit_body(max_bytes, std::move(request), next); };
}

std::optional<Response> require_json_content_type(const Request& request) {
  if (auto value = request.headers.get("Content-Type")) {
    // Parameters are cut off: "Application/JSON; charset=utf-8" becomes "application/json".
    std::string media = ascii_lower(trim(value->substr(0, value->find(';'))));
    if (media == "application/json" || (media.ends_with("+json") && media.find('/') != std::string::npos))
      return std::nullopt;
  }
  return Response::text(415, "Expected request with `Content-Type: application/json`");
}

}  // namespace zov::http
