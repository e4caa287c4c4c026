/*
 * Picks how a content search runs and holds the sequential search, along with helpers for limits,
 * callbacks and result pages. The sequential search checks its inputs, then walks the tree and
 * searches one file per visit, adding matches to the state kept by its ContentWalk base until
 * finish() turns that state into the result. Limits are worked out anew before each file, since
 * the matches found so far use up the total. In the callback helpers false means stop, whether
 * from a cancel or from the callback itself.
 */
#include "framework_services/search/content_search.hpp"

#include <cerrno>

#include "framework_services/search/content_walk.hpp"

#include "zov/core/paths.hpp"

namespace zov::server::search {
namespace {

class SequentialContentSearch : public ContentWalk {
 public:
  SequentialContentSearch(const records::SearchContentRequest& request, const SearchControl& control,
                          std::string root_path, std::string root_text, const textsearch::LineMatcher& matcher,
                          std::optional<walk::GlobSet> include, std::optional<walk::GlobSet> exclude)
      : ContentWalk(request, control, std::move(root_path), std::move(root_text), std::move(include),
                    std::move(exclude)),
        searcher_(matcher) {}

  walk::WalkState visit(const walk::WalkEntry& entry) override {
    walk::WalkState state;
    auto candidate = admit(entry, state);
    // An entry that isn't admitted is not searched; `state`, which admit may have set, tells the
    // walk how to go on.
    if (!candidate) return state;
    const LineLimit limit = line_limit(request_, total_matches_);
    // With a total of 10 and 10 matches found, the cap is 0: the walk ends before the next file is
    // searched, and the reason is kept. A per-file limit of 0 ends it here too.
    if (limit.cap && *limit.cap == 0) {
      note_truncation_reason(reason_, limit.reason);
      return walk::WalkState::quit;
    }
    ContentMatchSink sink(limit.cap, text_rule_);
    const FileSearchOutcome outcome = searcher_.search(entry.dir_fd, entry.name.data(), sink);
    // Only `failed` turns into an error. A cap or an interruption notes its reason and falls
    // through, so matches already in the sink are still added; an unreadable file is noted and the
    // walk goes on to its progress step.
    switch (outcome.kind) {
      case FileSearchOutcome::Kind::failed: return stop(SearchError::failed(outcome.message));
      case FileSearchOutcome::Kind::cap: note_truncation_reason(reason_, limit.reason); break;
      case FileSearchOutcome::Kind::interrupted: note_truncation_reason(reason_, kInterrupted); break;
      case FileSearchOutcome::Kind::unreadable: note_unreadable(std::move(*candidate)); return progress();
      case FileSearchOutcome::Kind::done: break;
    }
    if (sink.matches.empty()) return progress();
    // The file counts as truncated only when its own limit cut it off. If the remaining total did,
    // the reason is noted for the whole search but the file isn't marked.
    const bool file_truncated = sink.cap_hit && limit.reason == kMaxMatchesPerFile;
    if (auto ended = add_file(std::move(*candidate), std::move(sink.matches), file_truncated, sink.text_bytes))
      return *ended;
    return progress();
  }

