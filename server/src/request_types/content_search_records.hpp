#pragma once
// The params of `search.content.get` and `search.content.start`, and the contract check
// the search records share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request_types/decode.hpp"
#include "request_types/pipe_error.hpp"

namespace zov::server::records {

struct SearchPresentationWindow {
  std::optional<std::uint64_t> max_visible_files;
  std::optional<std::uint64_t> max_visible_matches_per_file;
  std::optional<std::uint64_t> max_visible_matches_total;
  static const Declaration<SearchPresentationWindow>& declaration();
};

// One record for both methods; `correlation_id` is only on the wire of the start request.
struct SearchContentRequest {
  std::optional<std::string> dto;
  std::optional<std::uint16_t> version;
  std::optional<std::string> root;
  std::optional<std::uint64_t> project_generation;
  std::optional<std::string> correlation_id;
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
  std::optional<SearchPresentationWindow> presentation_window;
  std::optional<std::uint64_t> search_threads;
  // `linePreview`, a keyed member outside the declared fields: each match carries a window of its line
  // instead of the whole line (for a client that shows results).
  bool line_preview = false;

  static const Declaration<SearchContentRequest>& get_declaration();    // "SearchContentRequest"
  static const Declaration<SearchContentRequest>& start_declaration();  // "SearchContentStartRequest"

  // Characters of context around a match: 75 when absent, at most 500.
  std::uint64_t context_chars_or_default() const;
};

// `dto`, when given, must be the record's own name and `version`, when given, 1:
// search.invalidRequest otherwise.
std::expected<void, PipeError> check_search_contract(std::string_view record, const std::optional<std::string>& dto,
                                                     const std::optional<std::uint16_t>& version);

// A thread count asked for: absent or 0 gives the default, more than 64 counts as 64.
std::uint64_t search_thread_count(std::optional<std::uint64_t> requested, std::uint64_t default_count);

// Decodes (absent params: an empty object), checks the contract and fills `root`,
// `projectGeneration` and, for the start method, `correlationId` from the envelope.
std::expected<SearchContentRequest, PipeError> read_search_content(bool start, std::optional<Json> params,
                                                                   const EnvelopeContext& envelope);

}  // namespace zov::server::records
