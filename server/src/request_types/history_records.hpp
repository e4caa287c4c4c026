#pragma once
// The params of the `git.historyGraph.` methods: the session and page a request names.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "request_types/decode.hpp"
#include "request_types/pipe_error.hpp"

namespace zov::server::records {

struct HistoryRequest {
  std::uint16_t version = 0;
  std::string session_id;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> commit_id;
  std::optional<std::uint64_t> index;
  static const Declaration<HistoryRequest>& declaration();
};

// What a method may go on with: the checked request, with the page size and offset
// its method uses filled in (next: 100 by default; files: 40 and offset 0).
struct HistoryPage {
  HistoryRequest request;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

// Decoding (absent params: an empty object), the event-sink requirement of `open`, the
// contract check and the method's page-field rules, in that order; every refusal is
// `git.historyGraph.error`.
std::expected<HistoryPage, PipeError> read_history_request(std::string_view method, std::optional<Json> params,
                                                           bool has_event_sink);

}  // namespace zov::server::records
