#include "framework_services/search/content_search.hpp"

#include "zov/core/paths.hpp"

namespace zov::server::search {
namespace {

// What a kept file adds to the reply beyond its texts: member names, numbers, punctuation.
constexpr std::uint64_t kMatchOverheadBytes = 240;
constexpr std::uint64_t kFileOverheadBytes = 160;

class SequentialContentSearch : public walk::WalkVisitor {
 public:
  SequentialContentSearch(const records::SearchContentRequest& request, const SearchControl& control,
                          std::string root_path, std::string root_text, const textsearch::LineMatcher& matcher,
                          std::optional<walk::GlobSet> include, std::optional<walk::GlobSet> exclude)
      : request_(request),
        control_(control),
        root_path_(std::move(root_path)),
        root_text_(std::move(root_text)),
        include_(std::move(include)),
        exclude_(std::move(exclude)),
        context_(request.context_chars_or_default()),
        searcher_(matcher) {}

  walk::WalkState visit(const walk::WalkEntry& entry) override {
    if (auto state = before_item()) return *state;
    if (entry.type != walk::FileType::file) return walk::WalkState::go_on;
    const auto relative = normalize_search_relative_path(root_path_, entry.path);
    if (!relative) return walk::WalkState::go_on;
    std::string full = search_entry_path_text(entry.path);
    if (!passes_search_filters(*relative, full, include_, exclude_)) return walk::WalkState::go_on;
    ++scanned_;
    if (request_.max_file_size_bytes && file_exceeds_size_limit(entry.dir_fd, entry.name.data(), *request_.max_file_size_bytes)) {
      note_truncation_reason(reason_, kMaxFileSizeBytes);
      return progress();
    }
    const LineLimit limit = line_limit(request_, total_matches_);
    if (limit.cap && *limit.cap == 0) {
      note_truncation_reason(reason_, limit.reason);
      return walk::WalkState::quit;
    }
    ContentMatchSink sink(limit.cap, context_);
    const FileSearchOutcome outcome = searcher_.search(entry.dir_fd, entry.name.data(), sink);
    switch (outcome.kind) {
      case FileSearchOutcome::Kind::failed: return stop(SearchError::failed(outcome.message));
      case FileSearchOutcome::Kind::cap: note_truncation_reason(reason_, limit.reason); break;
      case FileSearchOutcome::Kind::interrupted: note_truncation_reason(reason_, kInterrupted); break;
      case FileSearchOutcome::Kind::done:
      case FileSearchOutcome::Kind::unreadable: break;
    }
    if (sink.matches.empty()) return progress();
    const std::uint64_t n = sink.matches.size();
    const bool file_truncated = sink.cap_hit && limit.reason == kMaxMatchesPerFile;
    SearchContentFile file;
    file.path = std::move(full);
    file.relative_path = *relative;
    file.file_match_count = n;
    file.matches_returned = n;
    file.file_truncated = file_truncated;
    if (file_truncated) file.next_match_cursor = decimal_text(n);
    file.matches = std::move(sink.matches);
    total_matches_ += n;
    ++matched_;
    if (control_.result_page) {
      auto page = content_result_page(root_text_, request_, control_, std::move(file), counts());
      if (!emit_search_result_page(control_, std::move(page))) return stop(SearchError::cancelled());
    } else {
      kept_bytes_ += kFileOverheadBytes + file.path.size() + file.relative_path.size() + sink.text_bytes +
                     n * kMatchOverheadBytes;
      files_.push_back(std::move(file));
      if (kept_bytes_ > kReplyFrameBytes) {
        exceeds_frame_ = true;
        return walk::WalkState::quit;
      }
    }
    return progress();
  }

  walk::WalkState error(const walk::WalkError&) override {
    if (auto state = before_item()) return *state;
    return walk::WalkState::go_on;
  }

  SearchResult<SearchContentResult> finish() {
    if (failure_) return std::unexpected(std::move(*failure_));
    SearchContentResult result = content_result_base(root_text_, request_, control_);
    result.complete = !reason_;
    result.total_file_count = matched_;
    result.total_match_count = total_matches_;
    result.files_scanned = scanned_;
    if (reason_) result.next_global_cursor = decimal_text(matched_);
    result.truncated_reason = reason_;
    result.file_count = files_.size();
    result.files = std::move(files_);
    result.match_count = total_matches_;
    result.truncated = reason_.has_value();
    result.exceeds_frame = exceeds_frame_;
    return result;
  }

