// The multi-line form of the content search: each file's whole text is matched at once, and a
// match's line, column, snippet and ranges come from byte offsets in that text.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "framework_services/search/content_search.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::search {
namespace {

// A NUL-free file beyond this is not read: it is passed over as too large.
constexpr std::uint64_t kMaxMultilineFileBytes = 256ull << 20;
constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::uint64_t kMatchOverheadBytes = 240;
constexpr std::uint64_t kFileOverheadBytes = 160;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

struct ReadOutcome {
  enum class Kind { text, binary, too_large, unreadable, failed } kind;
  std::string message;
};

// Reads the file whole in blocks into `out`, stopping at the first block with a NUL byte.
ReadOutcome read_whole(int dir_fd, const char* name, std::string& out) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == EACCES || error == EPERM || error == ENXIO) {
      return {ReadOutcome::Kind::unreadable, {}};
    }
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
    if (std::memchr(out.data() + at, '\0', static_cast<std::size_t>(n)) != nullptr) {
      outcome = {ReadOutcome::Kind::binary, {}};
      break;
    }
  }
  ::close(fd);
  return outcome;
}

class MultilineSearch : public walk::WalkVisitor {
 public:
  MultilineSearch(const records::SearchContentRequest& request, const SearchControl& control, std::string root_path,
                  std::string root_text, const regex::Regex& pattern, std::optional<walk::GlobSet> include,
                  std::optional<walk::GlobSet> exclude)
      : request_(request),
        control_(control),
        root_path_(std::move(root_path)),
        root_text_(std::move(root_text)),
        matcher_(pattern),
        include_(std::move(include)),
        exclude_(std::move(exclude)),
        context_(request.context_chars_or_default()) {}

  walk::WalkState visit(const walk::WalkEntry& entry) override {
    if (auto state = before_item()) return *state;
    if (entry.type != walk::FileType::file) return walk::WalkState::go_on;
    const auto relative = normalize_search_relative_path(root_path_, entry.path);
    if (!relative) return walk::WalkState::go_on;
    std::string full = search_entry_path_text(entry.path);
    if (!passes_search_filters(*relative, full, include_, exclude_)) return walk::WalkState::go_on;
    ++scanned_;
    if (request_.max_file_size_bytes && file_exceeds_size_limit(entry.dir_fd, entry.name.data(), *request_.max_file_size_bytes)) {
      note_truncation_reason(reason_, kMaxFileSizeBytes);
      return progress();
    }
    const ReadOutcome read = read_whole(entry.dir_fd, entry.name.data(), raw_);
    switch (read.kind) {
      case ReadOutcome::Kind::failed: return stop(SearchError::io(read.message));
      case ReadOutcome::Kind::too_large: note_truncation_reason(reason_, kMaxFileSizeBytes); return progress();
      case ReadOutcome::Kind::binary:
      case ReadOutcome::Kind::unreadable: return progress();
      case ReadOutcome::Kind::text: break;
    }
    const bool valid = is_valid_utf8(raw_);
    const std::string decoded = valid ? std::string() : utf8_lossy(raw_);
    const std::string_view text = valid ? std::string_view(raw_) : std::string_view(decoded);
    const LineLimit limit = line_limit(request_, total_matches_);
    if (limit.cap && *limit.cap == 0) {
      note_truncation_reason(reason_, limit.reason);
      return walk::WalkState::quit;
    }
    std::vector<SearchContentMatch> matches;
    bool cut = false;
    std::uint64_t text_bytes = 0;
    std::size_t pos = 0;
    bool after_empty = false;
    counted_at_ = 0;
    counted_lines_ = 1;
    for (;;) {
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
      text_bytes += matches.back().line_text->size() + matches.back().snippet.size() + matches.back().match_text.size();
      if (limit.cap && matches.size() >= *limit.cap) {
        cut = true;
        break;
      }
      if (text_bytes > kMaxFileMatchTextBytes) {
        note_truncation_reason(reason_, kInterrupted);
        break;
      }
      pos = e;
      after_empty = s == e;
    }
    if (cut) note_truncation_reason(reason_, limit.reason);
    if (matches.empty()) return progress();
    if (valid && raw_.size() <= kEditableFileBytes) attach_edit_targets(raw_, matches);
    const std::uint64_t n = matches.size();
    const bool file_truncated = cut && limit.reason == kMaxMatchesPerFile;
    SearchContentFile file;
    file.path = std::move(full);
    file.relative_path = *relative;
    file.file_match_count = n;
    file.matches_returned = n;
    file.file_truncated = file_truncated;
    if (file_truncated) file.next_match_cursor = decimal_text(n);
    file.matches = std::move(matches);
    total_matches_ += n;
    ++matched_;
    if (control_.result_page) {
      auto page = content_result_page(root_text_, request_, control_, std::move(file), counts());
      if (!emit_search_result_page(control_, std::move(page))) return stop(SearchError::cancelled());
    } else {
      kept_bytes_ += kFileOverheadBytes + file.path.size() + file.relative_path.size() + text_bytes + n * kMatchOverheadBytes;
      files_.push_back(std::move(file));
      if (kept_bytes_ > kReplyFrameBytes) {
        exceeds_frame_ = true;
        return walk::WalkState::quit;
      }
    }
    if (const auto state = progress(); state != walk::WalkState::go_on) return state;
    if (request_.max_matches_total && total_matches_ >= *request_.max_matches_total) {
      note_truncation_reason(reason_, kMatchLimit);
      return walk::WalkState::quit;
    }
    return walk::WalkState::go_on;
  }

