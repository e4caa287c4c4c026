/*
 * Declares the params of directory listings, file system changes, directory usage scans and the
 * browse query, with two checks for usage scans. A change request accepts several keys for the
 * same operand, and its *_text() methods settle which one counts. A usage scan is handled in two
 * steps: read_directory_usage() decodes it and checks the scan id, then check_usage_start() fills
 * the root and limits the path lengths.
 */
#include "request_types/fs_records.hpp"

namespace zov::server::records {
namespace {

// Applied to root and path separately: 65536 bytes pass, 65537 are refused.
constexpr std::size_t kMaxUsagePathBytes = 65536;

}  // namespace

const Declaration<FsListDirectoryRequest>& FsListDirectoryRequest::declaration() {
  using R = FsListDirectoryRequest;
  static const Declaration<R> declaration{"FsListDirectoryRequest",
                                          false,
                                          {
                                              optional<String>("root", &R::root),
                                              optional<String>("path", &R::path),
                                              optional<U64>("projectGeneration", &R::project_generation),
                                              defaulted<LenientBool>("hidden", &R::hidden, false),
                                              defaulted<LenientBool>("resolveSymlinks", &R::resolve_symlinks, false),
                                          }};
  return declaration;
}

const Declaration<FsListDirectoriesRequest>& FsListDirectoriesRequest::declaration() {
  using R = FsListDirectoriesRequest;
  // Takes a list where the single-directory request takes one optional path; absent `paths` gives
  // an empty list, not an error.
  static const Declaration<R> declaration{"FsListDirectoriesRequest",
                                          false,
                                          {
                                              optional<String>("root", &R::root),
                                              defaulted<List<String>>("paths", &R::paths, {}),
                                              optional<U64>("projectGeneration", &R::project_generation),
                                              defaulted<LenientBool>("hidden", &R::hidden, false),
                                              defaulted<LenientBool>("resolveSymlinks", &R::resolve_symlinks, false),
                                          }};
  return declaration;
}

const Declaration<FsMutationRequest>& FsMutationRequest::declaration() {
  using R = FsMutationRequest;
  // No operand is required and no clash between keys is reported. A request with both `source` and
  // `sourcePath` decodes, and source_text() then prefers `source`.
  static const Declaration<R> declaration{
      "FsMutationRequest",
      false,
      {
          optional<String>("root", &R::root),
          optional<String>("path", &R::path),
          optional<String>("parentRel", &R::parent_rel),
          optional<String>("name", &R::name),
          optional<String>("newName", &R::new_name),
          optional<String>("source", &R::source),
          optional<String>("sourcePath", &R::source_path),
          optional<String>("destination", &R::destination),
          optional<String>("destinationPath", &R::destination_path),
          optional<String>("destPath", &R::dest_path),
          optional<String>("destRel", &R::dest_rel),
          optional<U64>("projectGeneration", &R::project_generation),
          defaulted<LenientBool>("recursive", &R::recursive, false),
          defaulted<LenientBool>("allowSourceOutsideRoot", &R::allow_source_outside_root, false),
      }};
  return declaration;
}

const std::optional<std::string>& FsMutationRequest::source_text() const {
  // The first present key wins, even if its text is empty; with none present the result is the
  // empty `path`. The reference is to a member, so it must not outlive the request.
  return source ? source : source_path ? source_path : path;
}

const std::optional<std::string>& FsMutationRequest::destination_text() const {
  // Unlike the source, a destination does not fall back to `path`, so a request that gives only
  // `path` has a source and no destination.
  return destination ? destination : destination_path ? destination_path : dest_path ? dest_path : dest_rel;
}

// `path` also backs source_text(), so when it is the only key sent, both methods return it.
const std::optional<std::string>& FsMutationRequest::parent_text() const { return parent_rel ? parent_rel : path; }

// `name` stands in for an absent `newName`; when both are sent, `newName` is used.
const std::optional<std::string>& FsMutationRequest::new_name_text() const { return new_name ? new_name : name; }

const Declaration<DirectoryUsageParams>& DirectoryUsageParams::declaration() {
  using R = DirectoryUsageParams;
  static const Declaration<R> declaration{"Params",
                                          false,
                                          {
                                              required<String>("scanId", &R::scan_id),
                                              optional<String>("root", &R::root),
                                              optional<String>("path", &R::path),
                                          }};
  return declaration;
}

const Declaration<BrowseQuery>& BrowseQuery::declaration() {
  using R = BrowseQuery;
  // Every field has a default, so an empty query reads as path "~" under root "home" with the
  // flags off. The key here is `resolve_symlinks`, while the listing requests spell it
  // `resolveSymlinks`.
  static const Declaration<R> declaration{"BrowseQuery",
                                          false,
                                          {
                                              defaulted<String>("path", &R::path, "~"),
                                              defaulted<String>("root", &R::root, "home"),
                                              defaulted<LenientBool>("sudo", &R::sudo, false),
                                              defaulted<LenientBool>("hidden", &R::hidden, false),
                                              defaulted<LenientBool>("resolve_symlinks", &R::resolve_symlinks, false),
                                          }};
  return declaration;
}

std::expected<DirectoryUsageParams, PipeError> read_directory_usage(std::optional<Json> params) {
  // Absent params become a null Json here, not the empty object the search readers use.
  auto request = from_value<DirectoryUsageParams>(params ? std::move(*params) : Json());
  // One fixed text answers every decode failure; the decoder's own message is dropped.
  if (!request) return std::unexpected(invalid_params("Expected scanId, root and path"));
  // The limit counts bytes, not characters: 128 ASCII letters pass, but 65 letters of two UTF-8
  // bytes each make 130 and are refused.
  if (request->scan_id.empty() || request->scan_id.size() > 128) {
    return std::unexpected(invalid_params("scanId must contain 1..128 bytes"));
  }
  return std::move(*request);
}

std::expected<void, PipeError> check_usage_start(DirectoryUsageParams& request, const EnvelopeContext& envelope) {
  // Filled before the loop so that a root taken from the envelope is measured too. The caller's
  // request is changed in place and keeps the filled root even when the check fails.
  fill_absent(request.root, envelope.workspace_root);
  for (const auto* text : {&request.root, &request.path}) {
    // An absent root or path is skipped, so this check passes a request that has neither.
    if (*text && (*text)->size() > kMaxUsagePathBytes) {
      return std::unexpected(invalid_params("Directory usage path is too long"));
    }
  }
  return {};
}

}  // namespace zov::server::records
