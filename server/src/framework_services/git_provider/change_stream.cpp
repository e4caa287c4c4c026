/*
 * Passes worktree changes to the view during the walk and runs the loop of its render threads. The
 * first streamed change is rendered on the walking thread, the next ones go through a pool started
 * on demand, and both count towards the streaming limit. Workers copy each job's sequence into its
 * outcome, so results can be matched to their jobs whatever order they finish in.
 */
#include "framework_services/git_provider/change_stream.hpp"

#include "zov/core/text.hpp"

namespace zov::server::git {

bool stream_change_to_view(ChangeSinkState& state, const GitWorktreeChange& change) {
  if (state.cancel.load()) return false;
  if (state.start_offset != 0 || state.streamed >= state.streaming_limit) return true;
  if (trim(change.code) == "??") return true;
  if (state.streamed == 0) {
    auto rendered = state.view.render_changed_file(change);
    if (!rendered) {
      state.error = std::move(rendered.error());
      return false;
    }
    if (state.cancel.load() || !state.view.send_change_event(std::move(*rendered))) {
      state.error = ChangeStreamError::cancellation();
      return false;
    }
    state.streamed = 1;
    return true;
  }
  if (!state.pool_started) {
    if (auto started = state.view.start_render_pool(state.render_threads); !started) {
      state.error = std::move(started.error());
      return false;
    }
    state.pool_started = true;
  }
  auto submitted = state.view.submit_change_render(change);
  // Collecting after each submit sends finished renders while the walk goes on. A failed submit
  // skips it and hands on its own error.
  auto collected = submitted ? state.view.collect_rendered_changes() : std::move(submitted);
  if (!collected) {
    state.error = std::move(collected.error());
    return false;
  }
  ++state.streamed;
  return true;
}

void changes_render_worker(async::BoundedQueue<ChangeRenderJob>& jobs, const std::atomic<bool>& cancel,
                           const std::atomic<bool>& stop,
                           const std::function<ChangeRenderResult(const ChangeRenderJob&)>& render,
                           async::BoundedQueue<ChangeRenderOutcome>& results) {
  while (auto job = jobs.pop_blocking()) {
    // Preset to cancelled, so jobs left after a cancel or stop still drain with an outcome each.
    ChangeRenderOutcome outcome{job->sequence, std::unexpected(ChangeStreamError::cancellation())};
    if (!cancel.load() && !stop.load()) {
      try {
        outcome.result = render(*job);
      } catch (...) {
        outcome.result = std::unexpected(ChangeStreamError::failure("changes render worker panicked"));
      }
    }
    if (!results.push_blocking(std::move(outcome))) return;
  }
}

}  // namespace zov::server::git
