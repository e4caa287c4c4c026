/*
 * Compiles a query into a line matcher, runs it over one file and records each match with its
 * text, ranges and file offsets. OneFileSearcher::search opens the file, reads a small one into
 * memory or streams it, and the searcher feeds lines to ContentMatchSink::line. outcome_of then
 * translates why the search stopped, using the flags the sink left. The sink's matches, flags and
 * byte count are not reset, so each file needs a new sink. Offsets are in bytes throughout.
 */
#include "framework_services/search/line_matching.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zov/core/crypto.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::search {
namespace {

// The non-capturing group keeps an alternation whole, so the word checks apply to both sides of
// a|b. The length of this prefix, 10, is also the shift taken off compile error offsets.
constexpr std::string_view kWordStart = "(?<!\\w)(?:";
constexpr std::string_view kWordEnd = ")(?!\\w)";

// UTF-8 continuation bytes have the form 10xxxxxx, so offset 1 of a two-byte character is no
// boundary, while 0 and 2 are. An offset past the end is none either, which callers use as a range
// check.
bool on_boundary(std::string_view text, std::uint64_t offset) {
  return offset == text.size() ||
         (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80);
}

// The end of the part of [s, e) a line preview shows: at most kPreviewMatchBytes, on a character boundary.
std::size_t preview_match_end(std::string_view text, std::size_t s, std::size_t e) {
  if (e - s <= kPreviewMatchBytes) return e;
  // A match of 600 bytes starting at 100 is cut at 600, or a little earlier if that would split a
  // character.
  std::size_t end = s + kPreviewMatchBytes;
  while (end > s && !on_boundary(text, end)) --end;
  return end;
}

// Moves the offset from the wrapped pattern back to the user's query: 12 with a shift of 10
// becomes 2. An offset inside the wrapper becomes 0.
SearchError compile_error(const regex::CompileError& error, std::size_t shift) {
  regex::CompileError shown = error;
  shown.offset = error.offset > shift ? error.offset - shift : 0;
  return SearchError::invalid_regex(shown.text());
}

// Closes the descriptor on every return path of the search. Copy construction is deleted because
// two owners would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

FileSearchOutcome outcome_of(const textsearch::Outcome& outcome, const ContentMatchSink& sink) {
  using Stop = textsearch::Outcome::Stop;
  switch (outcome.stop) {
    case Stop::none:
    // Binary data ends a file like its normal end, so matches found before it stay.
    case Stop::binary: return {};
    case Stop::line_too_long: return {FileSearchOutcome::Kind::interrupted, {}};
    case Stop::read_error: return {FileSearchOutcome::Kind::failed, os_error(outcome.error).message()};
    case Stop::match_error: return {FileSearchOutcome::Kind::failed, outcome.message};
    case Stop::sink:
      // A matcher error comes first because it fails the file; what remains after the cap is the
      // text limit, which keeps the matches.
      if (sink.matcher_error) return {FileSearchOutcome::Kind::failed, *sink.matcher_error};
      if (sink.cap_hit) return {FileSearchOutcome::Kind::cap, {}};
      return {FileSearchOutcome::Kind::interrupted, {}};
  }
  return {};
}

}  // namespace

SearchResult<LineMatcherHandle> build_search_matcher(std::string_view query, bool is_regex, bool case_sensitive,
                                                     bool whole_words) {
  const regex::Options options{.caseless = !case_sensitive, .multiline = true, .ucp = true};
  std::string pattern = is_regex ? std::string(query) : regex::escape(query);
  if (whole_words) {
    // The query must stand on its own: the wrapper must not be able to close one of its groups.
    if (is_regex) {
      // For example, a)(b is invalid alone but would compile once wrapped, as (?:a)(b). No prefix
      // is present yet, so the error offset needs no shift.
      if (auto alone = regex::Regex::compile(pattern, options); !alone) return std::unexpected(compile_error(alone.error(), 0));
    }
    pattern = std::string(kWordStart) + pattern + std::string(kWordEnd);
  }
  auto compiled = regex::Regex::compile(pattern, options);
  if (!compiled) return std::unexpected(compile_error(compiled.error(), whole_words ? kWordStart.size() : 0));
  // An escaped literal never looks beyond its line; the word checks see a line feed or a line's
  // end alike.
  const bool buffer_safe = !is_regex || textsearch::pattern_is_buffer_safe(query);
  // Every match, whole word or not, holds the query's literal run.
  auto prefilter = is_regex ? textsearch::LiteralPrefilter::for_pattern(query, !case_sensitive)
                            : textsearch::LiteralPrefilter::for_literal(query, !case_sensitive);
  return std::make_shared<const textsearch::LineMatcher>(std::move(*compiled), buffer_safe, std::move(prefilter));
}

