#include "request_types/fs_records.hpp"

#include <algorithm>

#include "zov/core/env.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"

namespace zov::server::records {
namespace {

constexpr std::size_t kMaxUsagePathBytes = 65536;

PipeError invalid_input(std::string message) { return refusal("fs.invalidInput", std::move(message)); }

std::filesystem::path home_directory() {
  auto home = env_text("HOME");
  return home ? std::filesystem::path(*home) : std::filesystem::path(".");
}

// "." dropped, ".." removes the component before it; the result is absolute.
std::filesystem::path normalised(const std::filesystem::path& path) {
  const auto absolute = path.is_absolute() ? path : std::filesystem::current_path() / path;
  std::vector<std::string> parts;
  for (const auto& part : absolute.relative_path()) {
    const auto name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(name);
  }
  std::filesystem::path out = "/";
  for (const auto& part : parts) out /= part;
  return out;
}

// Step 2 of the root rule: "~" forms below HOME, absolute text as it is, other text below `base`.
std::filesystem::path anchored(std::string_view text, const std::filesystem::path& base) {
  if (text == "~") return home_directory();
  if (text.starts_with("~/")) return home_directory() / std::string(text.substr(2));
  if (text.starts_with('/')) return std::string(text);
  return base / std::string(text);
}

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
  return source ? source : source_path ? source_path : path;
}

const std::optional<std::string>& FsMutationRequest::destination_text() const {
  return destination ? destination : destination_path ? destination_path : dest_path ? dest_path : dest_rel;
}

const std::optional<std::string>& FsMutationRequest::parent_text() const { return parent_rel ? parent_rel : path; }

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
  auto request = from_value<DirectoryUsageParams>(params ? std::move(*params) : Json());
  if (!request) return std::unexpected(invalid_params("Expected scanId, root and path"));
  if (request->scan_id.empty() || request->scan_id.size() > 128) {
    return std::unexpected(invalid_params("scanId must contain 1..128 bytes"));
  }
  return std::move(*request);
}

std::expected<void, PipeError> check_usage_start(DirectoryUsageParams& request, const EnvelopeContext& envelope) {
  fill_absent(request.root, envelope.workspace_root);
  for (const auto* text : {&request.root, &request.path}) {
    if (*text && (*text)->size() > kMaxUsagePathBytes) {
      return std::unexpected(invalid_params("Directory usage path is too long"));
    }
  }
  return {};
}

std::filesystem::path resolve_root(const std::optional<std::string>& root) {
  const std::string_view text = root ? trim(*root) : std::string_view{};
  return normalised(anchored(text.empty() ? "~" : text, home_directory()));
}

std::expected<std::filesystem::path, PipeError> resolve_below_root(const std::filesystem::path& root,
                                                                   const std::optional<std::string>& text,
                                                                   bool fallback_to_root) {
  const std::string_view trimmed = text ? trim(*text) : std::string_view{};
  if (trimmed.empty()) {
    if (fallback_to_root) return root;
    return std::unexpected(invalid_input("path is required"));
  }
  auto path = normalised(anchored(trimmed, root));
  if (!is_within(root, path)) return std::unexpected(refusal("fs.outsideRoot", "Path is outside the requested root"));
  return path;
}

std::expected<std::filesystem::path, PipeError> resolve_source(const std::filesystem::path& root,
                                                               const FsMutationRequest& request) {
  if (!request.allow_source_outside_root) return resolve_below_root(root, request.source_text(), false);
  const auto& text = request.source_text();
  const std::string_view trimmed = text ? trim(*text) : std::string_view{};
  if (trimmed.empty()) return std::unexpected(invalid_input("source is required"));
  return normalised(anchored(trimmed, home_directory()));
}

std::expected<std::vector<std::filesystem::path>, PipeError> listing_paths(const std::filesystem::path& root,
                                                                           const FsListDirectoriesRequest& request) {
  constexpr std::size_t kMaxPaths = 512;
  if (request.paths.size() > kMaxPaths) {
    return std::unexpected(invalid_input("directory listing batch exceeds " + std::to_string(kMaxPaths) + " paths"));
  }
  std::vector<std::string> seen;
  std::vector<std::filesystem::path> listed;
  for (const auto& entry : request.paths) {
    const std::string text = entry.empty() ? "." : entry;
    if (std::ranges::find(seen, text) != seen.end()) continue;
    seen.push_back(text);
    auto path = resolve_below_root(root, entry, true);
    if (!path) return std::unexpected(path.error());
    listed.push_back(std::move(*path));
  }
  return listed;
}

std::expected<std::filesystem::path, BrowseRefusal> browse_directory(const BrowseQuery& query) {
  if (query.sudo) return std::unexpected(BrowseRefusal{501, "sudo browse is not implemented in the ZOV filesystem provider."});
  const std::string scope = ascii_lower(query.root);
  const bool confined = scope != "system" && scope != "absolute";
  const std::string_view text = trim(query.path);
  auto path = normalised(anchored(text.empty() ? "~" : text, home_directory()));
  if (confined && !is_within(normalised(home_directory()), path)) {
    return std::unexpected(BrowseRefusal{400, "Access denied"});
  }
  return path;
}

std::expected<std::string, PipeError> single_name(const std::optional<std::string>& text) {
  const std::string_view name = text ? trim(*text) : std::string_view{};
  if (name.empty()) return std::unexpected(invalid_input("name is required"));
  if (name.find_first_of("/\\") != std::string_view::npos || name == "." || name == "..") {
    return std::unexpected(invalid_input("name must be a single path segment"));
  }
  return std::string(name);
}

std::expected<void, PipeError> check_target_outside_source(const std::filesystem::path& source,
                                                           const std::filesystem::path& target) {
  if (is_within(source, target)) {
    return std::unexpected(invalid_input("destination is inside the source: " + path_to_lossy_string(target)));
  }
  return {};
}

}  // namespace zov::server::records
