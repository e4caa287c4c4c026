#include "request_types/text_edit_records.hpp"

#include <algorithm>
#include <array>

#include "request_types/reply.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/text.hpp"

namespace zov::server::records {
namespace {

bool hex_digits(std::string_view text, std::size_t count) {
  return text.size() == count && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The text's length counts as a boundary; a continuation byte never starts a character.
bool on_boundary(std::string_view text, std::uint64_t offset) {
  return offset == text.size() || (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80);
}

bool valid_range(std::string_view text, std::uint64_t start, std::uint64_t end) {
  return start <= end && on_boundary(text, start) && on_boundary(text, end);
}


}  // namespace

std::string_view text_edit_code(TextEditCode code) {
  static constexpr std::array<std::string_view, 11> codes = {
      "textEdit.invalidContract", "textEdit.limitExceeded",       "textEdit.invalidHash", "textEdit.staleContent",
      "textEdit.invalidRange",    "textEdit.overlap",             "textEdit.expectedTextMismatch",
      "textEdit.unavailable",     "textEdit.invalidPath",         "textEdit.unsupportedEncoding", "textEdit.io",
  };
  return codes[static_cast<std::size_t>(code)];
}

PipeError text_edit_failure(TextEditCode code, bool disk) {
  return refusal(std::string(text_edit_code(code)),
                 disk ? "Disk-edit validation or write failed" : "Text-edit validation failed");
}

TextEditChecked<TextEditsResult> compute_text_edits(const TextEditsRequest& request) {
  if (auto contract = check_contract(request); !contract) return std::unexpected(contract.error());
  return apply_text_edits(request.content, request.expected_sha256, request.edits);
}

TextEditChecked<TextEditsResult> apply_text_edits(std::string_view content, std::string_view expected_sha256,
                                                  const std::vector<TextEdit>& edits) {
  if (content.size() > kMaxEditedTextBytes || edits.size() > kMaxTextEdits) {
    return std::unexpected(TextEditCode::limit_exceeded);
  }
  if (!hex_digits(expected_sha256, 64)) return std::unexpected(TextEditCode::invalid_hash);
  std::string source_sha256 = sha256_hex(content);
  if (!ascii_iequals(expected_sha256, source_sha256)) return std::unexpected(TextEditCode::stale_content);

  std::vector<const TextEdit*> ordered;
  ordered.reserve(edits.size());
  for (const auto& edit : edits) ordered.push_back(&edit);
  std::ranges::stable_sort(ordered, {}, [](const TextEdit* edit) { return std::pair(edit->start_byte, edit->end_byte); });

  // Every check first; the text is built once, at its final size.
  std::size_t edit_text_bytes = 0;
  std::size_t projected = content.size();
  const TextEdit* previous = nullptr;
  for (const TextEdit* edit : ordered) {
    edit_text_bytes += edit->expected_text.size() + edit->replacement.size();
    if (edit_text_bytes > kMaxEditTextBytes) return std::unexpected(TextEditCode::limit_exceeded);
    if (!valid_range(content, edit->start_byte, edit->end_byte)) return std::unexpected(TextEditCode::invalid_range);
    if (previous && (edit->start_byte < previous->end_byte || edit->start_byte == previous->start_byte)) {
      return std::unexpected(TextEditCode::overlap);
    }
    if (content.substr(edit->start_byte, edit->end_byte - edit->start_byte) != edit->expected_text) {
      return std::unexpected(TextEditCode::expected_text_mismatch);
    }
    // Both sizes are bounded above, so this cannot wrap.
    projected = projected - edit->expected_text.size() + edit->replacement.size();
    previous = edit;
  }
  if (projected > kMaxEditedTextBytes) return std::unexpected(TextEditCode::limit_exceeded);

  TextEditsResult result;
  result.content.reserve(projected);
  std::uint64_t copied = 0;  // content before this offset is already in the result
  for (const TextEdit* edit : ordered) {
    result.content.append(content.substr(copied, edit->start_byte - copied));
    result.content.append(edit->replacement);
    copied = edit->end_byte;
    if (edit->replacement != edit->expected_text) ++result.applied_edits;
  }
  result.content.append(content.substr(copied));
  result.changed = result.content != content;
  result.content_sha256 = result.changed ? sha256_hex(result.content) : source_sha256;
  result.source_sha256 = std::move(source_sha256);
  return result;
}

Result<Json> TextEdit::to_reply() const {
  ReplyObjectBuilder builder;
  for (auto written : {builder.write_field("startByte", start_byte), builder.write_field("endByte", end_byte),
                       builder.write_field("expectedText", expected_text), builder.write_field("replacement", replacement)}) {
    if (!written) return std::unexpected(written.error());
  }
  return std::move(builder).finish();
}

Result<Json> TextEditsResult::to_reply() const {
  ReplyObjectBuilder builder;
  for (auto written : {builder.write_field("dto", "TextEditsResult"), builder.write_field("version", std::uint16_t{1}),
                       builder.write_field("content", content), builder.write_field("sourceSha256", source_sha256),
                       builder.write_field("contentSha256", content_sha256), builder.write_field("changed", changed),
                       builder.write_field("appliedEdits", applied_edits)}) {
    if (!written) return std::unexpected(written.error());
  }
  return std::move(builder).finish();
}

TextEditChecked<void> check_reverse_hunk(const ReverseHunkRequest& request) {
  if (auto contract = check_contract(request); !contract) return contract;
  if (request.baseline.size() > kMaxEditedTextBytes || request.content.size() > kMaxEditedTextBytes) {
    return refuse(TextEditCode::limit_exceeded);
  }
  if (request.baseline.find('\0') != std::string::npos || request.content.find('\0') != std::string::npos) {
    return refuse(TextEditCode::unsupported_encoding);
  }
  // The hash's form is not checked apart: a malformed one simply does not match.
  if (!ascii_iequals(request.expected_sha256, sha256_hex(request.content))) return refuse(TextEditCode::stale_content);
  return {};
}

TextEditChecked<void> check_prepare_hunk(const PrepareHunkRequest& request) {
  if (auto contract = check_contract(request); !contract) return contract;
  if (!hex_digits(request.commit, 40)) return refuse(TextEditCode::invalid_contract);
  return {};
}

TextEditChecked<void> check_prepare_replace(const PrepareReplaceRequest& request) {
  if (auto contract = check_contract(request); !contract || request.query.empty()) {
    return refuse(TextEditCode::invalid_contract);
  }
  if (request.query.size() > kMaxEditedTextBytes || request.replacement.size() > kMaxEditedTextBytes ||
      request.ranges.empty() || request.ranges.size() > kMaxReplaceRanges) {
    return refuse(TextEditCode::limit_exceeded);
  }
  return {};
}

TextEditChecked<void> check_replace_ranges(const PrepareReplaceRequest& request, std::string_view text) {
  // Lowercase only, compared byte for byte.
  if (request.expected_sha256 != sha256_hex(text)) return refuse(TextEditCode::stale_content);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& range : request.ranges) {
    if (!valid_range(text, range.start_byte, range.end_byte)) return refuse(TextEditCode::invalid_contract);
    ranges.emplace_back(range.start_byte, range.end_byte);
  }
  std::ranges::sort(ranges);
  if (std::ranges::adjacent_find(ranges) != ranges.end()) return refuse(TextEditCode::invalid_contract);
  return {};
}

const Declaration<TextEdit>& TextEdit::declaration() {
  using R = TextEdit;
  static const Declaration<R> declaration{"TextEdit",
                                          true,
                                          {
                                              required<Size>("startByte", &R::start_byte),
                                              required<Size>("endByte", &R::end_byte),
                                              required<String>("expectedText", &R::expected_text),
                                              required<String>("replacement", &R::replacement),
                                          }};
  return declaration;
}

const Declaration<ReplaceRange>& ReplaceRange::declaration() {
  using R = ReplaceRange;
  static const Declaration<R> declaration{"ReplaceRange",
                                          true,
                                          {
                                              required<Size>("startByte", &R::start_byte),
                                              required<Size>("endByte", &R::end_byte),
                                          }};
  return declaration;
}

const Declaration<TextEditsRequest>& TextEditsRequest::declaration() {
  using R = TextEditsRequest;
  static const Declaration<R> declaration{"TextEditsRequest",
                                          true,
                                          {
                                              required<String>("dto", &R::dto),
                                              required<U16>("version", &R::version),
                                              required<String>("content", &R::content),
                                              required<String>("expectedSha256", &R::expected_sha256),
                                              required<List<Nested<TextEdit>>>("edits", &R::edits),
                                          }};
  return declaration;
}

const Declaration<DiskEditsRequest>& DiskEditsRequest::declaration() {
  using R = DiskEditsRequest;
  static const Declaration<R> declaration{"DiskEditsRequest",
                                          true,
                                          {
                                              required<String>("dto", &R::dto),
                                              required<U16>("version", &R::version),
                                              required<String>("root", &R::root),
                                              required<String>("path", &R::path),
                                              required<String>("expectedSha256", &R::expected_sha256),
                                              required<List<Nested<TextEdit>>>("edits", &R::edits),
                                          }};
  return declaration;
}

const Declaration<PrepareHunkRequest>& PrepareHunkRequest::declaration() {
  using R = PrepareHunkRequest;
  static const Declaration<R> declaration{"PrepareHunkRequest",
                                          true,
                                          {
                                              required<String>("dto", &R::dto),
                                              required<U16>("version", &R::version),
                                              required<String>("root", &R::root),
                                              required<String>("path", &R::path),
                                              required<String>("commit", &R::commit),
                                              required<String>("expectedSha256", &R::expected_sha256),
                                              required<Size>("hunkIndex", &R::hunk_index),
                                          }};
  return declaration;
}

const Declaration<ReverseHunkRequest>& ReverseHunkRequest::declaration() {
  using R = ReverseHunkRequest;
  static const Declaration<R> declaration{"ReverseHunkRequest",
                                          true,
                                          {
                                              required<String>("dto", &R::dto),
                                              required<U16>("version", &R::version),
                                              required<String>("baseline", &R::baseline),
                                              required<String>("content", &R::content),
                                              required<String>("expectedSha256", &R::expected_sha256),
                                              required<Size>("hunkIndex", &R::hunk_index),
                                          }};
  return declaration;
}

const Declaration<PrepareReplaceRequest>& PrepareReplaceRequest::declaration() {
  using R = PrepareReplaceRequest;
  static const Declaration<R> declaration{"PrepareReplaceRequest",
                                          true,
                                          {
                                              required<String>("dto", &R::dto),
                                              required<U16>("version", &R::version),
                                              required<String>("root", &R::root),
                                              required<String>("path", &R::path),
                                              required<String>("expectedSha256", &R::expected_sha256),
                                              required<String>("query", &R::query),
                                              required<Bool>("isRegex", &R::is_regex),
                                              required<Bool>("isCaseSensitive", &R::is_case_sensitive),
                                              required<Bool>("isWholeWords", &R::is_whole_words),
                                              required<String>("replacement", &R::replacement),
                                              required<List<Nested<ReplaceRange>>>("ranges", &R::ranges),
                                          }};
  return declaration;
}

}  // namespace zov::server::records
