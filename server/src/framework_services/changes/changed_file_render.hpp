#pragma once
// One changed file of a comparison as the changes view shows it: paths, status, the diff's hunks
// and summary, and a restore token on every hunk that fs.textEdits.prepareHunk can revert.

#include "framework_services/changes/changes_git.hpp"
#include "framework_services/search/search_error.hpp"
#include "request_types/change_view_records.hpp"

namespace zov::server::changes {

using search::SearchError;
using search::SearchResult;

// A change entry beyond this many bytes of compact JSON is sent without its hunks.
inline constexpr std::size_t kPreviewLimitBytes = 262144;

// The entry of `change` compared with `base` (a full commit id, or "HEAD"), through requests made
// from `request_template` (root and project generation). Safe on any thread.
SearchResult<Json> render_changed_file(const ChangedFile& change, const records::GitProviderRequest& request_template,
                                       const std::string& base, const std::string& root);

// One optional restore token per hunk (each a JSON object), or none when tokens cannot be made.
std::optional<std::vector<std::optional<Json>>> render_change_entry(const std::string& root, const std::string& path,
                                                                    const std::string& base,
                                                                    const std::vector<text_edits::DiffHunk>& hunks);

// search.changes.paths: the entries of up to 40 named paths, and those without a change.
SearchResult<Json> handle_changes_paths(const records::ChangesPathsRequest& request);

}  // namespace zov::server::changes
