/*
 * Passes events on under a lock and swallows a forwarder's exception, which must not unwind
 * through libgit2's C frames.
 */
#include "framework_services/git_provider/remote/git_progress.hpp"

namespace zov::server::git {

bool GitProgressSink::report(const GitProgressEvent& event) {
  std::lock_guard lock(mutex_);
  if (!forward_) return true;
  if (failed_) return false;
  try {
    return forward_(event);
  } catch (...) {
    failed_ = true;
    return false;
  }
}

}  // namespace zov::server::git
