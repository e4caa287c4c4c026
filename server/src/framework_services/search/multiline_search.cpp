// The multi-line form of the content search: each file's whole text is matched at once, and a
// match's line, column, snippet and ranges come from byte offsets in that text.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "framework_services/search/content_search.hpp"
#include "framework_services/search/content_walk.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::search {
namespace {

// A NUL-free file beyond this is not read whole: its search is cut short and passed over, noted
// as an interruption (a size limit of the request has already passed over what it excludes).
constexpr std::uint64_t kMaxMultilineFileBytes = 256ull << 20;
// A full read appends one such block, so 4096 full reads reach the 256 MiB limit exactly. The
// limit is tested before each read, so a file of exactly that size also counts as too large: the
// read that would find its end never happens.
constexpr std::size_t kReadBlock = 64 * 1024;

// UTF-8 bytes after the first of a character have the form 10xxxxxx. For "é" (C3 A9), A9 & C0
// gives 80 and is a continuation, while C3 & C0 gives C0 and is not.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// `message` is filled only for `failed`. The buffer passed to read_whole holds the complete file
// only for `text`; for `binary` and `too_large` it holds what was read up to that point.
struct ReadOutcome {
  enum class Kind { text, binary, too_large, unreadable, failed } kind;
  std::string message;
};

// Reads the file whole in blocks into `out`, stopping at the first block with a NUL byte.
ReadOutcome read_whole(int dir_fd, const char* name, std::string& out) {
  // The name is resolved against the open directory. O_NOFOLLOW refuses a symbolic link as the
  // last component, and O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied first because any later call may overwrite it.
    const int error = errno;
    if (skippable_open_error(error)) return {ReadOutcome::Kind::unreadable, {}};
    return {ReadOutcome::Kind::failed, os_error(error).message()};
  }
  out.clear();
  ReadOutcome outcome{ReadOutcome::Kind::text, {}};
  for (;;) {
    if (out.size() >= kMaxMultilineFileBytes) {
      outcome = {ReadOutcome::Kind::too_large, {}};
      break;
    }
    const std::size_t at = out.size();
    // The buffer grows before the read and is then cut back to the bytes that arrived. On an error
    // it returns to `at`, so a retry after EINTR continues without a gap or stray zero bytes.
    out.resize(at + kReadBlock);
    const ssize_t n = ::read(fd, out.data() + at, kReadBlock);
    if (n < 0) {
      out.resize(at);
      if (errno == EINTR) continue;
      outcome = {ReadOutcome::Kind::failed, os_error(errno).message()};
      break;
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
    // Only the newly read bytes are searched for a NUL, since earlier blocks have already passed
    // this test.
    if (std::memchr(out.data() + at, '\0', static_cast<std::size_t>(n)) != nullptr) {
      outcome = {ReadOutcome::Kind::binary, {}};
      break;
    }
  }
  ::close(fd);
  return outcome;
}

// The matcher, the file buffer and the line counter belong to the object and are reused from file
// to file, so one object can handle only one entry at a time.
class MultilineSearch : public ContentWalk {
 public:
  MultilineSearch(const records::SearchContentRequest& request, const SearchControl& control, std::string root_path,
                  std::string root_text, const regex::Regex& pattern, std::optional<walk::GlobSet> include,
                  std::optional<walk::GlobSet> exclude)
      : ContentWalk(request, control, std::move(root_path), std::move(root_text), std::move(include),
                    std::move(exclude)),
        matcher_(pattern) {}

