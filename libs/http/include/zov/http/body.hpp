#pragma once
// Checks on request bodies.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "zov/http/handler.hpp"

namespace zov::http {

// 413 with the plain-text "Failed to buffer the request body: length limit exceeded" when the body or
// its declared Content-Length exceeds max_bytes: the same kind of answer as the other body refusals.
Layer body_limit_layer(std::size_t max_bytes);
// That 413 answer.
Response body_too_large_response();

// The bytes of request bodies being received at once across the connections that share it (every
// listener of a server): a body that would take the total past the limit is refused with
// body_budget_exhausted_response() instead of being read further.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  // Takes `bytes` of the budget; false, taking nothing, when they are not left.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);
  std::size_t in_use() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// What one body holds of a budget (none: no budget to keep); given back when it goes.
class BodyReservation {
 public:
  BodyReservation() = default;
  explicit BodyReservation(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  BodyReservation(BodyReservation&& other) noexcept;
  BodyReservation& operator=(BodyReservation&& other) noexcept;
  ~BodyReservation() { release(); }

  // Holds `bytes` in all, growing the share as needed; false, holding what it held, when the budget
  // has not enough left.
  bool cover(std::size_t bytes);
  void release();

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t held_ = 0;
};

// 503 with Retry-After: the server receives as many request bodies as it will hold at once.
Response body_budget_exhausted_response();

// A 415 reply unless the media type is application/json or ends with +json; nullopt when it is acceptable.
std::optional<Response> require_json_content_type(const Request& request);

}  // namespace zov::http
