#pragma once
// What every search starts from: its root, its glob filters, how walked paths are shown, how the
// walker is set up, and how many threads a parallel search may use; and the control a search is
// run under (identity, cancellation, callbacks).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework_services/search/search_error.hpp"
#include "framework_services/search/search_results.hpp"
#include "zov/walk/glob.hpp"
#include "zov/walk/walker.hpp"

namespace zov::server::search {

// A search's link to whoever runs it. Every field may be absent. The callbacks answer true to let
// the search go on; the parallel content search calls them from several threads at once.
struct SearchControl {
  std::optional<std::string> search_id;
  std::optional<std::string> job_id;
  std::shared_ptr<const std::atomic<bool>> cancelled;  // set (never cleared) by the job's owner
  std::function<bool(const SearchProgressCounts&)> progress;
  std::function<bool(SearchContentResult page)> result_page;  // one file with matches per page

  bool is_cancelled() const { return cancelled && cancelled->load(std::memory_order_relaxed); }
};

// The canonical directory a request's root names: blank is missing_root; relative roots resolve
// against HOME ("." when unset); "~" and "~/x" are HOME and HOME/x.
SearchResult<std::filesystem::path> resolve_search_root(const std::optional<std::string>& root);
// The same as text, invalid UTF-8 replaced by U+FFFD.
SearchResult<std::string> resolve_search_root_string(const std::optional<std::string>& root);

// No matcher for an empty list; else one matcher of every pattern (each trimmed, blank ones
// dropped), or invalid_pattern with the glob compiler's text.
SearchResult<std::optional<walk::GlobSet>> build_glob_matcher(const std::vector<std::string>& patterns);

// `path` below `root` as a "/"-separated text ("" for the root itself); none outside the root.
std::optional<std::string> normalize_search_relative_path(std::string_view root, std::string_view path);

// Read afresh on every call: the platform's parallelism and ZOV_TARNIK_SEARCH_THREADS.
SearchThreadConfig resolve_search_thread_config();
// A requested count other than 0, at most 64; else the configuration's default.
std::uint64_t effective_search_threads(std::optional<std::uint64_t> requested);

// The walker of every search: one start path, links never followed, names beginning with "."
// only with `hidden`, and with `ignore_files` the .ignore and .gitignore files, the repository's
// info/exclude, the global git excludes and the ignore files of the root's parents.
walk::WalkOptions search_walk_options(bool hidden, bool ignore_files);

// Where git's global excludes are found (core.excludesFile), asked for each search. Without a
// resolver set, git's default file under XDG_CONFIG_HOME or HOME.
using GlobalExcludesResolver = std::function<std::optional<std::string>()>;
void set_global_excludes_resolver(GlobalExcludesResolver resolver);

}  // namespace zov::server::search
