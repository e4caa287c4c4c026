#pragma once
// When blocking git work stops before it is done: the server is stopping, or whoever asked stops
// waiting for the answer at its deadline. The operations that can stop without leaving anything
// half done look between files.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zov::server::git {

// Raised once, when the server stops; read without locking.
using StopFlag = std::shared_ptr<const std::atomic<bool>>;

class GitInterrupt {
 public:
  using Clock = std::chrono::steady_clock;

  // Never stops.
  GitInterrupt() = default;
  // Stops once `stopping` is raised (a null flag never is) and, with a deadline, once `allowed`
  // has passed since `since`.
  explicit GitInterrupt(StopFlag stopping) : stopping_(std::move(stopping)) {}
  GitInterrupt(StopFlag stopping, Clock::time_point since, std::chrono::seconds allowed)
      : stopping_(std::move(stopping)), deadline_(since + allowed), allowed_(allowed) {}

  // Why to stop now ("the server is stopping", "it took longer than 25 s"), or none.
  std::optional<std::string> reason() const;

 private:
  StopFlag stopping_;
  std::optional<Clock::time_point> deadline_;
  std::chrono::seconds allowed_{0};
};

}  // namespace zov::server::git
