#pragma once
// The git side of the changes view: the sink that streams each change of the worktree walk to
// the view while the walk runs, and the body of the view's render threads. The render step, the
// render pool and the job's event queue belong to the changes view, reached through ChangeView.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "framework_services/git_provider/git_replies.hpp"
#include "zov/async/bounded_queue.hpp"
#include "zov/core/json.hpp"

namespace zov::server::git {

// Why a change was not rendered or streamed.
struct ChangeStreamError {
  bool cancelled = false;
  std::string message;  // empty when cancelled
  static ChangeStreamError cancellation() { return {true, {}}; }
  static ChangeStreamError failure(std::string message) { return {false, std::move(message)}; }
  friend bool operator==(const ChangeStreamError&, const ChangeStreamError&) = default;
};

// A rendered change, as the changes view sends it inside {"change": ...}.
using ChangeRenderResult = std::expected<Json, ChangeStreamError>;

struct ChangeRenderJob {
  std::uint64_t sequence = 0;
  GitWorktreeChange change;
};

struct ChangeRenderOutcome {
  std::uint64_t sequence = 0;
  ChangeRenderResult result;
};

// What the changes view lends the sink for one comparison.
class ChangeView {
 public:
  virtual ~ChangeView() = default;
  // The render step, on the calling thread.
  virtual ChangeRenderResult render_changed_file(const GitWorktreeChange& change) = 0;
  // One result event {"change": rendered}; false when the job's queue did not take it.
  virtual bool send_change_event(Json rendered) = 0;
  // Starts the render pool of `threads` threads.
  virtual std::expected<void, ChangeStreamError> start_render_pool(std::size_t threads) = 0;
  // Queues one change for the pool, waiting while its queue is full.
  virtual std::expected<void, ChangeStreamError> submit_change_render(const GitWorktreeChange& change) = 0;
  // Sends every finished render, in submission order, as change events.
  virtual std::expected<void, ChangeStreamError> collect_rendered_changes() = 0;
};

// The state the sink keeps for one comparison, owned by the changes view.
struct ChangeSinkState {
  const std::atomic<bool>& cancel;
  ChangeView& view;
  std::uint64_t start_offset = 0;     // a comparison that continues a listing streams nothing
  std::uint64_t streaming_limit = 40;  // the view's page size: 40, or 700
  std::size_t render_threads = 1;
  std::uint64_t streamed = 0;
  bool pool_started = false;
  std::optional<ChangeStreamError> error;  // the first failure, read by the view after the walk
};

// The sink given to collect_worktree_changes: renders the first streamed change at once, hands
// later ones to the render pool; untracked files are never streamed. False stops the walk.
bool stream_change_to_view(ChangeSinkState& state, const GitWorktreeChange& change);

// The body of one render thread ("changes render"): renders jobs until the job queue is closed
// and drained or the result queue is gone. A throwing render becomes that change's error.
void changes_render_worker(async::BoundedQueue<ChangeRenderJob>& jobs, const std::atomic<bool>& cancel,
                           const std::atomic<bool>& stop,
                           const std::function<ChangeRenderResult(const ChangeRenderJob&)>& render,
                           async::BoundedQueue<ChangeRenderOutcome>& results);

}  // namespace zov::server::git
