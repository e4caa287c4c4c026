// The parallel form of the content search: walker threads each search the files they find and hand
// each file with matches out as a page at once; they share the counters, the budget of
// `maxMatchesTotal`, the first truncation reason and the first failure.

#include <atomic>
#include <mutex>

#include "framework_services/search/content_search.hpp"
#include "zov/core/paths.hpp"

namespace zov::server::search {
namespace {

// Number of scanned files between two progress reports.
constexpr std::uint64_t kProgressEvery = 256;

// The one state object of a search, used by all visitors through a reference. The counters are
// atomic; the reason, the failure and the unreadable list each have their own mutex. No function
// here holds two of these mutexes at once, so there is no lock order to keep.
struct ContentWalkShared {
  const records::SearchContentRequest& request;
  const SearchControl& control;
  std::string root_path;
  std::string root_text;
  std::optional<walk::GlobSet> include;
  std::optional<walk::GlobSet> exclude;
  LineMatcherHandle matcher;
  MatchTextRule text_rule;
  std::atomic<std::uint64_t> files_scanned{0};
  std::atomic<std::uint64_t> files_matched{0};
  std::atomic<std::uint64_t> total_matches{0};
  std::atomic<std::uint64_t> progress_threshold{kProgressEvery};
  std::mutex reason_mutex{};
  std::optional<std::string> reason{};
  std::mutex failure_mutex{};
  std::optional<SearchError> failure{};
  std::mutex unreadable_mutex{};
  UnreadableFiles unreadable{};

  void record_search_message(std::string_view text) {
    std::lock_guard lock(reason_mutex);
    note_truncation_reason(reason, text);
  }
  void record_search_failure(SearchError error) {
    std::lock_guard lock(failure_mutex);
    // Later failures are dropped. When one thread fails and the others then stop, the caller still
    // sees the cause that came first.
    if (!failure) failure = std::move(error);
  }
  void record_unreadable(std::string relative_path) {
    std::lock_guard lock(unreadable_mutex);
    unreadable.add(std::move(relative_path));
  }
  // Lets a thread notice a failure recorded by another one, so that it stops before its next
  // entry.
  bool search_outcome_recorded() {
    std::lock_guard lock(failure_mutex);
    return failure.has_value();
  }
};

// Progress goes out from files without a page, once each time the scanned count passes the next
// multiple of 256, by whichever thread moves the threshold.
walk::WalkState claim_search_budget(ContentWalkShared& shared, std::uint64_t scanned, std::uint64_t matched,
                                    std::uint64_t matches) {
  // With a threshold of 256 and 600 files scanned, `next` moves over 512 to 768. The thread that
  // stores 768 reports; another one with a scanned count of 600 or so then finds itself below the
  // threshold and returns.
  std::uint64_t threshold = shared.progress_threshold.load();
  for (;;) {
    if (scanned < threshold) return walk::WalkState::go_on;
    std::uint64_t next = threshold;
    while (next <= scanned) {
      // Near the top of the range the threshold stays at the maximum, as adding another step would
      // wrap to a small number.
      if (next > UINT64_MAX - kProgressEvery) {
        next = UINT64_MAX;
        break;
      }
      next += kProgressEvery;
    }
    // A failed exchange loads the current value into `threshold`, so the next round decides afresh
    // whether there is still anything to report. The weak form may also fail for no reason, which
    // the loop covers.
    if (shared.progress_threshold.compare_exchange_weak(threshold, next)) break;
  }
  // A refused report counts as a cancellation. It is recorded as a failure so that the other
  // threads stop too.
  if (!report_search_progress(shared.control, {scanned, matched, matches})) {
    shared.record_search_failure(SearchError::cancelled());
    return walk::WalkState::quit;
  }
  return walk::WalkState::go_on;
}

// Each visitor has its own searcher, built from the shared matcher, while counts and outcomes go
// to the shared state.
class ContentVisitor : public walk::WalkVisitor {
 public:
  explicit ContentVisitor(ContentWalkShared& shared) : shared_(shared), searcher_(*shared.matcher) {}

