/*
 * Decides which walk entries are searched, counts what they yield and turns the walk into one
 * result or a run of pages. A derived visitor passes an entry to admit, searches the returned
 * Candidate and hands its matches to add_file. Limits and cancellation are tested ahead of an
 * item, and the counters they read are raised in add_file. An early end is recorded as a failure,
 * a truncation reason or an oversized reply, and finish turns that record into the answer after
 * the walk.
 */
#include "framework_services/search/content_walk.hpp"

namespace zov::server::search {
namespace {

// What a kept file adds to the reply beyond its texts: member names, numbers, punctuation.
constexpr std::uint64_t kMatchOverheadBytes = 240;
constexpr std::uint64_t kFileOverheadBytes = 160;

}  // namespace

ContentWalk::ContentWalk(const records::SearchContentRequest& request, const SearchControl& control,
                         std::string root_path, std::string root_text, std::optional<walk::GlobSet> include,
                         std::optional<walk::GlobSet> exclude)
    : request_(request),
      control_(control),
      text_rule_(match_text_rule(request)),
      root_path_(std::move(root_path)),
      root_text_(std::move(root_text)),
      include_(std::move(include)),
      exclude_(std::move(exclude)) {}

// The state is reset first, so a null result with go_on means the entry is merely skipped. The
// limits are tested before the entry's type, so a directory can also end the walk.
std::optional<ContentWalk::Candidate> ContentWalk::admit(const walk::WalkEntry& entry, walk::WalkState& state) {
  state = walk::WalkState::go_on;
  if (auto ended = before_item()) {
    state = *ended;
    return std::nullopt;
  }
  if (entry.type != walk::FileType::file) return std::nullopt;
  auto relative = normalize_search_relative_path(root_path_, entry.path);
  if (!relative) return std::nullopt;
  std::string full = search_entry_path_text(entry.path);
  if (!passes_search_filters(*relative, full, include_, exclude_)) return std::nullopt;
  // Raised before the size check, so an oversized file still counts as scanned.
  ++scanned_;
  if (request_.max_file_size_bytes &&
      file_exceeds_size_limit(entry.dir_fd, entry.name.data(), *request_.max_file_size_bytes)) {
    note_truncation_reason(reason_, kMaxFileSizeBytes);
    state = progress();
    return std::nullopt;
  }
  return Candidate{std::move(full), std::move(*relative)};
}

// The matched-file count rises whatever the vector holds, so callers pass only files that should
// count as matched.
std::optional<walk::WalkState> ContentWalk::add_file(Candidate candidate, std::vector<SearchContentMatch> matches,
                                                     bool file_truncated, std::uint64_t text_bytes) {
  const std::uint64_t n = matches.size();
  SearchContentFile file;
  file.path = std::move(candidate.path);
  file.relative_path = std::move(candidate.relative_path);
  file.file_match_count = n;
  file.matches_returned = n;
  file.file_truncated = file_truncated;
  if (file_truncated) file.next_match_cursor = decimal_text(n);
  file.matches = std::move(matches);
  total_matches_ += n;
  ++matched_;
  if (control_.result_page) {
    // The totals are already raised here, because counts() must include this file.
    auto page = content_result_page(root_text_, request_, control_, std::move(file), counts());
    if (!emit_search_result_page(control_, std::move(page))) return stop(SearchError::cancelled());
    return std::nullopt;
  }
  // Estimates the written size: two matches, 100 text bytes and paths of 20 and 10 bytes give 160
  // + 20 + 10 + 100 + 480 = 770.
  kept_bytes_ += kFileOverheadBytes + file.path.size() + file.relative_path.size() + text_bytes + n * kMatchOverheadBytes;
  files_.push_back(std::move(file));
  if (kept_bytes_ > kReplyFrameBytes) {
    exceeds_frame_ = true;
    return walk::WalkState::quit;
  }
  return std::nullopt;
}

std::optional<walk::WalkState> ContentWalk::before_item() {
  if (control_.is_cancelled()) return stop(SearchError::cancelled());
  // With a limit of 3 the reason is noted at the item after the third matched file; if no item
  // follows, the result is not truncated.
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

walk::WalkState ContentWalk::progress() {
  if (!report_search_progress(control_, counts())) return stop(SearchError::cancelled());
  return walk::WalkState::go_on;
}

walk::WalkState ContentWalk::stop(SearchError error) {
  failure_ = std::move(error);
  return walk::WalkState::quit;
}

walk::WalkState ContentWalk::error(const walk::WalkError& error) {
  if (auto state = before_item()) return *state;
  if (auto refused = refused_walk_entry(root_path_, error, exclude_)) unreadable_.add(std::move(*refused));
  return walk::WalkState::go_on;
}

SearchResult<SearchContentResult> ContentWalk::finish() {
  // A failure outranks everything gathered. The members are moved out, so this runs once.
  if (failure_) return std::unexpected(std::move(*failure_));
  SearchContentResult result = content_result_base(root_text_, request_, control_);
  result.complete = !reason_ && unreadable_.count == 0;
  result.total_file_count = matched_;
  result.total_match_count = total_matches_;
  result.files_scanned = scanned_;
  // This cursor counts matched files, not matches.
  if (reason_) result.next_global_cursor = decimal_text(matched_);
  result.truncated_reason = reason_;
  // Zero when pages were sent, since those files are not kept; total_file_count still counts them.
  result.file_count = files_.size();
  result.files = std::move(files_);
  result.match_count = total_matches_;
  result.truncated = reason_.has_value();
  result.exceeds_frame = exceeds_frame_;
  result.unreadable = std::move(unreadable_);
  return result;
}

}  // namespace zov::server::search
