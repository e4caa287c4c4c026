/*
 * Adapts results of the git service to the types its neighbours declare, so that those services
 * need no git types of their own. Two of the adapters, the text patch and the file lookup in a
 * commit, call libgit2 directly; the others run a git operation on the request, turn a failure
 * into a GitFailure and copy the result field by field. The getters below put these functions into
 * service tables by position, and the install function registers the tables together with the
 * excludes resolver. The history watcher is handed out as a callable instead of being registered.
 */
#include "framework_services/git_provider/service_adapters.hpp"

#include "framework_services/changes/history_watcher.hpp"
#include "framework_services/git_provider/git_commit_info.hpp"
#include "framework_services/git_provider/git_diff.hpp"
#include "framework_services/git_provider/git_worktree.hpp"
#include "framework_services/search/search_config.hpp"
#include "zov/walk/walker.hpp"

namespace zov::server::git {
namespace {

using text_edits::CommitFileVersion;

// Folds the error kinds into one flag, true for NotRepository alone, so that a caller can tell a
// folder without a repository from a real failure without parsing the text.
changes::GitFailure failure_of(const GitServiceError& error) {
  return {error.kind == GitErrorKind::NotRepository, git_error_debug_text(error)};
}

changes::ChangedFile changed_file(const GitWorktreeChange& change) {
  return {change.path, change.code, change.original_path};
}

// The patch between two texts: no names, libgit2's default options (3 lines of context).
std::expected<std::vector<text_edits::PatchHunk>, std::string> diff_texts(std::string_view old_text,
                                                                          std::string_view new_text) {
  // libgit2 must be initialised before any other call into it.
  ensure_libgit2();
  git_patch* raw = nullptr;
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  if (git_patch_from_buffers(&raw, old_text.data(), old_text.size(), nullptr, new_text.data(), new_text.size(), nullptr,
                             &options) != 0) {
    return std::unexpected(last_git_error_text());
  }
  // Ownership passes to the handle once creation has succeeded; the error returns in the loops
  // below then release the patch too.
  PatchHandle patch(raw);
  // Equal texts give a patch with no hunks, so the result is an empty vector and not an error.
  // Changing "a\n" to "b\n" gives one hunk 1,1,1,1 with a '-' line and a '+' line.
  std::vector<text_edits::PatchHunk> hunks;
  for (std::size_t h = 0; h < git_patch_num_hunks(patch.get()); ++h) {
    const git_diff_hunk* header = nullptr;
    std::size_t line_count = 0;
    if (git_patch_get_hunk(&header, &line_count, patch.get(), h) != 0) return std::unexpected(last_git_error_text());
    text_edits::PatchHunk hunk{static_cast<std::uint32_t>(header->old_start), static_cast<std::uint32_t>(header->old_lines),
                               static_cast<std::uint32_t>(header->new_start), static_cast<std::uint32_t>(header->new_lines),
                               {}};
    for (std::size_t l = 0; l < line_count; ++l) {
      const git_diff_line* line = nullptr;
      if (git_patch_get_line_in_hunk(&line, patch.get(), h, l) != 0) return std::unexpected(last_git_error_text());
      // The content is not NUL-terminated and belongs to the patch, so it is copied by length.
      // Besides ' ', '+' and '-', the origin can be one of libgit2's markers for a missing final
      // newline, which arrive as lines of their own.
      hunk.lines.push_back({line->origin, std::string(line->content, line->content_len)});
    }
    hunks.push_back(std::move(hunk));
  }
  return hunks;
}

// The version in `commit` of `file` (absolute, below the repository's work tree).
CommitFileVersion commit_file(const std::filesystem::path& root, const std::filesystem::path& file,
                              std::string_view commit) {
  using Kind = CommitFileVersion::Kind;
  // The outer level is a failed search and the inner one a search that found no repository; both
  // are reported as bad_path.
  auto found = discover_repository(root);
  if (!found || !*found) return {Kind::bad_path, {}};
  git_repository* repo = (*found)->get();
  const char* workdir = git_repository_workdir(repo);
  // A bare repository has no work tree, so no file can lie below it.
  if (workdir == nullptr) return {Kind::bad_path, {}};
  std::error_code error;
  // The comparison below is purely textual, so symbolic links in the work tree's path are resolved
  // first. `file` is not resolved here and has to arrive in the same canonical form.
  const auto work_tree = std::filesystem::canonical(workdir, error);
  if (error) return {Kind::bad_path, {}};
  const auto relative = file.lexically_relative(work_tree);
  // With the work tree /w/repo, /w/repo/src/a.c becomes src/a.c, while /w/other/a.c becomes
  // ../other/a.c and is refused. An empty result means that the two paths cannot be related at
  // all.
  if (relative.empty() || *relative.begin() == ".." || relative.is_absolute()) return {Kind::bad_path, {}};

  git_oid id;
  // The copy supplies the terminating NUL that a string_view does not promise.
  const std::string commit_text(commit);
  ::git_commit* commit_raw = nullptr;
  // The id has to be written out in full: an abbreviated hash or a branch name fails to parse, and
  // the id of an object that is not a commit fails the lookup.
  if (git_oid_fromstr(&id, commit_text.c_str()) != 0 || git_commit_lookup(&commit_raw, repo, &id) != 0) {
    return {Kind::bad_commit, {}};
  }
  CommitHandle commit_handle(commit_raw);
  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, commit_handle.get()) != 0) return {Kind::bad_commit, {}};
  TreeHandle tree(tree_raw);
  git_tree_entry* entry_raw = nullptr;
  const int looked_up = git_tree_entry_bypath(&entry_raw, tree.get(), relative.generic_string().c_str());
  // A valid commit that lacks the file, for example one from before it was added, is an answer of
  // its own and is kept apart from the failures.
  if (looked_up == GIT_ENOTFOUND) return {Kind::absent, {}};
  if (looked_up != 0) return {Kind::bad_path, {}};
  TreeEntryHandle entry(entry_raw);
  const auto mode = git_tree_entry_filemode(entry.get());
  // Regular files pass, executable or not. A directory, symbolic link or submodule at this path
  // has no file text to return.
  if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) return {Kind::bad_path, {}};
  git_blob* blob_raw = nullptr;
  if (git_blob_lookup(&blob_raw, repo, git_tree_entry_id(entry.get())) != 0) return {Kind::bad_path, {}};
  BlobHandle blob(blob_raw);
  const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  // The size is passed explicitly because a blob may contain NUL bytes, and the bytes are copied
  // because they go away with the blob handle. They are the stored bytes, without any checkout
  // conversion of line endings.
  return {Kind::found, std::string(bytes, static_cast<std::size_t>(git_blob_rawsize(blob.get())))};
}

