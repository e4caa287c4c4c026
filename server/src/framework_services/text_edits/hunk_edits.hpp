#pragma once
// fs.textEdits.reverseHunk and fs.textEdits.prepareHunk: the one edit that reverts a hunk of the
// diff from a baseline to the current text; and the restore tokens that tell a change view which
// of the hunks it shows can be reverted that way.

#include <optional>
#include <utility>

#include "framework_services/text_edits/git_texts.hpp"
#include "framework_services/text_edits/guarded_files.hpp"

namespace zov::server::text_edits {

struct ReverseHunkResult {
  std::string source_sha256;
  std::string baseline_sha256;
  std::vector<records::TextEdit> edits;  // exactly one
  Result<Json> to_reply() const;          // dto "ReverseHunkResult", version 1
};

// The arguments of fs.textEdits.prepareHunk that revert one shown hunk.
struct RestoreToken {
  std::string commit;
  std::string source_sha256;
  std::uint64_t hunk_index = 0;
  Result<Json> to_reply() const;
};

TextEditChecked<ReverseHunkResult> reverse_hunk(const records::ReverseHunkRequest& request);
TextEditChecked<ReverseHunkResult> prepare_hunk(const records::PrepareHunkRequest& request);

struct HunkTexts {
  std::string baseline;  // the file in the commit ("" when it was not there)
  std::string current;   // the file on disk
};
TextEditChecked<HunkTexts> load_commit_blob_for_hunk(std::string_view root, std::string_view path, std::string_view commit);

// The bytes of `count` lines from line `start` (1-based, as in a hunk header; with count 0 the
// place after line `start`). Lines end after each "\n"; a last line without one counts.
TextEditChecked<std::pair<std::size_t, std::size_t>> split_text_lines(std::string_view text, std::uint64_t start,
                                                                     std::uint64_t count);

// One token per shown hunk whose numbers and lines equal the patch's hunk at the same index.
std::vector<std::optional<RestoreToken>> hunk_restore_tokens(const std::vector<PatchHunk>& patch,
                                                             std::string_view current_sha256, std::string_view commit,
                                                             const std::vector<DiffHunk>& shown);

}  // namespace zov::server::text_edits
