/*
 * Turns one hunk of a baseline-to-current diff into a single edit that puts the baseline's bytes
 * back. Control runs from a prepare request through loading the commit's version and the file on
 * disk into reverse_hunk, which recomputes the patch and maps the hunk's line numbers to byte
 * spans. The token builder works at the other end: it marks the shown hunks whose index will mean
 * the same hunk when such a request comes back. The git callbacks are shared state behind a mutex
 * and have to be installed before hunks can be reversed.
 */
#include "framework_services/text_edits/hunk_edits.hpp"

#include <algorithm>
#include <mutex>

#include "request_types/reply.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::text_edits {
namespace {

// Takes full ids in either letter case; abbreviated ids, branch names and "HEAD" fail here, before
// the file system or git is touched.
bool is_commit_id(std::string_view text) {
  return text.size() == 40 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::mutex services_mutex;
// Hands out a bare reference, so callers must hold services_mutex for as long as they use it.
GitTextServices& installed() {
  static GitTextServices services;
  return services;
}

}  // namespace

void install_git_text_services(GitTextServices services) {
  std::lock_guard lock(services_mutex);
  installed() = std::move(services);
}

// Returns a copy, so the callbacks run without the lock and a later install does not change the
// set a caller already holds.
GitTextServices git_text_services() {
  std::lock_guard lock(services_mutex);
  return installed();
}

Result<Json> ReverseHunkResult::to_reply() const {
  records::ReplyObjectBuilder builder;
  // The braced list is evaluated left to right, so fields are written in this order; the loop
  // afterwards reports the first failure.
  for (auto written : {builder.write_field("dto", "ReverseHunkResult"), builder.write_field("version", std::uint16_t{1}),
                       builder.write_field("sourceSha256", source_sha256),
                       builder.write_field("baselineSha256", baseline_sha256), builder.write_field("edits", edits)}) {
    if (!written) return std::unexpected(written.error());
  }
  return std::move(builder).finish();
}

Result<Json> RestoreToken::to_reply() const {
  records::ReplyObjectBuilder builder;
  for (auto written : {builder.write_field("commit", commit), builder.write_field("sourceSha256", source_sha256),
                       builder.write_field("hunkIndex", hunk_index)}) {
    if (!written) return std::unexpected(written.error());
  }
  return std::move(builder).finish();
}

// Builds a table of line starts closed by the text's end, so a line's end is the next entry.
// "a\nb\n" gives 0, 2, 4: start 2 with count 1 is [2, 4), and start 2 with count 0 is the empty
// span [4, 4). An empty text has the one entry 0, which start 0 with count 0 selects.
TextEditChecked<std::pair<std::size_t, std::size_t>> split_text_lines(std::string_view text, std::uint64_t start,
                                                                     std::uint64_t count) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  // The entry after the last line: the text's end (already there when it ends with "\n").
  if (!text.empty() && text.back() != '\n') starts.push_back(text.size());
  const std::uint64_t n = starts.size();
  std::uint64_t first = 0;
  if (count > 0) {
    if (start == 0) return refuse(TextEditCode::invalid_range);
    first = start - 1;
  } else {
    first = start;
  }
  // Compared by subtraction because first + count could wrap around for large counts; the first
  // test keeps n - first from doing so.
  if (first >= n || count >= n - first) return refuse(TextEditCode::invalid_range);
  return std::pair{starts[first], starts[first + count]};
}

TextEditChecked<ReverseHunkResult> reverse_hunk(const records::ReverseHunkRequest& request) {
  if (auto checked = records::check_reverse_hunk(request); !checked) return std::unexpected(checked.error());
  const auto services = git_text_services();
  if (!services.diff_texts) return refuse(TextEditCode::unavailable);
  const auto patch = services.diff_texts(request.baseline, request.content);
  if (!patch) return refuse(TextEditCode::unavailable);
  // Equal texts give a patch without hunks, so even index 0 is refused.
  if (request.hunk_index >= patch->size()) return refuse(TextEditCode::invalid_range);
  const PatchHunk& hunk = (*patch)[request.hunk_index];
  const auto old_span = split_text_lines(request.baseline, hunk.old_start, hunk.old_lines);
  if (!old_span) return std::unexpected(old_span.error());
  const auto new_span = split_text_lines(request.content, hunk.new_start, hunk.new_lines);
  if (!new_span) return std::unexpected(new_span.error());
  const auto [old_begin, old_end] = *old_span;
  const auto [new_begin, new_end] = *new_span;
  ReverseHunkResult result;
  result.source_sha256 = sha256_hex(request.content);
  result.baseline_sha256 = sha256_hex(request.baseline);
  result.edits.push_back({new_begin, new_end, request.content.substr(new_begin, new_end - new_begin),
                          request.baseline.substr(old_begin, old_end - old_begin)});
  return result;
}

