#pragma once
// The search inside one file for the line-oriented content search: the line matcher built from a
// query, the matches of a line with their snippets and ranges under a per-file cap, and the edit
// targets that let a client change a match in place under a SHA-256 guard.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework_services/search/search_config.hpp"
#include "request_types/content_search_records.hpp"
#include "zov/textsearch/searcher.hpp"

namespace zov::server::search {

// Files up to this size are read whole and get edit targets; larger ones are streamed.
inline constexpr std::uint64_t kEditableFileBytes = 384000;
// A file's matches carry at most this much text (lines, snippets, match texts as written out).
inline constexpr std::uint64_t kMaxFileMatchTextBytes = 16ull << 20;
// A line preview shows at most this much of a match.
inline constexpr std::size_t kPreviewMatchBytes = 500;

// The text a match carries. In full, its whole line, and a snippet of `context` bytes on each side
// that becomes the whole line where it would cut a character. As a line preview, no line: the snippet
// holds the first kPreviewMatchBytes of the match with `context` bytes on each side, its ends moved
// inward to a character boundary, so a minified line of megabytes costs what a short one does.
struct MatchTextRule {
  std::uint64_t context = 75;
  bool line_preview = false;
};
MatchTextRule match_text_rule(const records::SearchContentRequest& request);

// For a line preview: the snippet, its range and the match text of the match [s, e) of `text`, the
// window kept within [from, to).
void fill_line_preview(SearchContentMatch& match, std::string_view text, std::size_t from, std::size_t s,
                       std::size_t e, std::size_t to, std::uint64_t context);

using LineMatcherHandle = std::shared_ptr<const textsearch::LineMatcher>;

// The query as a line matcher: literal unless `is_regex`, Unicode case folding unless
// `case_sensitive`, whole words as (?<!\w)(?:query)(?!\w). invalid_regex with the facility's text.
SearchResult<LineMatcherHandle> build_search_matcher(std::string_view query, bool is_regex, bool case_sensitive,
                                                     bool whole_words);

// Collects one file's matches, line by line, in file order.
class ContentMatchSink : public textsearch::LineSink {
 public:
  ContentMatchSink(std::optional<std::uint64_t> cap, MatchTextRule rule) : cap_(cap), rule_(rule) {}

  bool line(const textsearch::Line& line, regex::Matcher& matcher) override;

  std::vector<SearchContentMatch> matches;
  bool cap_hit = false;          // the file stopped at its cap
  bool text_limit_hit = false;   // ... or at kMaxFileMatchTextBytes
  std::optional<std::string> matcher_error;
  std::uint64_t text_bytes = 0;  // of the matches as written out
  bool line_preview() const { return rule_.line_preview; }

 private:
  bool at_cap() const { return cap_ && matches.size() >= *cap_; }
  std::optional<std::uint64_t> cap_;
  MatchTextRule rule_;
};

struct FileSearchOutcome {
  enum class Kind {
    done,         // searched to its end (or to its binary data)
    cap,          // stopped at the sink's cap
    interrupted,  // stopped for another reason that keeps the matches (too much text, a line too long)
    unreadable,   // vanished or refused before it could be read: skipped
    failed,       // a read or matcher error after the file was opened
  };
  Kind kind = Kind::done;
  std::string message;  // for failed
};

// One thread's searcher of files for one matcher; its buffers are reused from file to file.
class OneFileSearcher {
 public:
  explicit OneFileSearcher(const textsearch::LineMatcher& matcher) : searcher_(matcher) {}

  // The regular file `name` of the directory open as `dir_fd`, opened without following a link.
  // A file of one link, at most kEditableFileBytes of UTF-8 without NUL bytes or a byte-order mark
  // is searched in memory and its matches get edit targets; any other file is streamed.
  FileSearchOutcome search(int dir_fd, const char* name, ContentMatchSink& sink);

 private:
  textsearch::FileSearcher searcher_;
  std::string data_;
};

// Sets `edit_target` on each match whose bytes in `data` are exactly its match text (its start, for a
// match cut by a line preview).
void attach_edit_targets(std::string_view data, std::vector<SearchContentMatch>& matches, bool line_preview);

// An open refused or failed because the entry is gone, swapped for a link or a device, or not the
// user's to read: the search passes over the file (and says so) rather than failing.
bool skippable_open_error(int error);
// Whether the entry (links followed) is larger than `limit` bytes; unreadable counts as larger.
bool file_exceeds_size_limit(int dir_fd, const char* name, std::uint64_t limit);
bool passes_search_filters(std::string_view relative, std::string_view full, const std::optional<walk::GlobSet>& include,
                           const std::optional<walk::GlobSet>& exclude);
std::string search_entry_path_text(std::string_view path);
// Without one trailing "\r\n", else one trailing "\n".
std::string_view strip_line_terminator(std::string_view line);
bool query_has_line_break(std::string_view query);
std::string decimal_text(std::uint64_t n);

}  // namespace zov::server::search