  walk::WalkState error(const walk::WalkError&) override {
    if (auto state = before_item()) return *state;
    return walk::WalkState::go_on;
  }

  SearchResult<SearchContentResult> finish() {
    if (failure_) return std::unexpected(std::move(*failure_));
    SearchContentResult result = content_result_base(root_text_, request_, control_);
    result.complete = !reason_;
    result.total_file_count = matched_;
    result.total_match_count = total_matches_;
    result.files_scanned = scanned_;
    if (reason_) result.next_global_cursor = decimal_text(matched_);
    result.truncated_reason = reason_;
    result.file_count = files_.size();
    result.files = std::move(files_);
    result.match_count = total_matches_;
    result.truncated = reason_.has_value();
    result.exceeds_frame = exceeds_frame_;
    return result;
  }

 private:
  // Matches come in text order: line numbers are counted on from the previous one.
  SearchContentMatch match_at(std::string_view text, std::size_t s, std::size_t e) {
    const std::size_t before = s == 0 ? std::string_view::npos : text.rfind('\n', s - 1);
    const std::size_t line_start = before == std::string_view::npos ? 0 : before + 1;
    const std::size_t after = text.find('\n', e);
    const std::size_t line_end = after == std::string_view::npos ? text.size() : after;
    std::size_t snippet_start = std::max(s > context_ ? s - context_ : 0, line_start);
    while (snippet_start > 0 && snippet_start < text.size() && is_continuation(static_cast<unsigned char>(text[snippet_start]))) {
      --snippet_start;
    }
    std::size_t snippet_end = std::min(e + context_, line_end);
    while (snippet_end < text.size() && is_continuation(static_cast<unsigned char>(text[snippet_end]))) ++snippet_end;
    SearchContentMatch match;
    counted_lines_ += static_cast<std::uint64_t>(
        std::count(text.begin() + static_cast<std::ptrdiff_t>(counted_at_), text.begin() + static_cast<std::ptrdiff_t>(s), '\n'));
    counted_at_ = s;
    match.line_number = counted_lines_;
    match.column_number = 1 + (s - line_start);
    match.line_text = std::make_shared<const std::string>(text.substr(line_start, line_end - line_start));
    match.snippet = std::string(text.substr(snippet_start, snippet_end - snippet_start));
    match.match_text = std::string(text.substr(s, e - s));
    match.line_ranges = {{s - line_start, e - line_start}};
    match.snippet_ranges = {{s - snippet_start, e - snippet_start}};
    match.file_start = s;
    match.file_end = e;
    return match;
  }

  std::optional<walk::WalkState> before_item() {
    if (control_.is_cancelled()) return stop(SearchError::cancelled());
    if (request_.max_files && matched_ >= *request_.max_files) {
      note_truncation_reason(reason_, kMaxFiles);
      return walk::WalkState::quit;
    }
    if (request_.max_matches_total && total_matches_ >= *request_.max_matches_total) {
      note_truncation_reason(reason_, kMatchLimit);
      return walk::WalkState::quit;
    }
    return std::nullopt;
  }

  SearchProgressCounts counts() const { return {scanned_, matched_, total_matches_}; }

  walk::WalkState progress() {
    if (!report_search_progress(control_, counts())) return stop(SearchError::cancelled());
    return walk::WalkState::go_on;
  }

  walk::WalkState stop(SearchError error) {
    failure_ = std::move(error);
    return walk::WalkState::quit;
  }

  const records::SearchContentRequest& request_;
  const SearchControl& control_;
  std::string root_path_;
  std::string root_text_;
  regex::Matcher matcher_;
  std::optional<walk::GlobSet> include_;
  std::optional<walk::GlobSet> exclude_;
  std::uint64_t context_;
  std::string raw_;
  std::size_t counted_at_ = 0;
  std::uint64_t counted_lines_ = 1;
  std::uint64_t scanned_ = 0;
  std::uint64_t matched_ = 0;
  std::uint64_t total_matches_ = 0;
  std::uint64_t kept_bytes_ = 0;
  bool exceeds_frame_ = false;
  std::optional<std::string> reason_;
  std::vector<SearchContentFile> files_;
  std::optional<SearchError> failure_;
};

}  // namespace

SearchResult<regex::Regex> build_multiline_pattern(std::string_view query, bool is_regex, bool case_sensitive,
                                                   bool whole_words) {
  std::string normalized;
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
    pattern += is_regex ? std::string(piece) : regex::escape(piece);
    if (nl == std::string::npos) break;
    pattern += kLineBreak;
    start = nl + 1;
  }
  if (whole_words) pattern = "\\b(?:" + pattern + ")\\b";
  auto compiled = regex::Regex::compile(pattern, {.caseless = !case_sensitive, .multiline = true, .ucp = true});
  if (!compiled) return std::unexpected(SearchError::invalid_regex(compiled.error().text()));
  return std::move(*compiled);
}

SearchResult<SearchContentResult> search_content_multiline(const records::SearchContentRequest& request,
                                                           const SearchControl& control) {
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
