/*
 * Searches a file again and turns the byte ranges a user picked into edits with their replacement
 * text filled in. The file is read once, and its content serves the range check, the search, the
 * hash and a trial run of the finished edits. Queries with a line break search the whole text,
 * others go line by line; both feed each match to a ReplacePlan, which keeps the wanted ones and
 * ends the search once none is outstanding. The matcher's groups belong to its latest match, so a
 * replacement is expanded before the next find.
 */
#include "framework_services/text_edits/prepared_replace.hpp"

#include <set>

#include "framework_services/search/content_search.hpp"
#include "request_types/reply.hpp"
#include "zov/core/crypto.hpp"

namespace zov::server::text_edits {
namespace {

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A group's number when the name reads as an unsigned decimal with at most one leading "+".
std::optional<std::uint32_t> group_index(std::string_view name) {
  if (name.starts_with('+')) name.remove_prefix(1);
  // Nine digits at most keep the value within 32 bits (999999999 fits); a longer run of digits is
  // looked up as a group name instead.
  if (name.empty() || name.size() > 9) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

// Numbers take precedence over names. The spans are offsets into the text the matcher searched, so
// `subject` must be that same text. An unknown group and one that took no part in the match both
// give empty text.
std::string_view group_text(std::string_view name, std::string_view subject, const regex::Matcher& matcher) {
  auto index = group_index(name);
  if (!index) index = matcher.regex().group_number(name);
  if (!index) return {};
  const auto span = matcher.group(*index);
  if (!span) return {};
  return subject.substr(span->start, span->end - span->start);
}

// Finds every requested range among the query's matches and emits one edit per range.
class ReplacePlan {
 public:
  ReplacePlan(const records::PrepareReplaceRequest& request, std::string_view content)
      : request_(request), content_(content) {
    for (const auto& range : request.ranges) wanted_.emplace(range.start_byte, range.end_byte);
  }

  bool done() const { return wanted_.empty(); }

  // A match [s, e) of the content, the matcher holding its groups over `subject`.
  TextEditChecked<void> offer(std::size_t s, std::size_t e, std::string_view subject, const regex::Matcher& matcher) {
    // Both ends must agree: a match that merely overlaps or contains a wanted range is passed
    // over.
    const auto it = wanted_.find({s, e});
    if (it == wanted_.end()) return {};
    wanted_.erase(it);
    // A plain-text query inserts the replacement as it is, so "$1" stays those two characters.
    std::string replacement = request_.replacement;
    if (request_.is_regex) {
      auto expanded = expand_replacement(request_.replacement, subject, matcher);
      if (!expanded) return std::unexpected(expanded.error());
      replacement = std::move(*expanded);
    }
    // Removed and inserted bytes both count, summed over all edits: replacing 3 bytes with 5 uses
    // up 8.
    edit_bytes_ += (e - s) + replacement.size();
    if (edit_bytes_ > records::kMaxEditTextBytes) return refuse(TextEditCode::limit_exceeded);
    edits_.push_back({s, e, std::string(content_.substr(s, e - s)), std::move(replacement)});
    return {};
  }

  std::vector<records::TextEdit> take() { return std::move(edits_); }

 private:
  // Borrowed, as is content_: both must outlive the plan. The edits own copies of their texts.
  const records::PrepareReplaceRequest& request_;
  std::string_view content_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> wanted_;
  std::vector<records::TextEdit> edits_;
  std::size_t edit_bytes_ = 0;
};

}  // namespace

Result<Json> PreparedReplaceResult::to_reply() const {
  records::ReplyObjectBuilder builder;
  for (auto written : {builder.write_field("dto", "PreparedReplaceResult"), builder.write_field("version", std::uint16_t{1}),
                       builder.write_field("path", path), builder.write_field("sourceSha256", source_sha256),
                       builder.write_field("edits", edits)}) {
    if (!written) return std::unexpected(written.error());
  }
  return std::move(builder).finish();
}

TextEditChecked<std::string> expand_replacement(std::string_view replacement, std::string_view subject,
                                                const regex::Matcher& matcher) {
  std::string out;
  for (std::size_t i = 0; i < replacement.size();) {
    const char c = replacement[i];
    if (c != '$' || i + 1 >= replacement.size()) {
      out += c;
      ++i;
    } else if (replacement[i + 1] == '$') {
      out += '$';
      i += 2;
    } else if (replacement[i + 1] == '&') {
      out += group_text("0", subject, matcher);
      i += 2;
    } else if (replacement[i + 1] == '{') {
      const std::size_t close = replacement.find('}', i + 2);
      // Without a closing brace only the "$" is consumed here, and the rest follows as ordinary
      // text: "${1" comes out unchanged.
      if (close == std::string_view::npos) {
        out += '$';
        ++i;
      } else {
        out += group_text(replacement.substr(i + 2, close - i - 2), subject, matcher);
        i = close + 1;
      }
    } else if (is_name_character(replacement[i + 1])) {
      std::size_t end = i + 1;
      while (end < replacement.size() && is_name_character(replacement[end])) ++end;
      // The name runs as far as name characters do, so "$1a" asks for a group called "1a". "${1}a"
      // is the way to write group 1 followed by "a".
      out += group_text(replacement.substr(i + 1, end - i - 1), subject, matcher);
      i = end;
    } else {
      out += '$';
      ++i;
    }
    if (out.size() > records::kMaxEditedTextBytes) return refuse(TextEditCode::limit_exceeded);
  }
  return out;
}

TextEditChecked<PreparedReplaceResult> prepare_replace(const records::PrepareReplaceRequest& request) {
  if (auto checked = records::check_prepare_replace(request); !checked) return std::unexpected(checked.error());
  auto root = canonical_root(request.root);
  if (!root) return std::unexpected(root.error());
  auto file = read_file_inside_root(*root, request.path);
  if (!file) return std::unexpected(file.error());
  const std::string& content = file->content;
  if (auto ranges = records::check_replace_ranges(request, content); !ranges) return std::unexpected(ranges.error());

  ReplacePlan plan(request, content);
  // A match that spans lines can only be found in the whole text, where its offsets are already
  // file offsets.
  if (search::query_has_line_break(request.query)) {
    auto pattern = search::build_multiline_pattern(request.query, request.is_regex, request.is_case_sensitive,
                                                   request.is_whole_words);
    if (!pattern) return refuse(TextEditCode::invalid_contract);
    regex::Matcher matcher(*pattern);
    std::size_t pos = 0;
    bool after_empty = false;
    while (!plan.done()) {
      auto found = matcher.find(content, pos, after_empty);
      if (!found) return refuse(TextEditCode::invalid_contract);
      if (!*found) {
        // A miss ends the search only after an ordinary try. Following an empty match it just
        // means that nothing else matched from that spot, so the position moves on by one
        // character and an ordinary search resumes.
        if (!after_empty || pos >= content.size()) break;
        // Steps over UTF-8 continuation bytes so the next search starts on a character: from a
        // two-byte character at 4 it goes to 6, not 5.
        ++pos;
        while (pos < content.size() && (static_cast<unsigned char>(content[pos]) & 0xC0) == 0x80) ++pos;
        after_empty = false;
        continue;
      }
      const auto [s, e] = **found;
      if (auto offered = plan.offer(s, e, content, matcher); !offered) return std::unexpected(offered.error());
      pos = e;
      after_empty = s == e;
    }
  } else {
    // The line matcher never sees the mark: ranges after it would be off by three bytes.
    if (content.size() > 2 && content.starts_with("\xEF\xBB\xBF")) return refuse(TextEditCode::unsupported_encoding);
    auto line_matcher = search::build_search_matcher(request.query, request.is_regex, request.is_case_sensitive,
                                                     request.is_whole_words);
    if (!line_matcher) return refuse(TextEditCode::invalid_contract);
    regex::Matcher matcher((*line_matcher)->regex());
    for (std::size_t offset = 0; offset < content.size() && !plan.done();) {
      const std::size_t nl = content.find('\n', offset);
      // The step includes the line terminator although the matcher sees the line without it, so
      // `offset` remains a true file position.
      const std::size_t next = nl == std::string::npos ? content.size() : nl + 1;
      const std::string_view line = search::strip_line_terminator(std::string_view(content).substr(offset, next - offset));
      std::size_t pos = 0;
      std::optional<std::size_t> previous_end;
      while (!plan.done()) {
        auto found = matcher.find(line, pos);
        if (!found) return refuse(TextEditCode::invalid_contract);
        if (!*found) break;
        const auto [s, e] = **found;
        // An empty match right where the previous match ended is not a match of its own. For `b*`
        // on "abc" the offers are [0, 0), [1, 2) and [3, 3); the empty one at 2 is skipped because
        // "b" ended there.
        if (s == e && previous_end == s) {
          if (++pos > line.size()) break;
          continue;
        }
        // The range is shifted to file offsets, while the groups stay relative to the line. In a
        // line starting at byte 10, a match at [2, 5) is offered as [12, 15).
        if (auto offered = plan.offer(offset + s, offset + e, line, matcher); !offered) {
          return std::unexpected(offered.error());
        }
        previous_end = e;
        pos = s == e ? s + 1 : e;
        if (pos > line.size()) break;
      }
      offset = next;
    }
  }
  // One range that is not a match fails the whole request; no partial list of edits is returned.
  if (!plan.done()) return refuse(TextEditCode::expected_text_mismatch);
  PreparedReplaceResult result{request.path, sha256_hex(content), plan.take()};
  records::TextEditsRequest check{"TextEditsRequest", 1, content, result.source_sha256, result.edits};
  // A trial run whose output is dropped: edits that compute_text_edits refuses are reported here
  // instead of being handed to the caller.
  if (auto computed = records::compute_text_edits(check); !computed) return std::unexpected(computed.error());
  return result;
}

}  // namespace zov::server::text_edits
