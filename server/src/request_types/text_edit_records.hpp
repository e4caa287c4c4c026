#pragma once
// The params of the `fs.textEdits.` methods. All fields are required and all records
// strict; the operations check the values (contract, hashes, ranges, limits).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request_types/decode.hpp"
#include "request_types/pipe_error.hpp"

namespace zov::server::records {

struct TextEdit {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::string expected_text;
  std::string replacement;
  static const Declaration<TextEdit>& declaration();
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
