#pragma once
// The repository state a client shows for a project: branch, HEAD, ahead/behind, and the
// status of every changed path from one status listing.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework_services/git_provider/git_frame.hpp"
#include "request_types/git_records.hpp"

namespace zov::server::git {

struct GitStatusResult {
  std::set<std::string> staged;
  std::set<std::string> unstaged;
  std::set<std::string> untracked;
  std::map<std::string, std::string> statuses;  // path to status word; clean paths absent
};

// The status flags of a listing by path; a path both diffs name (HEAD to index, index to work
// tree) has the flags of both.
using StatusFlags = std::map<std::string, unsigned int>;

// Index entries from which a status listing is split over threads; below, one walk is as fast.
inline constexpr std::size_t kSplitStatusEntries = 20000;

// One status listing; untracked files are listed (each by itself) unless the mode is exactly
// "none". A failing listing gives an empty result. An index of `split_entries` or more has its work
// tree walked by several threads, a part each, with the same result.
GitStatusResult collect_git_statuses(git_repository* repo, std::string_view untracked_mode,
                                     std::size_t split_entries = kSplitStatusEntries);

// The flags of one whole status listing (split as `collect_git_statuses` says); none when it fails.
std::optional<StatusFlags> status_flags(git_repository* repo, bool untracked,
                                        std::size_t split_entries = kSplitStatusEntries);

// The work tree's flags (index to work tree only, no rename pairing) at and below `names`, relative
// "/"-separated paths; none when the listing fails.
std::optional<StatusFlags> worktree_flags(git_repository* repo, bool untracked, const std::vector<std::string>& names);

// The snapshot's lists and words of a listing's flags.
GitStatusResult statuses_of(const StatusFlags& flags);

// The entry's path: HEAD-to-index new, else old, else index-to-worktree new, else old.
std::optional<std::string> status_entry_path(const git_status_entry& entry);

// The word of a status entry's flags: "conflict", "untracked", ... or "clean".
std::string_view status_word(unsigned int flags);

GitResult<GitSnapshot> git_snapshot(const records::GitSnapshotRequest& request);

}  // namespace zov::server::git