  walk::WalkState visit(const walk::WalkEntry& entry) override {
    walk::WalkState state;
    // When admit returns no candidate, it has left the answer for the walker in `state`.
    auto candidate = admit(entry, state);
    if (!candidate) return state;
    const ReadOutcome read = read_whole(entry.dir_fd, entry.name.data(), raw_);
    switch (read.kind) {
      case ReadOutcome::Kind::failed: return stop(SearchError::io(read.message));
      case ReadOutcome::Kind::too_large: note_truncation_reason(reason_, kInterrupted); return progress();
      case ReadOutcome::Kind::unreadable: note_unreadable(std::move(*candidate)); return progress();
      case ReadOutcome::Kind::binary: return progress();
      case ReadOutcome::Kind::text: break;
    }
    // Valid UTF-8 is matched in place. Otherwise a decoded copy is matched, and the match offsets
    // then refer to that copy, not to the bytes on disk.
    const bool valid = is_valid_utf8(raw_);
    const std::string decoded = valid ? std::string() : utf8_lossy(raw_);
    const std::string_view text = valid ? std::string_view(raw_) : std::string_view(decoded);
    const LineLimit limit = line_limit(request_, total_matches_);
    // A cap of zero means that no further match may be kept, so the whole walk ends here, not just
    // this file.
    if (limit.cap && *limit.cap == 0) {
      note_truncation_reason(reason_, limit.reason);
      return walk::WalkState::quit;
    }
    std::vector<SearchContentMatch> matches;
    bool cut = false;
    std::uint64_t text_bytes = 0;
    std::size_t pos = 0;
    bool after_empty = false;
    // The line counter must restart for each file, because match_at counts on from the previous
    // match.
    counted_at_ = 0;
    counted_lines_ = 1;
    for (;;) {
      // `after_empty` tells the matcher that the last match ended at `pos` without consuming
      // anything. Without it, a pattern that can match nothing would find the same spot again and
      // the loop would not advance.
      auto found = matcher_.find(text, pos, after_empty);
      if (!found) return stop(SearchError::failed(found.error()));
      if (!*found) {
        // After an empty match with nothing else there, move on by one character.
        if (!after_empty || pos >= text.size()) break;
        ++pos;
        while (pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
        after_empty = false;
        continue;
      }
      const auto [s, e] = **found;
      matches.push_back(match_at(text, s, e));
      const auto& added = matches.back();
      text_bytes += (added.line_text ? added.line_text->size() : 0) + added.snippet.size() + added.match_text.size();
      // The loop stops on the match that fills the cap, without looking for another. `cut`
      // therefore means that the cap was reached.
      if (limit.cap && matches.size() >= *limit.cap) {
        cut = true;
        break;
      }
      // The size is tested after the match was added, so the match that passes the limit is kept
      // and the file still goes out with what was found.
      if (text_bytes > kMaxFileMatchTextBytes) {
        note_truncation_reason(reason_, kInterrupted);
        break;
      }
      pos = e;
      after_empty = s == e;
    }
    if (cut) note_truncation_reason(reason_, limit.reason);
    if (matches.empty()) return progress();
    // Edit targets are built from raw_, so they need offsets that are true for the file's own
    // bytes. That holds only when no decoding took place.
    if (valid && raw_.size() <= kEditableFileBytes) attach_edit_targets(raw_, matches, text_rule_.line_preview);
    const bool file_truncated = cut && limit.reason == kMaxMatchesPerFile;
    // add_file takes over the candidate and the matches; neither may be used after this call. A
    // returned state ends the visit at once.
    if (auto ended = add_file(std::move(*candidate), std::move(matches), file_truncated, text_bytes)) return *ended;
    if (const auto next = progress(); next != walk::WalkState::go_on) return next;
    if (request_.max_matches_total && total_matches_ >= *request_.max_matches_total) {
      note_truncation_reason(reason_, kMatchLimit);
      return walk::WalkState::quit;
    }
    return walk::WalkState::go_on;
  }

 private:
  // Matches come in text order: line numbers are counted on from the previous one.
  SearchContentMatch match_at(std::string_view text, std::size_t s, std::size_t e) {
    // Searching back from s - 1 leaves a line break at `s` itself on the current line. The test
    // for 0 keeps s - 1 from wrapping round.
    const std::size_t before = s == 0 ? std::string_view::npos : text.rfind('\n', s - 1);
    const std::size_t line_start = before == std::string_view::npos ? 0 : before + 1;
    // The end is looked for from `e`, so a match over several lines takes in all of them. In
    // "ab\ncd\nef" the match 1..5 ("b\ncd") gets line_start 0, line_end 5, column 2 and the line
    // text "ab\ncd".
    const std::size_t after = text.find('\n', e);
    const std::size_t line_end = after == std::string_view::npos ? text.size() : after;
    SearchContentMatch match;
    // Only the line breaks between the previous match's start and `s` are counted, which avoids
    // rescanning the text from the top. This needs `s` never to lie before counted_at_.
    counted_lines_ += static_cast<std::uint64_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_at_), text.begin() + static_cast<std::ptrdiff_t>(s), '\n'));
    counted_at_ = s;
    match.line_number = counted_lines_;
    // The column starts at 1 and counts bytes: after a leading "é" the next character is in column
    // 3.
    match.column_number = 1 + (s - line_start);
    match.line_ranges = {{s - line_start, e - line_start}};
    match.file_start = s;
    match.file_end = e;
    if (text_rule_.line_preview) {
      fill_line_preview(match, text, line_start, s, e, line_end, text_rule_.context);
      return match;
    }
    const std::uint64_t context = text_rule_.context;
    // The snippet reaches back `context` bytes but not past the line start. With context 10 and
    // line_start 20, s = 25 gives 20 and s = 50 gives 40. The comparison keeps the unsigned
    // subtraction from wrapping.
    std::size_t snippet_start = std::max(s > context ? s - context : 0, line_start);
    // A cut inside a character moves back to its first byte here and forward past its last byte
    // below, so the snippet doesn't split a character.
    while (snippet_start > 0 && snippet_start < text.size() && is_continuation(static_cast<unsigned char>(text[snippet_start]))) {
      --snippet_start;
    }
    std::size_t snippet_end = std::min(e + context, line_end);
    while (snippet_end < text.size() && is_continuation(static_cast<unsigned char>(text[snippet_end]))) ++snippet_end;
    match.line_text = std::make_shared<const std::string>(text.substr(line_start, line_end - line_start));
    match.snippet = std::string(text.substr(snippet_start, snippet_end - snippet_start));
    match.match_text = std::string(text.substr(s, e - s));
    // These ranges count from the snippet's start, unlike line_ranges, which count from the line's
    // start.
    match.snippet_ranges = {{s - snippet_start, e - snippet_start}};
    return match;
  }

  regex::Matcher matcher_;
  std::string raw_;
  // counted_lines_ is the line number at offset counted_at_; the two must change together.
  std::size_t counted_at_ = 0;
  std::uint64_t counted_lines_ = 1;
};

}  // namespace

