#include "request_types/text_edit_records.hpp"

namespace zov::server::records {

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
