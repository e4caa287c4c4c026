#include "request_types/history_records.hpp"

#include <algorithm>

namespace zov::server::records {
namespace {

PipeError history_refusal(std::string message) { return refusal("git.historyGraph.error", std::move(message)); }

bool valid_session_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

}  // namespace

const Declaration<HistoryRequest>& HistoryRequest::declaration() {
  using R = HistoryRequest;
  static const Declaration<R> declaration{"Request",
                                          true,
                                          {
                                              required<U16>("version", &R::version),
                                              required<String>("sessionId", &R::session_id),
                                              optional<Size>("limit", &R::limit),
                                              optional<Size>("offset", &R::offset),
                                              optional<String>("commitId", &R::commit_id),
                                              optional<Size>("index", &R::index),
                                          }};
  return declaration;
}

std::expected<HistoryPage, PipeError> read_history_request(std::string_view method, std::optional<Json> params,
                                                           bool has_event_sink) {
  auto decoded = from_value<HistoryRequest>(params ? std::move(*params) : Json::object());
  if (!decoded) return std::unexpected(history_refusal("Invalid history params: " + decoded.error().message));
  if (method == "git.historyGraph.open" && !has_event_sink) {
    return std::unexpected(history_refusal("History requires a pipe event sink"));
  }
  const auto& request = *decoded;
  if (request.version != 1 || !valid_session_id(request.session_id)) {
    return std::unexpected(history_refusal("Invalid history session contract"));
  }
  HistoryPage page{std::move(*decoded), std::nullopt, std::nullopt};
  const auto& r = page.request;
  if (method == "git.historyGraph.open") {
    if (r.limit || r.offset || r.commit_id || r.index) return std::unexpected(history_refusal("Open takes no page fields"));
  } else if (method == "git.historyGraph.next") {
    if (r.commit_id || r.index) return std::unexpected(history_refusal("Graph next takes no file fields"));
    page.limit = r.limit.value_or(100);
    if (*page.limit < 1 || *page.limit > 500) return std::unexpected(history_refusal("Invalid history page size"));
    if (!r.offset) return std::unexpected(history_refusal("History next requires offset"));
    page.offset = r.offset;
  } else if (method == "git.historyGraph.files") {
    if (!r.commit_id) return std::unexpected(history_refusal("History detail requires commitId"));
    page.limit = r.limit.value_or(40);
    if (*page.limit < 1 || *page.limit > 100 || r.index) {
      return std::unexpected(history_refusal("Invalid history files request"));
    }
    page.offset = r.offset.value_or(0);
  } else if (method == "git.historyGraph.blob") {
    if (!r.commit_id) return std::unexpected(history_refusal("History detail requires commitId"));
    if (r.limit || r.offset) return std::unexpected(history_refusal("Blob request takes no page fields"));
    if (!r.index) return std::unexpected(history_refusal("Blob request requires index"));
  } else if (method != "git.historyGraph.close") {
    return std::unexpected(history_refusal("Unknown history operation"));
  }
  return page;
}

}  // namespace zov::server::records
