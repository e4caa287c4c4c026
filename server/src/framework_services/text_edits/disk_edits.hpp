#pragma once
// fs.textEdits.apply: text edits written to a file inside a project root. The edits are checked
// against the file's SHA-256 and expected texts, the new text is staged beside the file and
// synced, the file is read again, and only an unchanged file is replaced; a change that lands in
// the last moment is caught by swapping the files and checking what was swapped out.
// The file keeps its owner, group and mode: one this user may not write is refused, and where the
// staged file cannot be given the file's owner or group the text goes into the file itself, a
// synced copy of the earlier text kept beside it until the new text is on disk.

#include <functional>

#include "framework_services/text_edits/guarded_files.hpp"

namespace zov::server::text_edits {

struct DiskEditsResult {
  std::string path;  // as the request gave it
  records::TextEditsResult edit;
  bool directory_synced = false;
  Result<Json> to_reply() const;  // dto "DiskEditsResult", version 1
};

// Points where tests change the file underneath.
struct DiskEditHooks {
  std::function<void()> before_recheck;  // after the new text is staged and synced
  std::function<void()> before_replace;  // after the second read
};

TextEditChecked<DiskEditsResult> apply_disk_text_edits(const records::DiskEditsRequest& request,
                                                       const DiskEditHooks& hooks = {});

}  // namespace zov::server::text_edits
