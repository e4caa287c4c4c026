/*
 * Walks the tree under a root and collects the entries whose own name contains the query.
 * search_files resolves the root and builds both glob filters before walking, so a bad request
 * fails without touching the tree. The visitor filters, collects and reports progress, and its
 * public fields are read once the walk returns. It holds references to the root, the filters and
 * the control, which must outlive the walk.
 */
#include "framework_services/search/file_search.hpp"

#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::search {
namespace {

class FileSearchVisitor : public walk::WalkVisitor {
 public:
  FileSearchVisitor(const std::string& root, std::string_view query, std::uint64_t limit,
                    const std::optional<walk::GlobSet>& include, const std::optional<walk::GlobSet>& exclude,
                    const SearchControl& control)
      : root_(root), query_(ascii_lower(query)), limit_(limit), include_(include), exclude_(exclude), control_(control) {}

  walk::WalkState visit(const walk::WalkEntry& entry) override {
    if (control_.is_cancelled()) return stop(SearchError::cancelled());
    if (entry.depth == 0) return walk::WalkState::go_on;  // the root itself
    const auto relative = normalize_search_relative_path(root_, entry.path);
    // Counts entries before any filter, so progress also covers those rejected below.
    ++scanned_;
    if (!relative) return walk::WalkState::go_on;
    const std::string name = utf8_lossy(entry.name);
    // A pattern may match either the relative path or the bare name; for exclusion, one hit on
    // either is enough to drop the entry.
    if (include_ && !include_->is_match(*relative) && !include_->is_match(name)) return walk::WalkState::go_on;
    if (exclude_ && (exclude_->is_match(*relative) || exclude_->is_match(name))) return walk::WalkState::go_on;
    // Only the name: the directories above never make an entry match.
    if (!query_.empty() && ascii_lower(name).find(query_) == std::string::npos) return walk::WalkState::go_on;
    // Tested only when a further entry has matched, so truncated means something was left out:
    // with a limit of 2 and exactly two matches it stays false.
    if (items.size() >= limit_) {
      truncated = true;
      return walk::WalkState::quit;
    }
    // Whatever is not a directory, a symbolic link included, is listed as a file.
    items.push_back({utf8_lossy(entry.path), *relative,
                      entry.type == walk::FileType::dir ? SearchFileKind::dir : SearchFileKind::file, name});
    if (control_.is_cancelled()) return stop(SearchError::cancelled());
    if (control_.progress) {
      const std::uint64_t found = items.size();
      // An item is both a matched file and a match here, so the same number fills both counts. A
      // false answer cancels the search.
      if (!control_.progress({scanned_, found, found})) return stop(SearchError::cancelled());
    }
    return walk::WalkState::go_on;
  }

  // Entries the walker cannot read are left out.
  walk::WalkState error(const walk::WalkError&) override {
    if (control_.is_cancelled()) return stop(SearchError::cancelled());
    return walk::WalkState::go_on;
  }

  std::optional<SearchError> failure;
  std::vector<SearchFileItem> items;
  bool truncated = false;

 private:
  walk::WalkState stop(SearchError error) {
    // Set before quitting, as the walk's end alone does not tell a cancellation from a reached
    // limit.
    failure = std::move(error);
    return walk::WalkState::quit;
  }

  const std::string& root_;
  std::string query_;
  std::uint64_t limit_;
  const std::optional<walk::GlobSet>& include_;
  const std::optional<walk::GlobSet>& exclude_;
  const SearchControl& control_;
  std::uint64_t scanned_ = 0;
};

}  // namespace

SearchResult<SearchFilesResult> search_files(const records::SearchFilesRequest& request, const SearchControl& control) {
  auto root = resolve_search_root(request.root);
  if (!root) return std::unexpected(std::move(root.error()));
  // Matching uses the trimmed query, while the result echoes the request's text unchanged. A blank
  // query becomes empty and lets every name through the name test.
  const std::string_view query = trim(request.query);
  const std::uint64_t limit = request.max_results_or_default();
  auto include = build_glob_matcher(request.include_patterns);
  if (!include) return std::unexpected(std::move(include.error()));
  auto exclude = build_glob_matcher(request.exclude_patterns);
  if (!exclude) return std::unexpected(std::move(exclude.error()));
  const std::string root_path = root->native();
  FileSearchVisitor visitor(root_path, query, limit, *include, *exclude, control);
  walk::walk(root_path, search_walk_options(request.include_hidden, request.use_ignore_files), visitor);
  // On cancellation the items already found are dropped.
  if (visitor.failure) return std::unexpected(std::move(*visitor.failure));
  SearchFilesResult result;
  result.root = path_to_lossy_string(*root);
  result.project_generation = request.project_generation;
  result.query = request.query;
  result.items = std::move(visitor.items);
  // With a limit of 0 the visitor sets its flag only if an entry matches; this marks the result
  // truncated either way.
  result.truncated = visitor.truncated || limit == 0;
  return result;
}

}  // namespace zov::server::search
