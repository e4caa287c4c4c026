#pragma once
// A merge that stopped before its commit, as the git CLI leaves it (MERGE_HEAD, MERGE_MSG,
// MERGE_MODE, AUTO_MERGE), and the kind of each conflict in the index.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework_services/git_provider/git_frame.hpp"

namespace zov::server::git {

struct MergeHeads {
  std::vector<CommitHandle> commits;
  // MERGE_MSG without its comment lines ("# Conflicts:"), blank when there is none.
  std::string message;
};

// None unless a merge is in progress: a MERGE_HEAD whose every commit HEAD already holds is what is
// left of a merge concluded, not one to conclude.
GitResult<std::optional<MergeHeads>> merge_in_progress(git_repository* repo);

// Whether `text` still holds a conflict's markers: a line starting "<<<<<<< ", then one that is
// "=======", then one starting ">>>>>>> ".
bool holds_conflict_markers(std::string_view text);

// What the snapshot says of it; `staged` are the index's changes against HEAD, of which those whose
// staged text still holds markers are told as not resolved.
GitMergeInProgress merge_record(git_repository* repo, const MergeHeads& merge, const std::vector<std::string>& staged);

// Every conflicted path of the index with its kind; a file both sides renamed apart is told by
// the renames of each side against the merge base of HEAD and the first merge head.
GitResult<std::map<std::string, GitConflict>> conflict_kinds(git_repository* repo, const MergeHeads* merge);

// Removes the merge's state files, as `git commit` does once the merge commit is made; answers
// what could not be removed and why, as a sentence that says what to do, or none.
std::optional<std::string> clear_merge_state(git_repository* repo);

}  // namespace zov::server::git