TextEditChecked<HunkTexts> load_commit_blob_for_hunk(std::string_view root, std::string_view path, std::string_view commit) {
  if (!is_commit_id(commit)) return refuse(TextEditCode::invalid_contract);
  auto canonical = canonical_root(root);
  if (!canonical) return std::unexpected(canonical.error());
  auto file = resolve_path_inside_root(*canonical, path);
  if (!file) return std::unexpected(file.error());
  auto current = read_text_file_guarded(file->dir.get(), file->name);
  if (!current) return std::unexpected(current.error());
  const auto services = git_text_services();
  if (!services.commit_file) return refuse(TextEditCode::invalid_path);
  CommitFileVersion version = services.commit_file(*canonical, file->path, commit);
  HunkTexts texts;
  switch (version.kind) {
    case CommitFileVersion::Kind::bad_commit: return refuse(TextEditCode::invalid_contract);
    case CommitFileVersion::Kind::bad_path: return refuse(TextEditCode::invalid_path);
    // The baseline stays empty, so the whole current text counts as added and reverting its hunk
    // empties the file.
    case CommitFileVersion::Kind::absent: break;
    case CommitFileVersion::Kind::found:
      if (version.bytes.size() > records::kMaxEditedTextBytes) return refuse(TextEditCode::limit_exceeded);
      if (!is_valid_utf8(version.bytes)) return refuse(TextEditCode::unsupported_encoding);
      texts.baseline = std::move(version.bytes);
  }
  // NUL is valid UTF-8, so the check above lets it through and it needs a test of its own.
  if (texts.baseline.find('\0') != std::string::npos) return refuse(TextEditCode::unsupported_encoding);
  texts.current = std::move(current->content);
  return texts;
}

TextEditChecked<ReverseHunkResult> prepare_hunk(const records::PrepareHunkRequest& request) {
  if (auto contract = records::check_contract(request); !contract) return std::unexpected(contract.error());
  auto texts = load_commit_blob_for_hunk(request.root, request.path, request.commit);
  if (!texts) return std::unexpected(texts.error());
  return reverse_hunk({"ReverseHunkRequest", 1, std::move(texts->baseline), std::move(texts->current),
                       request.expected_sha256, request.hunk_index});
}

std::vector<std::optional<RestoreToken>> hunk_restore_tokens(const std::vector<PatchHunk>& patch,
                                                             std::string_view current_sha256, std::string_view commit,
                                                             const std::vector<DiffHunk>& shown) {
  std::vector<std::optional<RestoreToken>> tokens;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // The empty slot goes in first, so each early `continue` leaves "no token" at this index and
    // the result stays parallel to `shown`.
    tokens.emplace_back();
    if (i >= patch.size()) continue;
    const PatchHunk& hunk = patch[i];
    const DiffHunk& view = shown[i];
    if (hunk.old_start != view.old_start || hunk.old_lines != view.old_lines || hunk.new_start != view.new_start ||
        hunk.new_lines != view.new_lines) {
      continue;
    }
    std::vector<DiffHunkLine> lines;
    bool readable = true;
    for (const auto& line : hunk.lines) {
      // Header and end-of-file marker lines have no counterpart among the view's line types, so
      // they are left out of the comparison.
      if (std::string_view("<=>BFH").find(line.origin) != std::string_view::npos) continue;
      if (!is_valid_utf8(line.content)) {
        readable = false;
        break;
      }
      // Line ends are trimmed before comparing: "b\r\n" becomes "b". The view's text must be
      // trimmed the same way for the hunk to get a token.
      std::string text = line.content;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      lines.push_back({line.origin == '+' ? "add" : line.origin == '-' ? "del" : "context", std::move(text)});
    }
    // The index is the one reverse_hunk later uses to pick from its recomputed patch, which is why
    // position, numbers and lines must all agree before a token is given.
    if (readable && lines == view.lines) tokens.back() = RestoreToken{std::string(commit), std::string(current_sha256), i};
  }
  return tokens;
}

}  // namespace zov::server::text_edits
