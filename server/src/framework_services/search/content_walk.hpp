#pragma once
// What the line and the multi-line content searches share while they walk: the request's filters and
// limits, the counters, the files kept for the reply (or sent as pages) and how the walk ended.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework_services/search/content_search.hpp"

namespace zov::server::search {

class ContentWalk : public walk::WalkVisitor {
 public:
  walk::WalkState error(const walk::WalkError&) override;
  SearchResult<SearchContentResult> finish();

 protected:
  ContentWalk(const records::SearchContentRequest& request, const SearchControl& control, std::string root_path,
              std::string root_text, std::optional<walk::GlobSet> include, std::optional<walk::GlobSet> exclude);

  struct Candidate {
    std::string path;
    std::string relative_path;
  };
  // A file the filters admit and within the size limit, counted as scanned; else nothing, with `state`
  // set when the walk is to answer something other than going on.
  std::optional<Candidate> admit(const walk::WalkEntry& entry, walk::WalkState& state);
  // Counts a file's matches, then sends it as a page or keeps it for the reply; a state when the walk
  // ends here.
  std::optional<walk::WalkState> add_file(Candidate candidate, std::vector<SearchContentMatch> matches,
                                          bool file_truncated, std::uint64_t text_bytes);
  // The checks every walk item goes through first; a state when the walk ends here.
  std::optional<walk::WalkState> before_item();
  walk::WalkState progress();
  walk::WalkState stop(SearchError error);
  // A file the filters admitted that could not be opened: passed over, and said in the result.
  void note_unreadable(Candidate candidate) { unreadable_.add(std::move(candidate.relative_path)); }

  const records::SearchContentRequest& request_;
  const SearchControl& control_;
  const MatchTextRule text_rule_;
  std::uint64_t total_matches_ = 0;
  std::optional<std::string> reason_;

 private:
  SearchProgressCounts counts() const { return {scanned_, matched_, total_matches_}; }

  std::string root_path_;
  std::string root_text_;
  std::optional<walk::GlobSet> include_;
  std::optional<walk::GlobSet> exclude_;
  std::uint64_t scanned_ = 0;
  std::uint64_t matched_ = 0;
  std::uint64_t kept_bytes_ = 0;
  bool exceeds_frame_ = false;
  std::vector<SearchContentFile> files_;
  UnreadableFiles unreadable_;
  std::optional<SearchError> failure_;
};

}  // namespace zov::server::search
