/*
 * Tests the stop flag before the deadline, so a stopping server is the reason given even when time
 * has also run out.
 */
#include "framework_services/git_provider/git_interrupt.hpp"

namespace zov::server::git {

std::optional<std::string> GitInterrupt::reason() const {
  if (stopping_ && stopping_->load(std::memory_order_relaxed)) return "the server is stopping";
  if (deadline_ && Clock::now() >= *deadline_) return "it took longer than " + std::to_string(allowed_.count()) + " s";
  return std::nullopt;
}

}  // namespace zov::server::git