  walk::WalkState visit(const walk::WalkEntry& entry) override {
    if (auto state = before_item()) return *state;
    if (entry.type != walk::FileType::file) return walk::WalkState::go_on;
    // An entry whose path can't be expressed relative to the root is passed over without being
    // counted.
    const auto relative = normalize_search_relative_path(shared_.root_path, entry.path);
    if (!relative) return walk::WalkState::go_on;
    std::string full = search_entry_path_text(entry.path);
    if (!passes_search_filters(*relative, full, shared_.include, shared_.exclude)) return walk::WalkState::go_on;
    const auto& request = shared_.request;
    // fetch_add returns the old value, hence the + 1. Files over the size limit are counted as
    // scanned as well, since their test comes afterwards.
    const std::uint64_t scanned = shared_.files_scanned.fetch_add(1) + 1;
    if (request.max_file_size_bytes &&
        file_exceeds_size_limit(entry.dir_fd, entry.name.data(), *request.max_file_size_bytes)) {
      shared_.record_search_message(kMaxFileSizeBytes);
      return claim_search_budget(shared_, scanned, shared_.files_matched.load(), shared_.total_matches.load());
    }
    // This cap rests on a momentary total. Other threads may use up the budget while this file is
    // being searched, so the share is settled again further down.
    const LineLimit limit = line_limit(request, shared_.total_matches.load());
    if (limit.cap && *limit.cap == 0) {
      shared_.record_search_message(limit.reason);
      return walk::WalkState::quit;
    }
    ContentMatchSink sink(limit.cap, shared_.text_rule);
    const FileSearchOutcome outcome = searcher_.search(entry.dir_fd, entry.name.data(), sink);
    switch (outcome.kind) {
      case FileSearchOutcome::Kind::failed:
        shared_.record_search_failure(SearchError::failed(outcome.message));
        return walk::WalkState::quit;
      // After a cap or an interruption the matches found so far are still used; only `failed` and
      // `unreadable` leave the visit here.
      case FileSearchOutcome::Kind::cap: shared_.record_search_message(limit.reason); break;
      case FileSearchOutcome::Kind::interrupted: shared_.record_search_message(kInterrupted); break;
      case FileSearchOutcome::Kind::unreadable:
        shared_.record_unreadable(*relative);
        return claim_search_budget(shared_, scanned, shared_.files_matched.load(), shared_.total_matches.load());
      case FileSearchOutcome::Kind::done: break;
    }
    const std::uint64_t n = sink.matches.size();
    if (n == 0) return claim_search_budget(shared_, scanned, shared_.files_matched.load(), shared_.total_matches.load());
    // Take a share of the total budget before the page is built.
    std::uint64_t take = n;
    walk::WalkState decision = walk::WalkState::go_on;
    if (request.max_matches_total) {
      const std::uint64_t budget = *request.max_matches_total;
      std::uint64_t current = shared_.total_matches.load();
      for (;;) {
        // Other threads have used up the budget in the meantime. This file's matches are dropped,
        // and it isn't counted as matched.
        if (current >= budget) {
          shared_.record_search_message(kMatchLimit);
          return walk::WalkState::quit;
        }
        // With a budget of 100, a total of 95 and 10 matches, `take` is 5 and the total becomes
        // 100. If another thread changed the total first, the exchange fails, `current` is
        // reloaded and the share is worked out again.
        take = std::min(budget - current, n);
        if (shared_.total_matches.compare_exchange_weak(current, current + take)) break;
      }
      // The thread that fills the budget still sends its page and only then ends the walk, through
      // `decision`.
      if (current + take >= budget) {
        shared_.record_search_message(kMatchLimit);
        decision = walk::WalkState::quit;
      }
    } else {
      shared_.total_matches.fetch_add(n);
    }
    // `take` is never above the number of matches found, so this only shortens the list.
    sink.matches.resize(take);
    const std::uint64_t matched = shared_.files_matched.fetch_add(1) + 1;
    const std::uint64_t matches = shared_.total_matches.load();
    const bool file_truncated = sink.cap_hit && limit.reason == kMaxMatchesPerFile;
    SearchContentFile file;
    file.path = std::move(full);
    file.relative_path = *relative;
    file.file_match_count = take;
    file.matches_returned = take;
    file.file_truncated = file_truncated;
    // The cursor is the number of matches returned, written as decimal text; it is set only when
    // the limit per file cut the list.
    if (file_truncated) file.next_match_cursor = decimal_text(take);
    file.matches = std::move(sink.matches);
    auto page = content_result_page(shared_.root_text, request, shared_.control, std::move(file), {scanned, matched, matches});
    // A receiver that refuses the page cancels the search, in the same way as a refused progress
    // report.
    if (!emit_search_result_page(shared_.control, std::move(page))) {
      shared_.record_search_failure(SearchError::cancelled());
      return walk::WalkState::quit;
    }
    return decision;
  }

