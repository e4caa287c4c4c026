/*
 * Turns each benchmark case into an ordinary content search request, runs it and measures it from
 * outside through the search callbacks. A fresh state object per case collects the latest
 * progress, the time of the first page and the number of pages. Once the search returns, its own
 * totals are used where it gives them, and the last progress fills the gaps. The cases run in
 * sequence, so they don't compete with each other for threads, and the suite's status is drawn
 * from theirs.
 */
#include "framework_services/search/search_benchmark.hpp"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <mutex>

namespace zov::server::search {
namespace {

// System time in milliseconds since the epoch, used for labels and time stamps; a clock set before
// the epoch gives 0. Durations use the steady clock instead, which doesn't jump when the system
// time is changed.
std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// What the callbacks of one case record; the content search may call them from its threads.
struct CaseState {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::mutex mutex;
  SearchProgressCounts last_progress;
  std::optional<std::uint64_t> first_result_ms;
  // Atomic because pages may arrive from several threads at once; it also decides which of them
  // was the first.
  std::atomic<std::uint64_t> batches{0};

  // Each report replaces the one before it. Returning true lets the search go on, so the benchmark
  // never cancels a case itself.
  bool record_benchmark_progress(const SearchProgressCounts& counts) {
    std::lock_guard lock(mutex);
    last_progress = counts;
    return true;
  }
  bool record_benchmark_batch(const SearchContentResult&) {
    // Exactly one caller gets 0 back from fetch_add, so the time of the first page is set once,
    // even if two pages arrive together. Without any page, first_result_ms stays empty.
    if (batches.fetch_add(1) == 0) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      std::lock_guard lock(mutex);
      first_result_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
    return true;
  }
};

SearchBenchmarkCaseResult run_case(const records::SearchBenchmarkRunRequest& request,
                                   const records::SearchBenchmarkCase& run_case, const std::string& root) {
  // The configured default is looked up for each case, and threads_for combines it with what the
  // request and the case say.
  const std::uint64_t threads = request.threads_for(run_case, resolve_search_thread_config().default_search_threads);
  records::SearchContentRequest content;
  content.root = root;
  content.project_generation = request.project_generation;
  content.query = run_case.query;
  content.is_regex = run_case.is_regex;
  content.is_case_sensitive = run_case.is_case_sensitive;
  content.is_whole_words = run_case.is_whole_words;
  content.include_patterns = run_case.include_patterns;
  content.exclude_patterns = run_case.exclude_patterns;
  content.use_ignore_files = run_case.use_ignore_files;
  content.max_files = run_case.max_files;
  content.max_matches_per_file = run_case.max_matches_per_file;
  content.max_matches_total = run_case.max_matches_total;
  content.max_file_size_bytes = run_case.max_file_size_bytes;
  content.context_chars = run_case.context_chars;
  content.search_threads = threads;

  CaseState state;
  SearchControl control;
  // Both callbacks hold a reference to `state`, which is declared before `control` and so outlives
  // it.
  control.progress = [&state](const SearchProgressCounts& counts) { return state.record_benchmark_progress(counts); };
  control.result_page = [&state](SearchContentResult page) { return state.record_benchmark_batch(page); };
  // The clock is restarted right before the search, so that the setup above isn't part of the
  // measured time.
  state.start = std::chrono::steady_clock::now();
  const auto outcome = search_content(content, control);
  const auto elapsed = std::chrono::steady_clock::now() - state.start;

  SearchBenchmarkCaseResult result;
  result.case_id = run_case.label();
  result.lane = "tarnikOnly";
  result.query = run_case.query;
  result.include_patterns = run_case.include_patterns;
  result.exclude_patterns = run_case.exclude_patterns;
  auto& metrics = result.tarnik;
  metrics.search_threads = threads;
  metrics.duration_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  SearchProgressCounts last;
  {
    std::lock_guard lock(state.mutex);
    last = state.last_progress;
    metrics.first_result_ms = state.first_result_ms;
  }
  metrics.result_batches = state.batches.load();
  if (outcome) {
    const SearchContentResult& r = *outcome;
    // The result's own total comes first. If it is absent, the last progress stands in; for
    // matched files and matches the larger of the result's count and the last progress is taken,
    // so 3 files in the result and 7 in the progress give 7.
    metrics.files_scanned = r.files_scanned.value_or(last.files_scanned);
    metrics.files_matched = r.total_file_count.value_or(std::max(r.file_count, last.files_matched));
    metrics.matches_found = r.total_match_count.value_or(std::max(r.match_count, last.matches_found));
    metrics.truncated_reason = r.truncated_reason;
    result.status = "ok";
  } else {
    const SearchError& error = outcome.error();
    // A failed search returns no result, so the last progress is all that is known of how far it
    // got.
    metrics.files_scanned = last.files_scanned;
    metrics.files_matched = last.files_matched;
    metrics.matches_found = last.matches_found;
    metrics.cancelled = error.kind == SearchError::Kind::cancelled;
    if (metrics.cancelled) metrics.cancellation_reason = "tarnikCancelled";
    result.status = "error";
    // A missing root and a cancellation get fixed texts; other errors pass on their own message.
    result.error = error.kind == SearchError::Kind::missing_root ? "missing root"
                   : metrics.cancelled                            ? "search cancelled"
                                                                  : error.message;
  }
  return result;
}

}  // namespace

SearchResult<SearchBenchmarkSuiteResult> run_search_benchmark(const records::SearchBenchmarkRunRequest& request) {
  auto root = resolve_search_root_string(request.root);
  if (!root) return std::unexpected(std::move(root.error()));
  auto mode = request.checked_mode();
  if (!mode) return std::unexpected(SearchError::invalid_request(mode.error().message));
  // The current time is handed to suite_label for the suite's identifier. started_at_ms is read
  // separately further down and may differ from it.
  const std::string suite_id = request.suite_label(static_cast<std::int64_t>(wall_clock_ms()));
  auto cases = request.cases_to_run();
  if (!cases) return std::unexpected(SearchError::invalid_request(cases.error().message));
  SearchBenchmarkSuiteResult suite;
  suite.suite_id = suite_id;
  suite.mode = *mode == records::SearchBenchmarkRunRequest::Mode::one_shot ? "oneShot" : "genericSuite";
  suite.started_at_ms = wall_clock_ms();
  for (const auto& run : *cases) suite.cases.push_back(run_case(request, run, *root));
  // One failed case marks the whole suite as "error", although the other cases keep their results.
  // With no cases the status is "ok".
  suite.status = std::ranges::any_of(suite.cases, [](const auto& c) { return c.status == "error"; }) ? "error" : "ok";
  suite.finished_at_ms = wall_clock_ms();
  return suite;
}

}  // namespace zov::server::search
