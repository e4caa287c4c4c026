#pragma once
// The search benchmark: cases run one after another through the content search, each timed, with
// what it reported counted. The request's cases, or the built-in suite.

#include "framework_services/search/content_search.hpp"
#include "request_types/file_search_records.hpp"

namespace zov::server::search {

// Fails only for the root, the mode, or "oneShot" without cases; a failing case is reported in
// its own result. Runs on the calling thread.
SearchResult<SearchBenchmarkSuiteResult> run_search_benchmark(const records::SearchBenchmarkRunRequest& request);

}  // namespace zov::server::search