 private:
  OneFileSearcher searcher_;
};

}  // namespace

// The order matters: a query with a line break goes to the multiline search even when pages are
// wanted. Otherwise the parallel search needs a page callback and no max_files, and the rest runs
// sequentially.
SearchResult<SearchContentResult> search_content(const records::SearchContentRequest& request,
                                                 const SearchControl& control) {
  if (query_has_line_break(request.query)) return search_content_multiline(request, control);
  if (control.result_page && !request.max_files) return search_content_parallel(request, control);
  return search_content_sequential(request, control);
}

// The root, the matcher and both glob sets are built before the walk, so a bad pattern is returned
// as an error before any file is read.
SearchResult<SearchContentResult> search_content_sequential(const records::SearchContentRequest& request,
                                                            const SearchControl& control) {
  auto root = resolve_search_root(request.root);
  if (!root) return std::unexpected(std::move(root.error()));
  auto matcher = build_search_matcher(request.query, request.is_regex, request.is_case_sensitive, request.is_whole_words);
  if (!matcher) return std::unexpected(std::move(matcher.error()));
  auto include = build_glob_matcher(request.include_patterns);
  if (!include) return std::unexpected(std::move(include.error()));
  auto exclude = build_glob_matcher(request.exclude_patterns);
  if (!exclude) return std::unexpected(std::move(exclude.error()));
  // The matcher is declared before the search object and so outlives it.
  SequentialContentSearch search(request, control, root->native(), path_to_lossy_string(*root), **matcher,
                                 std::move(*include), std::move(*exclude));
  walk::walk(root->native(), build_content_walker(request.use_ignore_files), search);
  return search.finish();
}

// Gives the next file's cap and the reason to note if it is hit. With a total of 10 and 5 per
// file, 7 matches so far leave 3, so the cap is 3 under kMatchLimit; with 5 so far the two tie at
// 5 and the per-file reason is used. No limits give no cap.
LineLimit line_limit(const records::SearchContentRequest& request, std::uint64_t total_matches) {
  const auto& total = request.max_matches_total;
  const auto& per_file = request.max_matches_per_file;
  if (!total && !per_file) return {};
  if (!total) return {*per_file, kMaxMatchesPerFile};
  // The comparison keeps the unsigned subtraction from wrapping if more matches than the total
  // were counted.
  const std::uint64_t remaining = *total > total_matches ? *total - total_matches : 0;
  if (!per_file) return {remaining, kMatchLimit};
  // A tie names the per-file limit.
  if (*per_file > remaining) return {remaining, kMatchLimit};
  return {*per_file, kMaxMatchesPerFile};
}

// The flag is read again after the callback, so a cancel raised while it ran stops the search at
// once. Having no callback counts as success.
bool report_search_progress(const SearchControl& control, const SearchProgressCounts& counts) {
  if (control.is_cancelled()) return false;
  if (!control.progress) return true;
  if (!control.progress(counts)) return false;
  return !control.is_cancelled();
}

// Without a callback the page is dropped and the search goes on. The page is moved into the
// callback, so it can't be used again here.
bool emit_search_result_page(const SearchControl& control, SearchContentResult page) {
  if (control.is_cancelled()) return false;
  if (!control.result_page) return true;
  if (!control.result_page(std::move(page))) return false;
  return !control.is_cancelled();
}

// The first reason stays: a later limit or interruption doesn't replace it.
void note_truncation_reason(std::optional<std::string>& slot, std::string_view reason) {
  if (!slot) slot = std::string(reason);
}

walk::WalkOptions build_content_walker(bool use_ignore_files) { return search_walk_options(false, use_ignore_files); }

// Gives the relative path of an entry the walk was denied access to, or nothing if the error was
// another one, such as ENOENT, or the entry is filtered out. The include set is not applied; only
// exclude can drop the entry.
std::optional<std::string> refused_walk_entry(std::string_view root, const walk::WalkError& error,
                                              const std::optional<walk::GlobSet>& exclude) {
  if (error.error != EACCES && error.error != EPERM) return std::nullopt;
  auto relative = normalize_search_relative_path(root, error.path);
  if (!relative || !passes_search_filters(*relative, search_entry_path_text(error.path), std::nullopt, exclude))
    return std::nullopt;
  return relative;
}

SearchContentResult content_result_base(const std::string& root, const records::SearchContentRequest& request,
                                        const SearchControl& control) {
  SearchContentResult result;
  result.root = root;
  result.project_generation = request.project_generation;
  result.query = request.query;
  result.search_id = control.search_id;
  result.job_id = control.job_id;
  result.match_limit = request.max_matches_total;
  return result;
}

// Totals come from the running counts, while match_count and file_count describe this page's one
// file. With 10 matches counted so far and 4 in this file, the page says total 10 and match_count
// 4.
SearchContentResult content_result_page(const std::string& root, const records::SearchContentRequest& request,
                                        const SearchControl& control, SearchContentFile file,
                                        const SearchProgressCounts& counts) {
  SearchContentResult page = content_result_base(root, request, control);
  page.complete = false;
  page.total_file_count = counts.files_matched;
  page.total_match_count = counts.matches_found;
  page.files_scanned = counts.files_scanned;
  // Read before the file is moved into the page on the next line, which may leave its matches
  // empty.
  page.match_count = file.matches.size();
  page.files.push_back(std::move(file));
  page.file_count = 1;
  page.truncated = false;
  return page;
}

}  // namespace zov::server::search