// Has three outcomes: an error, an empty optional when the request names no commit, and the
// summary.
std::expected<std::optional<changes::CommitSummary>, changes::GitFailure> commit_summary(
    const records::GitProviderRequest& request) {
  auto info = git_commit_info(request);
  if (!info) return std::unexpected(failure_of(info.error()));
  if (!info->commit) return std::nullopt;
  return changes::CommitSummary{info->commit->hash, info->commit->short_hash, info->commit->summary};
}

std::expected<changes::ChangeCollection, changes::GitFailure> worktree_changes(
    const records::GitProviderRequest& request, const std::atomic<bool>& cancelled,
    const std::function<bool(const changes::ChangedFile&)>& each) {
  // The sink holds `each` by reference and so must not outlive this call. The answer of `each` is
  // passed back to the walk unchanged, which lets the receiver stop it.
  const ChangeSink sink = [&each](const GitWorktreeChange& change) { return each(changed_file(change)); };
  auto collected = collect_worktree_changes(request, cancelled, sink);
  if (!collected) return std::unexpected(failure_of(collected.error()));
  changes::ChangeCollection out{collected->is_repository, {}, collected->truncated};
  out.changes.reserve(collected->changes.size());
  for (const auto& change : collected->changes) out.changes.push_back(changed_file(change));
  return out;
}

// An empty optional means that the path has no change; an error means that this could not be found
// out.
std::expected<std::optional<changes::ChangedFile>, changes::GitFailure> path_change(
    const records::GitProviderRequest& request) {
  auto change = collect_path_changes(request);
  if (!change) return std::unexpected(failure_of(change.error()));
  if (!*change) return std::nullopt;
  return changed_file(**change);
}

std::expected<changes::DiffHunks, changes::GitFailure> diff_hunks(const records::GitProviderRequest& request) {
  auto diff = git_diff_hunks(request);
  if (!diff) return std::unexpected(failure_of(diff.error()));
  changes::DiffHunks out;
  for (const auto& hunk : diff->hunks) {
    text_edits::DiffHunk shown{hunk.old_start, hunk.old_lines, hunk.new_start, hunk.new_lines, {}};
    for (const auto& line : hunk.lines) shown.lines.push_back({line.type, line.text});
    out.hunks.push_back(std::move(shown));
  }
  out.summary = diff->summary.to_json();
  return out;
}

// "/r/.git/" becomes "/r/.git". The size check keeps a lone "/" whole and leaves an empty path
// alone.
std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

text_edits::GitTextServices git_text_services() { return {diff_texts, commit_file}; }

changes::ChangesGitServices changes_git_services() {
  return {commit_summary, worktree_changes, path_change, diff_hunks};
}

std::optional<std::string> global_excludes_file() {
  ensure_libgit2();
  git_config* raw = nullptr;
  // A configuration that cannot be opened and one without the key both fall through to the default
  // file; neither is reported as an error.
  if (git_config_open_default(&raw) == 0) {
    ConfigHandle config(raw);
    GitBuffer path;
    if (git_config_get_path(&path.buf, config.get(), "core.excludesFile") == 0) return std::string(path.view());
  }
  return walk::default_global_excludes();
}

void install_git_service_adapters() {
  text_edits::install_git_text_services(git_text_services());
  changes::install_changes_git_services(changes_git_services());
  // The function itself is registered, not its result, so the configuration is read when the
  // resolver is called and not at start-up.
  search::set_global_excludes_resolver(global_excludes_file);
}

history::WatchHistoryRefs history_ref_watcher() {
  return [](const history::HistoryRefLocation& where,
            history::HistoryChangeSink sink) -> std::expected<history::HistoryRefWatch, std::string> {
    changes::HistoryRepository repository{without_trailing_slash(where.git_dir.string()),
                                          without_trailing_slash(where.common_dir.string()), where.head_branch};
    // The callback owns the sink, since it runs after this function has returned. Of each message
    // it forwards just the failure field.
    auto watcher = changes::watch_history_refs(repository, [sink = std::move(sink)](const changes::HistoryMessage& message) {
      sink(message.failure);
    });
    if (!watcher) return std::unexpected(std::move(watcher.error()));
    return history::HistoryRefWatch(std::move(*watcher));
  };
}

}  // namespace zov::server::git