MatchTextRule match_text_rule(const records::SearchContentRequest& request) {
  return {request.context_chars_or_default(), request.line_preview};
}

void fill_line_preview(SearchContentMatch& match, std::string_view text, std::size_t from, std::size_t s,
                       std::size_t e, std::size_t to, std::uint64_t context) {
  const std::size_t shown = preview_match_end(text, s, e);
  // Comparing the distance first avoids unsigned wraparound near the start. With from 0, a match
  // at [200, 210) and context 75, the window is [125, 285) if the text reaches that far.
  std::size_t ws = s - from > context ? s - context : from;
  while (ws < s && !on_boundary(text, ws)) ++ws;
  std::size_t we = to - shown > context ? shown + context : to;
  while (we > shown && !on_boundary(text, we)) --we;
  // Each piece decoded apart: the range stays on the match where the line is not UTF-8.
  std::string before = utf8_lossy(text.substr(ws, s - ws));
  match.match_text = utf8_lossy(text.substr(s, shown - s));
  // Measured on the decoded pieces, whose lengths can differ from the raw bytes, and before the
  // leading piece is moved away.
  match.snippet_ranges = {{before.size(), before.size() + match.match_text.size()}};
  match.snippet = std::move(before);
  match.snippet += match.match_text;
  match.snippet += utf8_lossy(text.substr(shown, we - shown));
}

bool ContentMatchSink::line(const textsearch::Line& line, regex::Matcher& matcher) {
  // Catches a cap of 0, which must stop the file before its first match is recorded.
  if (at_cap()) {
    cap_hit = true;
    return false;
  }
  const std::string_view bytes = strip_line_terminator(line.bytes);
  std::shared_ptr<const std::string> text;  // made once, when the line has a match
  std::size_t pos = 0;
  std::optional<std::size_t> previous_end;
  for (;;) {
    auto found = matcher.find(bytes, pos);
    if (!found) {
      matcher_error = std::move(found.error());
      return false;
    }
    if (!*found) break;
    const std::size_t s = (*found)->start;
    const std::size_t e = (*found)->end;
    // Skips an empty match touching the previous one. For a* on "aab", [0, 2) is kept, the empty
    // match at 2 is skipped and the one at 3 is kept.
    if (s == e && previous_end == s) {
      pos = s + 1;
      if (pos > bytes.size()) break;
      continue;
    }
    SearchContentMatch match;
    match.line_number = line.number;
    match.column_number = s + 1;
    match.line_ranges = {{s, e}};
    // Absolute offsets: a match at 4 in a line starting at 100 begins at 104. Edit targets are
    // built from these.
    match.file_start = line.offset + s;
    match.file_end = line.offset + e;
    if (rule_.line_preview) {
      fill_line_preview(match, bytes, 0, s, e, bytes.size(), rule_.context);
    } else {
      if (!text) text = std::make_shared<const std::string>(utf8_lossy(bytes));
      const std::size_t ws = s > rule_.context ? s - rule_.context : 0;
      const std::size_t we = std::min<std::size_t>(e + rule_.context, text->size());
      std::size_t snippet_start = 0;
      // Decoding may change the line's length, so the raw offsets are checked against the decoded
      // text before cutting.
      if (ws <= we && on_boundary(*text, ws) && on_boundary(*text, we)) {
        match.snippet = text->substr(ws, we - ws);
        snippet_start = ws;
      } else {
        match.snippet = *text;
      }
      match.line_text = text;
      match.match_text = utf8_lossy(bytes.substr(s, e - s));
      // Relative to the snippet: a match at [200, 203) with context 75 gives [75, 78), or [200,
      // 203) when the whole line is used.
      match.snippet_ranges = {{s - snippet_start, s - snippet_start + (e - s)}};
      // The line is shared in memory but counted for each match, because each writes it out.
      text_bytes += text->size();
    }
    text_bytes += match.snippet.size() + match.match_text.size();
    matches.push_back(std::move(match));
    // The match that crosses the limit is kept. Returning before the cap test makes the file count
    // as interrupted even if the cap is reached too.
    if (text_bytes > kMaxFileMatchTextBytes) {
      text_limit_hit = true;
      return false;
    }
    previous_end = e;
    // An empty match must advance by a byte, or the loop would find it again.
    pos = s == e ? s + 1 : e;
    if (pos > bytes.size() || at_cap()) break;
  }
  // Stops as soon as the cap is filled, whether or not the file holds further matches.
  if (at_cap()) {
    cap_hit = true;
    return false;
  }
  return true;
}

