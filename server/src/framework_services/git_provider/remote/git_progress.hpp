#pragma once
// Where the events of one remote operation go: a job forwards them as progress notifications
// and says when the job was cancelled; a direct request drops them.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace zov::server::git {

struct GitProgressEvent {
  std::string detail;
  std::string stage;  // "fetch", "remote", "checkout", "negotiate", "push", "update" or "merge"
  std::uint64_t completed = 0;
  std::uint64_t total = 0;  // 0 when unknown
  friend bool operator==(const GitProgressEvent&, const GitProgressEvent&) = default;
};

// One per operation, shared by all its callbacks, which libgit2 calls on the operation's thread.
class GitProgressSink {
 public:
  // Takes one event; false once the job is cancelled (and then sends nothing).
  using Forward = std::function<bool(const GitProgressEvent&)>;

  // Drops every event and always goes on.
  static GitProgressSink silent() { return GitProgressSink(nullptr); }
  // Hands every event to `forward` (a job's emitter), one at a time.
  static GitProgressSink forwarding(Forward forward) { return GitProgressSink(std::move(forward)); }

  GitProgressSink(GitProgressSink&& other) noexcept : forward_(std::move(other.forward_)), failed_(other.failed_) {}

  // Whether the operation should go on. A forwarder that throws stops the operation for good.
  bool report(const GitProgressEvent& event);

 private:
  explicit GitProgressSink(Forward forward) : forward_(std::move(forward)) {}

  std::mutex mutex_;
  Forward forward_;
  bool failed_ = false;
};

}  // namespace zov::server::git
