#pragma once
// search.changes.start: a project's working tree compared with a base commit, sent as pages of
// rendered changed files (40, or 700 in projection mode). The first page is streamed while the git
// service still walks the tree; later pages are asked for with an offset and the snapshot token
// the previous page reported, and refused when the comparison has changed meanwhile.

#include "framework_services/changes/render_pool.hpp"

namespace zov::server::changes {

// Runs on one blocking thread of the job; every payload goes to `sink` as a result event.
// Returns the job's result object.
SearchResult<Json> handle_search_changes(const records::ChangesRequest& request,
                                         const std::shared_ptr<const std::atomic<bool>>& cancelled,
                                         const ChangeEventSink& sink);

// What the per-change callback of the walk shares with the listing.
struct ChangeSinkState {
  std::shared_ptr<const std::atomic<bool>> cancelled;
  std::uint64_t offset = 0;
  std::uint64_t streamed = 0;  // changes handed to rendering so far
  std::uint64_t page_size = 40;
  ChangeEventSink sink;
  std::optional<SearchError> error;
  std::optional<ChangesRenderPool> pool;
  std::uint64_t render_threads = 1;
  RenderFunction render;

  bool is_cancelled() const { return cancelled && cancelled->load(); }
};

// The callback the walk calls for each change: renders the first tracked change of the first page
// at once, hands later ones to the render pool, and passes over continuation pages, changes past
// the page and untracked files. False stops the walk (the reason is in the state's error).
bool stream_change_to_view(ChangeSinkState& state, const ChangedFile& change);

// The snapshot token of a comparison: SipHash-1-3 (key zero) over the base hash and each change's
// path, code, size and modification time, as 16 hexadecimal digits. False when cancelled midway.
std::optional<std::string> changes_snapshot_token(const std::string& root, const std::string& base_hash,
                                                  const std::vector<ChangedFile>& changes,
                                                  const std::shared_ptr<const std::atomic<bool>>& cancelled);

}  // namespace zov::server::changes
