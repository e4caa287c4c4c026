/*
 * Decodes the params of file searches, job cancels and benchmark runs, and derives from them the
 * values a handler works with. The three readers go through read_search_record(), which decodes
 * and then checks dto and version; the file search and benchmark readers afterwards fill root and
 * project generation from the envelope. Rules that decoding does not cover sit in the request
 * methods: key() refuses a cancel without a usable id, and checked_mode() and cases_to_run()
 * refuse a bad benchmark mode or an empty one-shot run. A successful read therefore does not mean
 * that these calls will succeed.
 */
#include "request_types/file_search_records.hpp"

#include <algorithm>

#include "zov/core/text.hpp"

namespace zov::server::records {
namespace {

// Serves both methods, so a field added here reaches the get and the start request alike. The
// order of the list matters, as correlationId is placed by position.
Declaration<SearchFilesRequest> files_declaration(std::string_view name, bool start) {
  using R = SearchFilesRequest;
  std::vector<Field<R>> fields = {
      optional<String>("dto", &R::dto),
      optional<U16>("version", &R::version),
      optional<String>("root", &R::root),
      optional<U64>("projectGeneration", &R::project_generation),
      required<String>("query", &R::query),
      optional<Size>("maxResults", &R::max_results),
      defaulted<LenientBool>("includeHidden", &R::include_hidden, false),
      defaulted<LenientBool>("useIgnoreFiles", &R::use_ignore_files, true),
      defaulted<List<String>>("includePatterns", &R::include_patterns, {}),
      defaulted<List<String>>("excludePatterns", &R::exclude_patterns, {}),
  };
  // Puts correlationId at index 4, between projectGeneration and `query`; the offset has to follow
  // any change to the four fields before it.
  if (start) fields.insert(fields.begin() + 4, optional<String>("correlationId", &R::correlation_id));
  return {name, false, std::move(fields)};
}

// R needs `dto` and `version` members for the contract check. `method` is used in the decode error
// text only; the dto is compared with the declaration's name.
template <class R>
std::expected<R, PipeError> read_search_record(std::string_view method, const Declaration<R>& declaration,
                                               std::optional<Json> params) {
  // Absent params are decoded as an empty object, which fails for a file search, where `query` is
  // required, but passes for a cancel or a benchmark run, whose fields are all optional or
  // defaulted.
  auto request = from_value(declaration, params ? std::move(*params) : Json::object());
  if (!request) return std::unexpected(invalid_params("invalid " + std::string(method) + " params: " + request.error().message));
  if (auto checked = check_search_contract(declaration.name, request->dto, request->version); !checked) {
    return std::unexpected(checked.error());
  }
  return std::move(*request);
}

// The built-in cases share one query and the default flags, so they differ in label and patterns
// alone. Limits and thread count stay absent, which leaves the thread count to the run.
SearchBenchmarkCase builtin_case(std::string label, std::vector<std::string> include, std::vector<std::string> exclude) {
  SearchBenchmarkCase run_case;
  run_case.case_id = std::move(label);
  run_case.query = "import";
  run_case.include_patterns = std::move(include);
  run_case.exclude_patterns = std::move(exclude);
  return run_case;
}

}  // namespace

const Declaration<SearchFilesRequest>& SearchFilesRequest::get_declaration() {
  static const auto declaration = files_declaration("SearchFilesRequest", false);
  return declaration;
}

const Declaration<SearchFilesRequest>& SearchFilesRequest::start_declaration() {
  static const auto declaration = files_declaration("SearchFilesStartRequest", true);
  return declaration;
}

std::uint64_t SearchFilesRequest::max_results_or_default() const {
  // An explicit 0 stays 0; absent gives 500 and 20000 gives 10000.
  return std::min<std::uint64_t>(max_results.value_or(500), 10000);
}

const Declaration<SearchJobCancelRequest>& SearchJobCancelRequest::declaration() {
  using R = SearchJobCancelRequest;
  // The three ids are optional here, so a request that names none still decodes and is refused
  // later by key().
  static const Declaration<R> declaration{"SearchJobCancelRequest",
                                          false,
                                          {
                                              optional<String>("dto", &R::dto),
                                              optional<U16>("version", &R::version),
                                              optional<String>("jobId", &R::job_id),
                                              optional<String>("searchId", &R::search_id),
                                              optional<String>("opId", &R::op_id),
                                              optional<String>("root", &R::root),
                                              optional<U64>("projectGeneration", &R::project_generation),
                                              optional<String>("reason", &R::reason),
                                          }};
  return declaration;
}

std::expected<std::string, PipeError> SearchJobCancelRequest::key() const {
  // Presence decides, not content: an empty `jobId` beside `searchId` "s1" is chosen and then
  // refused, with no fall back to "s1". The operands are members of the same type, so the
  // reference binds to the member itself and copies nothing.
  const auto& chosen = job_id ? job_id : search_id ? search_id : op_id;
  // Trimming serves the blank test alone; " a " is returned with its spaces.
  if (!chosen || trim(*chosen).empty()) {
    return std::unexpected(refusal("search.invalidRequest", "search.job.cancel requires jobId, searchId, or opId"));
  }
  return *chosen;
}

const Declaration<SearchBenchmarkCase>& SearchBenchmarkCase::declaration() {
  using R = SearchBenchmarkCase;
  // A case has no dto or version of its own; the contract is checked on the run request that holds
  // it.
  static const Declaration<R> declaration{"SearchBenchmarkCase",
                                          false,
                                          {
                                              optional<String>("caseId", &R::case_id),
                                              required<String>("query", &R::query),
                                              defaulted<LenientBool>("isRegex", &R::is_regex, false),
                                              defaulted<LenientBool>("isCaseSensitive", &R::is_case_sensitive, false),
                                              defaulted<LenientBool>("isWholeWords", &R::is_whole_words, false),
                                              defaulted<List<String>>("includePatterns", &R::include_patterns, {}),
                                              defaulted<List<String>>("excludePatterns", &R::exclude_patterns, {}),
                                              defaulted<LenientBool>("useIgnoreFiles", &R::use_ignore_files, true),
                                              optional<Size>("maxFiles", &R::max_files),
                                              optional<Size>("maxMatchesPerFile", &R::max_matches_per_file),
                                              optional<Size>("maxMatchesTotal", &R::max_matches_total),
                                              optional<U64>("maxFileSizeBytes", &R::max_file_size_bytes),
                                              optional<Size>("contextChars", &R::context_chars),
                                              optional<Size>("searchThreads", &R::search_threads),
                                          }};
  return declaration;
}

std::string SearchBenchmarkCase::label() const {
  // The presence test has to come first, as it guards the dereference. A label of spaces gives
  // "one-shot", while " a " is returned as sent.
  return case_id && !trim(*case_id).empty() ? *case_id : "one-shot";
}

const Declaration<SearchBenchmarkRunRequest>& SearchBenchmarkRunRequest::declaration() {
  using R = SearchBenchmarkRunRequest;
  // `mode` is decoded as free text, so an unsupported one passes the read and is refused when
  // checked_mode() or cases_to_run() is called.
  static const Declaration<R> declaration{"SearchBenchmarkRunRequest",
                                          false,
                                          {
                                              optional<String>("dto", &R::dto),
                                              optional<U16>("version", &R::version),
                                              optional<String>("root", &R::root),
                                              optional<U64>("projectGeneration", &R::project_generation),
                                              optional<String>("mode", &R::mode),
                                              optional<String>("suiteId", &R::suite_id),
                                              optional<Size>("searchThreads", &R::search_threads),
                                              defaulted<List<Nested<SearchBenchmarkCase>>>("cases", &R::cases, {}),
                                              defaulted<List<String>>("lanes", &R::lanes, {}),
                                          }};
  return declaration;
}

std::expected<SearchBenchmarkRunRequest::Mode, PipeError> SearchBenchmarkRunRequest::checked_mode() const {
  // An absent mode means the generic suite. The names are compared exactly, so "oneshot" is
  // refused, and so is an empty string.
  if (!mode || *mode == "genericSuite") return Mode::generic_suite;
  if (*mode == "oneShot") return Mode::one_shot;
  return std::unexpected(refusal("search.invalidRequest", "unsupported search benchmark mode: " + *mode));
}

std::expected<std::vector<SearchBenchmarkCase>, PipeError> SearchBenchmarkRunRequest::cases_to_run() const {
  // The mode is checked before the cases are looked at, so an unsupported mode is refused even
  // when cases are given.
  auto checked = checked_mode();
  if (!checked) return std::unexpected(checked.error());
  // Given cases replace the built-in suite in either mode, and one-shot mode accepts more than
  // one.
  if (!cases.empty()) return cases;
  if (*checked == Mode::one_shot) {
    return std::unexpected(refusal("search.invalidRequest", "oneShot search benchmark requires at least one case"));
  }
  // Four combinations of filters: none, include only, exclude only, and both together.
  return std::vector<SearchBenchmarkCase>{
      builtin_case("raw-import", {}, {}),
      builtin_case("include-py", {"*.py"}, {}),
      builtin_case("exclude-ts", {}, {"*.ts"}),
      builtin_case("include-under-exclude-ts", {"*_*"}, {"*.ts"}),
  };
}

std::string SearchBenchmarkRunRequest::suite_label(std::int64_t now_ms) const {
  if (suite_id && !trim(*suite_id).empty()) return *suite_id;
  // A negative clock value is raised to 0, so -5 gives "search-benchmark-0" and the label never
  // holds a second minus sign before the number.
  return "search-benchmark-" + std::to_string(std::max<std::int64_t>(now_ms, 0));
}

std::uint64_t SearchBenchmarkRunRequest::threads_for(const SearchBenchmarkCase& run_case, std::uint64_t default_count) const {
  // A case's count wins by presence, even when it is 0: with case 0, run 8 and default 4 the
  // result is 4, not 8. With the case absent and run 100, the result is 64.
  return search_thread_count(run_case.search_threads ? run_case.search_threads : search_threads, default_count);
}

std::expected<SearchFilesRequest, PipeError> read_search_files(bool start, std::optional<Json> params,
                                                               const EnvelopeContext& envelope) {
  // The method name and the declaration must be chosen by the same flag, or errors would name one
  // method while the fields and dto of the other apply.
  auto request = read_search_record(start ? "search.files.start" : "search.files.get",
                                    start ? SearchFilesRequest::start_declaration() : SearchFilesRequest::get_declaration(),
                                    std::move(params));
  if (!request) return request;
  // Reached only after a good decode, since the line above returns the failure; `request->` must
  // not be used on an error. Values from the params are kept.
  fill_absent(request->root, envelope.workspace_root);
  fill_absent(request->project_generation, envelope.project_generation);
  // A get request has no correlationId field, so its correlation_id stays absent even when the
  // envelope has one.
  if (start) fill_absent(request->correlation_id, envelope.correlation_id);
  return request;
}

std::expected<SearchJobCancelRequest, PipeError> read_search_job_cancel(std::optional<Json> params) {
  // The ids are not checked here; the caller learns of a missing or blank one from key().
  return read_search_record("search.job.cancel", SearchJobCancelRequest::declaration(), std::move(params));
}

std::expected<SearchBenchmarkRunRequest, PipeError> read_search_benchmark(std::optional<Json> params,
                                                                          const EnvelopeContext& envelope) {
  // Neither the mode nor the case list is judged at this point, so an empty one-shot run is still
  // read without error.
  auto request = read_search_record("search.benchmark.run", SearchBenchmarkRunRequest::declaration(), std::move(params));
  if (!request) return request;
  fill_absent(request->root, envelope.workspace_root);
  fill_absent(request->project_generation, envelope.project_generation);
  return request;
}

}  // namespace zov::server::records
