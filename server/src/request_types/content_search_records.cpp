/*
 * Decodes the params of a content search into one SearchContentRequest and refuses those that
 * break the dto and version contract. Two declarations, one per method, come from a single field
 * list and are each built once, on first use. read_search_content() picks a declaration, decodes
 * with it, checks the contract against its name and then fills gaps from the envelope.
 * check_search_contract() and search_thread_count() also serve the file search and benchmark
 * records.
 */
#include "request_types/content_search_records.hpp"

#include <algorithm>

namespace zov::server::records {
namespace {

Declaration<SearchContentRequest> content_declaration(std::string_view name, bool start) {
  using R = SearchContentRequest;
  std::vector<Field<R>> fields = {
      optional<String>("dto", &R::dto),
      optional<U16>("version", &R::version),
      optional<String>("root", &R::root),
      optional<U64>("projectGeneration", &R::project_generation),
      required<String>("query", &R::query),
      defaulted<LenientBool>("isRegex", &R::is_regex, false),
      defaulted<LenientBool>("isCaseSensitive", &R::is_case_sensitive, false),
      defaulted<LenientBool>("isWholeWords", &R::is_whole_words, false),
      defaulted<List<String>>("includePatterns", &R::include_patterns, {}),
      defaulted<List<String>>("excludePatterns", &R::exclude_patterns, {}),
      defaulted<LenientBool>("useIgnoreFiles", &R::use_ignore_files, true),
      optional<Size>("maxFiles", &R::max_files),
      optional<Size>("maxMatchesPerFile", &R::max_matches_per_file),
      optional<Size>("maxMatchesTotal", &R::max_matches_total),
      optional<U64>("maxFileSizeBytes", &R::max_file_size_bytes),
      optional<Size>("contextChars", &R::context_chars),
      optional<Nested<SearchPresentationWindow>>("presentationWindow", &R::presentation_window),
      optional<Size>("searchThreads", &R::search_threads),
  };
  // The offset counts the fields before `query`: dto, version, root and projectGeneration take 0
  // to 3, so correlationId becomes 4 and `query` moves to 5. A field added or removed ahead of
  // `query` shifts this place, and with it the array form of the start request.
  if (start) fields.insert(fields.begin() + 4, optional<String>("correlationId", &R::correlation_id));
  return {name, false, std::move(fields)};
}

// A keyed member read beside the declared fields, so the record's array form stays as it is.
bool asks_line_preview(const std::optional<Json>& params) {
  // Params in array form have no keys, so they give false. A `linePreview` that is not a boolean
  // also counts as false and is not an error.
  if (!params || !params->is_object()) return false;
  const auto member = params->find("linePreview");
  return member != params->end() && member->is_boolean() && member->get<bool>();
}

}  // namespace

const Declaration<SearchPresentationWindow>& SearchPresentationWindow::declaration() {
  using R = SearchPresentationWindow;
  // also() names a second key for the same member, so `maxInitialFiles` sets max_visible_files
  // too.
  static const Declaration<R> declaration{
      "SearchPresentationWindow",
      false,
      {
          optional<Size>("maxVisibleFiles", &R::max_visible_files).also("maxInitialFiles"),
          optional<Size>("maxVisibleMatchesPerFile", &R::max_visible_matches_per_file).also("maxInitialMatchesPerFile"),
          optional<Size>("maxVisibleMatchesTotal", &R::max_visible_matches_total).also("maxInitialMatchesTotal"),
      }};
  return declaration;
}

const Declaration<SearchContentRequest>& SearchContentRequest::get_declaration() {
  static const auto declaration = content_declaration("SearchContentRequest", false);
  return declaration;
}

const Declaration<SearchContentRequest>& SearchContentRequest::start_declaration() {
  static const auto declaration = content_declaration("SearchContentStartRequest", true);
  return declaration;
}

std::uint64_t SearchContentRequest::context_chars_or_default() const {
  // An explicit 0 is kept: absent gives 75, 0 gives 0, 2000 gives 500.
  return std::min<std::uint64_t>(context_chars.value_or(75), 500);
}

std::expected<void, PipeError> check_search_contract(std::string_view record, const std::optional<std::string>& dto,
                                                     const std::optional<std::uint16_t>& version) {
  // Absent passes, and the comparison is exact. With both members wrong, the dto is the one
  // reported.
  if (dto && *dto != record) {
    return std::unexpected(refusal("search.invalidRequest", "expected dto " + std::string(record) + ", got " + *dto));
  }
  if (version && *version != 1) {
    return std::unexpected(
        refusal("search.invalidRequest", "unsupported " + std::string(record) + " version " + std::to_string(*version)));
  }
  return {};
}

std::uint64_t search_thread_count(std::optional<std::uint64_t> requested, std::uint64_t default_count) {
  // The cap is for the requested count alone: 100 gives 64, while an absent count with a default
  // of 96 gives 96.
  if (!requested || *requested == 0) return default_count;
  return std::min<std::uint64_t>(*requested, 64);
}

std::expected<SearchContentRequest, PipeError> read_search_content(bool start, std::optional<Json> params,
                                                                   const EnvelopeContext& envelope) {
  const auto& declaration = start ? SearchContentRequest::start_declaration() : SearchContentRequest::get_declaration();
  // Has to be read before the next statement, which moves the Json out of `params`.
  const bool line_preview = asks_line_preview(params);
  // Absent params still fail here, because `query` is required.
  auto request = from_value(declaration, params ? std::move(*params) : Json::object());
  if (!request) {
    return std::unexpected(invalid_params(std::string(start ? "invalid search.content.start params: "
                                                            : "invalid search.content.get params: ") +
                                          request.error().message));
  }
  // The name differs by method, so a start request that carries the dto "SearchContentRequest" is
  // refused.
  if (auto checked = check_search_contract(declaration.name, request->dto, request->version); !checked) {
    return std::unexpected(checked.error());
  }
  // The decoder fills declared fields only, so this flag is set by hand on the finished record.
  request->line_preview = line_preview;
  // Filling comes after the contract check, and a value sent in the params wins over the
  // envelope's.
  fill_absent(request->root, envelope.workspace_root);
  fill_absent(request->project_generation, envelope.project_generation);
  if (start) fill_absent(request->correlation_id, envelope.correlation_id);
  return std::move(*request);
}

}  // namespace zov::server::records