 private:
  // The checks every walk item goes through first; a state when the walk ends here.
  std::optional<walk::WalkState> before_item() {
    if (control_.is_cancelled()) return stop(SearchError::cancelled());
    if (request_.max_files && matched_ >= *request_.max_files) {
      note_truncation_reason(reason_, kMaxFiles);
      return walk::WalkState::quit;
    }
    if (request_.max_matches_total && total_matches_ >= *request_.max_matches_total) {
      note_truncation_reason(reason_, kMatchLimit);
      return walk::WalkState::quit;
    }
    return std::nullopt;
  }

  SearchProgressCounts counts() const { return {scanned_, matched_, total_matches_}; }

  walk::WalkState progress() {
    if (!report_search_progress(control_, counts())) return stop(SearchError::cancelled());
    return walk::WalkState::go_on;
  }

  walk::WalkState stop(SearchError error) {
    failure_ = std::move(error);
    return walk::WalkState::quit;
  }

  const records::SearchContentRequest& request_;
  const SearchControl& control_;
  std::string root_path_;
  std::string root_text_;
  std::optional<walk::GlobSet> include_;
  std::optional<walk::GlobSet> exclude_;
  std::uint64_t context_;
  OneFileSearcher searcher_;
  std::uint64_t scanned_ = 0;
  std::uint64_t matched_ = 0;
  std::uint64_t total_matches_ = 0;
  std::uint64_t kept_bytes_ = 0;
  bool exceeds_frame_ = false;
  std::optional<std::string> reason_;
  std::vector<SearchContentFile> files_;
  std::optional<SearchError> failure_;
};

}  // namespace

SearchResult<SearchContentResult> search_content(const records::SearchContentRequest& request,
                                                 const SearchControl& control) {
  if (query_has_line_break(request.query)) return search_content_multiline(request, control);
  if (control.result_page && !request.max_files) return search_content_parallel(request, control);
  return search_content_sequential(request, control);
}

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
  SequentialContentSearch search(request, control, root->native(), path_to_lossy_string(*root), **matcher,
                                 std::move(*include), std::move(*exclude));
  walk::walk(root->native(), build_content_walker(request.use_ignore_files), search);
  return search.finish();
}

LineLimit line_limit(const records::SearchContentRequest& request, std::uint64_t total_matches) {
  const auto& total = request.max_matches_total;
  const auto& per_file = request.max_matches_per_file;
  if (!total && !per_file) return {};
  if (!total) return {*per_file, kMaxMatchesPerFile};
  const std::uint64_t remaining = *total > total_matches ? *total - total_matches : 0;
  if (!per_file) return {remaining, kMatchLimit};
  // A tie names the per-file limit.
  if (*per_file > remaining) return {remaining, kMatchLimit};
  return {*per_file, kMaxMatchesPerFile};
}

bool report_search_progress(const SearchControl& control, const SearchProgressCounts& counts) {
  if (control.is_cancelled()) return false;
  if (!control.progress) return true;
  if (!control.progress(counts)) return false;
  return !control.is_cancelled();
}

bool emit_search_result_page(const SearchControl& control, SearchContentResult page) {
  if (control.is_cancelled()) return false;
  if (!control.result_page) return true;
  if (!control.result_page(std::move(page))) return false;
  return !control.is_cancelled();
}

void note_truncation_reason(std::optional<std::string>& slot, std::string_view reason) {
  if (!slot) slot = std::string(reason);
}

walk::WalkOptions build_content_walker(bool use_ignore_files) { return search_walk_options(false, use_ignore_files); }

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

SearchContentResult content_result_page(const std::string& root, const records::SearchContentRequest& request,
                                        const SearchControl& control, SearchContentFile file,
                                        const SearchProgressCounts& counts) {
  SearchContentResult page = content_result_base(root, request, control);
  page.complete = false;
  page.total_file_count = counts.files_matched;
  page.total_match_count = counts.matches_found;
  page.files_scanned = counts.files_scanned;
  page.match_count = file.matches.size();
  page.files.push_back(std::move(file));
  page.file_count = 1;
  page.truncated = false;
  return page;
}

}  // namespace zov::server::search
