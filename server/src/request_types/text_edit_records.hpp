#pragma once
// The params of the `fs.textEdits.` methods. All fields are required and all records
// strict; the operations check the values (contract, hashes, ranges, limits).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request_types/decode.hpp"
#include "request_types/pipe_error.hpp"
#include "zov/core/error.hpp"

namespace zov::server::records {

struct TextEdit {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::string expected_text;
  std::string replacement;
  static const Declaration<TextEdit>& declaration();
  Result<Json> to_reply() const;
};

struct ReplaceRange {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  static const Declaration<ReplaceRange>& declaration();
};

struct TextEditsRequest {
  std::string dto;
  std::uint16_t version = 0;
  std::string content;
  std::string expected_sha256;
  std::vector<TextEdit> edits;
  static const Declaration<TextEditsRequest>& declaration();
};

struct DiskEditsRequest {
  std::string dto;
  std::uint16_t version = 0;
  std::string root;
  std::string path;
  std::string expected_sha256;
  std::vector<TextEdit> edits;
  static const Declaration<DiskEditsRequest>& declaration();
};

struct PrepareHunkRequest {
  std::string dto;
  std::uint16_t version = 0;
  std::string root;
  std::string path;
  std::string commit;
  std::string expected_sha256;
  std::uint64_t hunk_index = 0;
  static const Declaration<PrepareHunkRequest>& declaration();
};

struct ReverseHunkRequest {
  std::string dto;
  std::uint16_t version = 0;
  std::string baseline;
  std::string content;
  std::string expected_sha256;
  std::uint64_t hunk_index = 0;
  static const Declaration<ReverseHunkRequest>& declaration();
};

struct PrepareReplaceRequest {
  std::string dto;
  std::uint16_t version = 0;
  std::string root;
  std::string path;
  std::string expected_sha256;
  std::string query;
  bool is_regex = false;
  bool is_case_sensitive = false;
  bool is_whole_words = false;
  std::string replacement;
  std::vector<ReplaceRange> ranges;
  static const Declaration<PrepareReplaceRequest>& declaration();
};

// The error codes of the text-edit operations.
enum class TextEditCode {
  invalid_contract,
  limit_exceeded,
  invalid_hash,
  stale_content,
  invalid_range,
  overlap,
  expected_text_mismatch,
  unavailable,
  invalid_path,
  unsupported_encoding,
  io,
};
std::string_view text_edit_code(TextEditCode code);  // "textEdit.invalidContract"
// An operation's refusal: its code with the method's fixed message (`disk` for
// fs.textEdits.apply).
PipeError text_edit_failure(TextEditCode code, bool disk);

template <class T>
using TextEditChecked = std::expected<T, TextEditCode>;
inline std::unexpected<TextEditCode> refuse(TextEditCode code) { return std::unexpected(code); }

inline constexpr std::size_t kMaxEditedTextBytes = 384000;  // a text, a query or a replacement
inline constexpr std::size_t kMaxTextEdits = 10000;
inline constexpr std::size_t kMaxEditTextBytes = 768000;  // expected texts and replacements together
inline constexpr std::size_t kMaxReplaceRanges = 700;

// Every record names itself in `dto` and has version 1.
template <class R>
TextEditChecked<void> check_contract(const R& request) {
  if (request.dto != R::declaration().name || request.version != 1) {
    return std::unexpected(TextEditCode::invalid_contract);
  }
  return {};
}

// Edits applied to a text: the edited text, the SHA-256 (lowercase hex) of the text before and
// after, whether it changed, and how many edits replaced their text with another.
struct TextEditsResult {
  std::string content;
  std::string source_sha256;
  std::string content_sha256;
  bool changed = false;
  std::uint64_t applied_edits = 0;
  Result<Json> to_reply() const;  // dto "TextEditsResult", version 1
};

// fs.textEdits.compute: the contract, then apply_text_edits on `content`.
TextEditChecked<TextEditsResult> compute_text_edits(const TextEditsRequest& request);
// The checks and the edits that compute and apply share (apply passes the file's text):
// sizes, the hash's form and value (any letter case), then each edit in order of
// (startByte, endByte): the running size of the texts, its range, overlap with the
// previous edit and the expected text. The edited text is itself bounded.
TextEditChecked<TextEditsResult> apply_text_edits(std::string_view content, std::string_view expected_sha256,
                                                  const std::vector<TextEdit>& edits);
// fs.textEdits.reverseHunk up to the line difference: the contract, the sizes of
// `baseline` then `content`, NUL characters in them, and the hash of `content`.
TextEditChecked<void> check_reverse_hunk(const ReverseHunkRequest& request);
// fs.textEdits.prepareHunk before the file is read: the contract, and `commit` as 40
// hexadecimal digits.
TextEditChecked<void> check_prepare_hunk(const PrepareHunkRequest& request);
// fs.textEdits.prepareReplace before the file is read: the contract with a non-empty
// `query`, the sizes of `query` and `replacement`, and 1 to 700 ranges.
TextEditChecked<void> check_prepare_replace(const PrepareReplaceRequest& request);
// ... and once the file's text is read: its hash exactly as lowercase hex, then the
// ranges: none repeated, each ordered and on character boundaries within the text.
TextEditChecked<void> check_replace_ranges(const PrepareReplaceRequest& request, std::string_view text);

// Decodes the params (absent: null, which no record accepts). The refusal carries the
// method's fixed message, never the decoding text.
template <class R>
std::expected<R, PipeError> read_text_edit_request(std::optional<Json> params) {
  auto request = from_value<R>(params ? std::move(*params) : Json());
  if (!request) {
    return std::unexpected(invalid_params(std::is_same_v<R, DiskEditsRequest> ? "Invalid disk-edit request"
                                                                               : "Invalid text-edit request"));
  }
  return std::move(*request);
}

}  // namespace zov::server::records
