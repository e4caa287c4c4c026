#pragma once
// Content search: the lines under a root that match a query, with limits and truncation reasons,
// returned whole or delivered as one-file result pages. A query holding a line break is matched
// over whole files (multi-line form); a request with a result-page callback and no `maxFiles` is
// searched by several threads (parallel form); every other request walks on the calling thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework_services/search/line_matching.hpp"
#include "request_types/content_search_records.hpp"
#include "zov/regex/regex.hpp"

namespace zov::server::search {

// Runs to its end on the calling thread (a blocking-pool thread); the parallel form starts its own
// threads and waits for them.
SearchResult<SearchContentResult> search_content(const records::SearchContentRequest& request,
                                                 const SearchControl& control);

// The three forms, as search_content chooses them.
SearchResult<SearchContentResult> search_content_sequential(const records::SearchContentRequest& request,
                                                            const SearchControl& control);
SearchResult<SearchContentResult> search_content_parallel(const records::SearchContentRequest& request,
                                                          const SearchControl& control);
SearchResult<SearchContentResult> search_content_multiline(const records::SearchContentRequest& request,
                                                           const SearchControl& control);

// The pattern of a multi-line query: line breaks match "\n" and "\r\n", ^ and $ at every line.
SearchResult<regex::Regex> build_multiline_pattern(std::string_view query, bool is_regex, bool case_sensitive,
                                                   bool whole_words);

// Truncation reasons.
inline constexpr std::string_view kMaxFiles = "maxFiles";
inline constexpr std::string_view kMatchLimit = "matchLimit";
inline constexpr std::string_view kMaxMatchesPerFile = "maxMatchesPerFile";
inline constexpr std::string_view kMaxFileSizeBytes = "maxFileSizeBytes";
inline constexpr std::string_view kInterrupted = "interrupted";

// The cap of one file's matches and the reason it is named after.
struct LineLimit {
  std::optional<std::uint64_t> cap;
  std::string_view reason;
};
LineLimit line_limit(const records::SearchContentRequest& request, std::uint64_t total_matches);

// The callbacks as the searches call them: false (cancelled) when the flag is set before or after
// the call, or the callback answers stop. A missing callback lets the search go on.
bool report_search_progress(const SearchControl& control, const SearchProgressCounts& counts);
bool emit_search_result_page(const SearchControl& control, SearchContentResult page);
// The first reason noted stays.
void note_truncation_reason(std::optional<std::string>& slot, std::string_view reason);
// The walker of a content search: hidden entries always skipped.
walk::WalkOptions build_content_walker(bool use_ignore_files);
// The path, relative to the root, of an entry the walk was refused (a folder it may not list, an
// entry it may not look at), whose files the search therefore never saw; none for other walk errors
// (an entry that vanished meanwhile held nothing to search) and for one the exclude patterns name.
std::optional<std::string> refused_walk_entry(std::string_view root, const walk::WalkError& error,
                                              const std::optional<walk::GlobSet>& exclude);

// The parts of a result every page and the final result share.
SearchContentResult content_result_base(const std::string& root, const records::SearchContentRequest& request,
                                        const SearchControl& control);
// The one-file page: the running counts include this file.
SearchContentResult content_result_page(const std::string& root, const records::SearchContentRequest& request,
                                        const SearchControl& control, SearchContentFile file,
                                        const SearchProgressCounts& counts);

}  // namespace zov::server::search