  walk::WalkState error(const walk::WalkError& error) override {
    if (auto state = before_item()) return *state;
    // An entry that the walker could not open or read doesn't end the search. It is listed as
    // unreadable when refused_walk_entry yields a path for it.
    if (auto refused = refused_walk_entry(shared_.root_path, error, shared_.exclude)) shared_.record_unreadable(std::move(*refused));
    return walk::WalkState::go_on;
  }

 private:
  // Runs before each entry and each walk error. A recorded failure comes first, then cancellation,
  // then a used-up budget; an empty result means carry on.
  std::optional<walk::WalkState> before_item() {
    if (shared_.search_outcome_recorded()) return walk::WalkState::quit;
    if (shared_.control.is_cancelled()) {
      shared_.record_search_failure(SearchError::cancelled());
      return walk::WalkState::quit;
    }
    const auto& total = shared_.request.max_matches_total;
    if (total && shared_.total_matches.load() >= *total) {
      shared_.record_search_message(kMatchLimit);
      return walk::WalkState::quit;
    }
    return std::nullopt;
  }

  ContentWalkShared& shared_;
  OneFileSearcher searcher_;
};

}  // namespace

SearchResult<SearchContentResult> search_content_parallel(const records::SearchContentRequest& request,
                                                          const SearchControl& control) {
  auto root = resolve_search_root(request.root);
  if (!root) return std::unexpected(std::move(root.error()));
  auto include = build_glob_matcher(request.include_patterns);
  if (!include) return std::unexpected(std::move(include.error()));
  auto exclude = build_glob_matcher(request.exclude_patterns);
  if (!exclude) return std::unexpected(std::move(exclude.error()));
  auto matcher = build_search_matcher(request.query, request.is_regex, request.is_case_sensitive, request.is_whole_words);
  if (!matcher) return std::unexpected(std::move(matcher.error()));
  const std::uint64_t threads = effective_search_threads(request.search_threads);
  ContentWalkShared shared{request, control, root->native(), path_to_lossy_string(*root), std::move(*include),
                           std::move(*exclude), std::move(*matcher), match_text_rule(request)};
  // The factory makes a new visitor on each call. The visitors refer to `shared`, which is a local
  // variable here, so they must not outlive this function.
  walk::walk_parallel(shared.root_path, build_content_walker(request.use_ignore_files), threads,
                      [&shared] { return std::make_unique<ContentVisitor>(shared); });
  // A failure replaces the whole result, even if pages have already gone out. The walk is over, so
  // these fields are read without their mutexes.
  if (shared.failure) return std::unexpected(std::move(*shared.failure));
  SearchContentResult result = content_result_base(shared.root_text, request, control);
  const std::uint64_t matches = shared.total_matches.load();
  // Complete means that nothing was cut short and no file was unreadable. Unreadable files alone
  // make the result incomplete without marking it truncated.
  result.complete = !shared.reason && shared.unreadable.count == 0;
  result.total_file_count = shared.files_matched.load();
  result.total_match_count = matches;
  result.files_scanned = shared.files_scanned.load();
  result.truncated_reason = shared.reason;
  // The files went out as pages, so this closing result holds none of its own; the total fields
  // carry the counts.
  result.file_count = 0;
  result.match_count = matches;
  result.truncated = shared.reason.has_value();
  result.unreadable = std::move(shared.unreadable);
  return result;
}

}  // namespace zov::server::search