// ELOOP is how O_NOFOLLOW reports a symbolic link. Errors not listed, such as running out of
// descriptors, make the search of the file fail.
bool skippable_open_error(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EACCES || error == EPERM || error == ENXIO;
}

FileSearchOutcome OneFileSearcher::search(int dir_fd, const char* name, ContentMatchSink& sink) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type is checked
  // afterwards on the open descriptor.
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    if (skippable_open_error(error)) return {FileSearchOutcome::Kind::unreadable, {}};
    return {FileSearchOutcome::Kind::failed, os_error(error).message()};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {FileSearchOutcome::Kind::failed, os_error(errno).message()};
  // Swapped for something else since it was listed.
  if (!S_ISREG(st.st_mode)) return {FileSearchOutcome::Kind::unreadable, {}};
  if (st.st_nlink == 1 && static_cast<std::uint64_t>(st.st_size) <= kEditableFileBytes) {
    // One byte over the limit, so a file that grew since fstat can be recognised as too large and
    // streamed.
    data_.resize(kEditableFileBytes + 1);
    std::size_t got = 0;
    while (got < data_.size()) {
      const ssize_t n = ::read(fd.get(), data_.data() + got, data_.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {FileSearchOutcome::Kind::failed, os_error(errno).message()};
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      // The size fstat saw: no further read only to meet the end.
      if (got == static_cast<std::size_t>(st.st_size)) break;
    }
    // The buffer is reused, so bytes past what was read may belong to an earlier file.
    const std::string_view data(data_.data(), got);
    if (got <= kEditableFileBytes && std::memchr(data.data(), '\0', data.size()) == nullptr &&
        !data.starts_with("\xEF\xBB\xBF")) {
      // Streaming would find the same lines; only text that is UTF-8 gets edit targets.
      const auto outcome = searcher_.search_bytes(data, sink);
      if (!sink.matches.empty() && is_valid_utf8(data)) attach_edit_targets(data, sink.matches, sink.line_preview());
      return outcome_of(outcome, sink);
    }
    // The reads above moved the file position; streaming must restart at 0 or it would miss the
    // beginning.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return {FileSearchOutcome::Kind::failed, os_error(errno).message()};
  }
  return outcome_of(searcher_.search_fd(fd.get(), sink, static_cast<std::uint64_t>(st.st_size)), sink);
}

void attach_edit_targets(std::string_view data, std::vector<SearchContentMatch>& matches, bool line_preview) {
  if (matches.empty()) return;
  const std::string hash = sha256_hex(data);
  for (auto& match : matches) {
    const std::uint64_t b = match.file_start;
    const std::uint64_t e = match.file_end;
    // Also rejects offsets beyond the data, which keeps the substr below in range.
    if (b > e || !on_boundary(data, b) || !on_boundary(data, e)) continue;
    // Repeats the cut made for the preview so the lengths agree. A match of 2000 ASCII bytes is
    // compared over its first 500, yet its target spans all 2000.
    const std::uint64_t shown = line_preview ? preview_match_end(data, b, e) - b : e - b;
    if (shown != match.match_text.size() || data.substr(b, shown) != match.match_text) continue;
    match.edit_target = ContentEditTarget{hash, b, e};
  }
}

bool file_exceeds_size_limit(int dir_fd, const char* name, std::uint64_t limit) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, 0) != 0) return true;
  return static_cast<std::uint64_t>(st.st_size) > limit;
}

// A missing include set admits everything, and an exclude hit wins over an include hit.
bool passes_search_filters(std::string_view relative, std::string_view full, const std::optional<walk::GlobSet>& include,
                           const std::optional<walk::GlobSet>& exclude) {
  if (include && !include->is_match(relative) && !include->is_match(full)) return false;
  if (exclude && (exclude->is_match(relative) || exclude->is_match(full))) return false;
  return true;
}

std::string search_entry_path_text(std::string_view path) { return utf8_lossy(path); }

std::string_view strip_line_terminator(std::string_view line) {
  // Tested before the bare line feed, which would leave the carriage return behind. A lone
  // trailing "\r" is kept.
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n')) return line.substr(0, line.size() - 1);
  return line;
}

// A lone carriage return counts as a line break too.
bool query_has_line_break(std::string_view query) { return query.find_first_of("\r\n") != std::string_view::npos; }

std::string decimal_text(std::uint64_t n) { return std::to_string(n); }

}  // namespace zov::server::search
