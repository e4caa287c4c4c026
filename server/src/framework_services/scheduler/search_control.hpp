#pragma once
// What a search is handed besides its request: the ids to copy into its results, the flag that
// stops it, and the callbacks through which it reports progress and hands over result pages.
// Searches call the callbacks from their own threads, several at once in a parallel walk.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "framework_services/scheduler/framework_scheduler.hpp"
#include "request_types/reply.hpp"
#include "zov/core/json.hpp"

namespace zov::server::framework {

struct SearchProgressCounts {
  std::uint64_t files_scanned = 0;
  std::uint64_t files_matched = 0;
  std::uint64_t matches_found = 0;

  friend bool operator==(const SearchProgressCounts&, const SearchProgressCounts&) = default;
};

// One page of content results, handed over whole; it is written as JSON only when it is sent.
// Any reply record converts to it, so a search hands its own page type straight to the callback.
class SearchResultPage {
 public:
  template <records::ReplyRecord R>
  SearchResultPage(R page)
      : write_([page = std::move(page)]() { return page.to_reply(); }) {}

  Result<Json> to_reply() const { return write_(); }

 private:
  std::move_only_function<Result<Json>() const> write_;
};

// Each answers whether the search may go on.
using SearchProgressCallback = std::function<bool(const SearchProgressCounts&)>;
using SearchResultPageCallback = std::function<bool(SearchResultPage)>;

// Every member may be absent: an inline search passes none.
struct SearchControl {
  std::optional<std::string> search_id;
  std::optional<std::string> job_id;
  CancelFlag cancelled;
  SearchProgressCallback progress;
  SearchResultPageCallback result_page;

  bool is_cancelled() const { return is_raised(cancelled); }
};

}  // namespace zov::server::framework
