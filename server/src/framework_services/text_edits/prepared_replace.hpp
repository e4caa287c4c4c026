#pragma once
// fs.textEdits.prepareReplace: the search matches a user chose in one file turned into text
// edits. The file is read again and must still have the hash the search saw; the query's matches
// are found again with the search's own matcher, and every requested range must be one of them.
// Nothing is written.

#include "framework_services/text_edits/guarded_files.hpp"
#include "zov/regex/regex.hpp"

namespace zov::server::text_edits {

struct PreparedReplaceResult {
  std::string path;  // as the request gave it
  std::string source_sha256;
  std::vector<records::TextEdit> edits;  // in ascending byte order
  Result<Json> to_reply() const;         // dto "PreparedReplaceResult", version 1
};

TextEditChecked<PreparedReplaceResult> prepare_replace(const records::PrepareReplaceRequest& request);

// The replacement for the match `matcher` just found in `subject`: "$$" is "$", "$&" the match,
// "$n" / "${n}" group n, "$name" / "${name}" the named group (missing groups are empty); any other
// "$" stays. limit_exceeded beyond 384000 bytes.
TextEditChecked<std::string> expand_replacement(std::string_view replacement, std::string_view subject,
                                                const regex::Matcher& matcher);

}  // namespace zov::server::text_edits
