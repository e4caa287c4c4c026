#pragma once
// The params of `search.files.get`, `search.files.start`, `search.job.cancel` and
// `search.benchmark.run`, and what the search handler takes from them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request_types/content_search_records.hpp"
#include "request_types/decode.hpp"
#include "request_types/pipe_error.hpp"

namespace zov::server::records {

// One record for both methods; `correlation_id` is only on the wire of the start request.
struct SearchFilesRequest {
  std::optional<std::string> dto;
  std::optional<std::uint16_t> version;
  std::optional<std::string> root;
  std::optional<std::uint64_t> project_generation;
  std::optional<std::string> correlation_id;
  std::string query;
  std::optional<std::uint64_t> max_results;
  bool include_hidden = false;
  bool use_ignore_files = true;
  std::vector<std::string> include_patterns;
  std::vector<std::string> exclude_patterns;

  static const Declaration<SearchFilesRequest>& get_declaration();    // "SearchFilesRequest"
  static const Declaration<SearchFilesRequest>& start_declaration();  // "SearchFilesStartRequest"

  // 500 when absent, at most 10000.
  std::uint64_t max_results_or_default() const;
};

struct SearchJobCancelRequest {
  std::optional<std::string> dto;
  std::optional<std::uint16_t> version;
  std::optional<std::string> job_id;
  std::optional<std::string> search_id;
  std::optional<std::string> op_id;
  std::optional<std::string> root;
  std::optional<std::uint64_t> project_generation;
  std::optional<std::string> reason;
  static const Declaration<SearchJobCancelRequest>& declaration();

  // `jobId`, else `searchId`, else `opId`, chosen by presence and used untrimmed; none,
  // or a blank choice, is refused.
  std::expected<std::string, PipeError> key() const;
};

struct SearchBenchmarkCase {
  std::optional<std::string> case_id;
  std::string query;
  bool is_regex = false;
  bool is_case_sensitive = false;
  bool is_whole_words = false;
  std::vector<std::string> include_patterns;
  std::vector<std::string> exclude_patterns;
  bool use_ignore_files = true;
  std::optional<std::uint64_t> max_files;
  std::optional<std::uint64_t> max_matches_per_file;
  std::optional<std::uint64_t> max_matches_total;
  std::optional<std::uint64_t> max_file_size_bytes;
  std::optional<std::uint64_t> context_chars;
  std::optional<std::uint64_t> search_threads;
  static const Declaration<SearchBenchmarkCase>& declaration();

  // `caseId` unless blank, else "one-shot".
  std::string label() const;
};

struct SearchBenchmarkRunRequest {
  std::optional<std::string> dto;
  std::optional<std::uint16_t> version;
  std::optional<std::string> root;
  std::optional<std::uint64_t> project_generation;
  std::optional<std::string> mode;
  std::optional<std::string> suite_id;
  std::optional<std::uint64_t> search_threads;
  std::vector<SearchBenchmarkCase> cases;
  std::vector<std::string> lanes;
  static const Declaration<SearchBenchmarkRunRequest>& declaration();

  enum class Mode { generic_suite, one_shot };
  // The mode, and the cases to run: the given ones, or the built-in suite for an empty
  // list in mode "genericSuite".
  std::expected<Mode, PipeError> checked_mode() const;
  std::expected<std::vector<SearchBenchmarkCase>, PipeError> cases_to_run() const;
  // `suiteId` unless blank, else "search-benchmark-<now in milliseconds>".
  std::string suite_label(std::int64_t now_ms) const;
  // The case's own thread count, else the run's; see search_thread_count().
  std::uint64_t threads_for(const SearchBenchmarkCase& run_case, std::uint64_t default_count) const;
};

std::expected<SearchFilesRequest, PipeError> read_search_files(bool start, std::optional<Json> params,
                                                               const EnvelopeContext& envelope);
// Takes nothing from the envelope.
std::expected<SearchJobCancelRequest, PipeError> read_search_job_cancel(std::optional<Json> params);
std::expected<SearchBenchmarkRunRequest, PipeError> read_search_benchmark(std::optional<Json> params,
                                                                          const EnvelopeContext& envelope);

}  // namespace zov::server::records