SearchResult<regex::Regex> build_multiline_pattern(std::string_view query, bool is_regex, bool case_sensitive,
                                                   bool whole_words) {
  std::string normalized;
  // "\r\n" and a lone "\r" both become one "\n", so the split below has a single kind of break to
  // look for.
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query[i] == '\r') {
      normalized += '\n';
      if (i + 1 < query.size() && query[i + 1] == '\n') ++i;
    } else {
      normalized += query[i];
    }
  }
  constexpr std::string_view kLineBreak = "\\r?\\n";
  std::string pattern;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = normalized.find('\n', start);
    const std::string_view piece = std::string_view(normalized).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Each piece is escaped on its own and the line break pattern is added afterwards, so that the
    // break stays a pattern in a literal query too. The query "a", line break, "b" becomes a\r?\nb
    // and matches either line ending.
    pattern += is_regex ? std::string(piece) : regex::escape(piece);
    if (nl == std::string::npos) break;
    pattern += kLineBreak;
    start = nl + 1;
  }
  // The group makes both word boundaries apply to the whole query. Without it, a|b would become
  // \ba|b\b, with one boundary on each alternative.
  if (whole_words) pattern = "\\b(?:" + pattern + ")\\b";
  auto compiled = regex::Regex::compile(pattern, {.caseless = !case_sensitive, .multiline = true, .ucp = true});
  if (!compiled) return std::unexpected(SearchError::invalid_regex(compiled.error().text()));
  return std::move(*compiled);
}

SearchResult<SearchContentResult> search_content_multiline(const records::SearchContentRequest& request,
                                                           const SearchControl& control) {
  // The root, the pattern and both glob lists are checked before the walk starts, and the first
  // one that fails decides the error.
  auto root = resolve_search_root(request.root);
  if (!root) return std::unexpected(std::move(root.error()));
  auto pattern = build_multiline_pattern(request.query, request.is_regex, request.is_case_sensitive, request.is_whole_words);
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  auto include = build_glob_matcher(request.include_patterns);
  if (!include) return std::unexpected(std::move(include.error()));
  auto exclude = build_glob_matcher(request.exclude_patterns);
  if (!exclude) return std::unexpected(std::move(exclude.error()));
  MultilineSearch search(request, control, root->native(), path_to_lossy_string(*root), *pattern, std::move(*include),
                         std::move(*exclude));
  walk::walk(root->native(), build_content_walker(request.use_ignore_files), search);
  return search.finish();
}

}  // namespace zov::server::search
