/*
 * Builds the JSON entries that show changed files, with their diffs and restore tokens.
 * handle_changes_paths asks the git service about each requested path and passes those that
 * changed to render_changed_file. That function fetches the hunks and has render_change_entry make
 * tokens matched to them by position. A diff or token that cannot be had costs only that part of
 * the entry, while a failed path lookup ends the whole request.
 */
#include "framework_services/changes/changed_file_render.hpp"

#include <filesystem>

#include "framework_services/text_edits/hunk_edits.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/text.hpp"

namespace zov::server::changes {
namespace {

constexpr const char* kPreviewLimitMessage = "Diff body exceeds the 256 KiB preview limit; open the file to inspect it.";

// The default covers '?' and any letter not listed, so an unknown code is shown as "Untracked".
std::string status_text(char status) {
  switch (status) {
    case 'A': return "Added";
    case 'C': return "Copied";
    case 'D': return "Deleted";
    case 'M': return "Modified";
    case 'R': return "Renamed";
    case 'T': return "Type changed";
    case 'U': return "Conflict";
    default: return "Untracked";
  }
}

// The last component of a relative path; "" when it has none (such as "..").
std::string label_of(std::string_view rel) {
  // Empty and "." components do not replace the last name, so "a/b", "a/b/" and "a/b/." all give
  // "b".
  std::string_view last;
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return last == ".." ? std::string() : std::string(last);
}

Json hunk_json(const text_edits::DiffHunk& hunk) {
  Json lines = Json::array();
  for (const auto& line : hunk.lines) lines.push_back({{"type", line.type}, {"text", line.text}});
  return {{"oldStart", hunk.old_start}, {"oldLines", hunk.old_lines}, {"newStart", hunk.new_start},
          {"newLines", hunk.new_lines}, {"lines", std::move(lines)}};
}

}  // namespace

// A failed diff does not fail the call: the entry is returned with its paths and status, an empty
// hunk list and an "error" text. A caller must look at "error" to tell this from a file without
// hunks.
SearchResult<Json> render_changed_file(const ChangedFile& change, const records::GitProviderRequest& request_template,
                                       const std::string& base, const std::string& root) {
  const auto services = changes_git_services();
  records::GitProviderRequest request = request_template;
  request.relative_path = change.path;
  request.base = base;
  const auto diff = services.diff_hunks(request);
  const std::string_view code = trim(change.code);
  // Only the first character of the trimmed code picks the status, so " M" counts as 'M' and a
  // blank code as '?'. "statusCode" keeps the code untrimmed.
  const char status = code.empty() ? '?' : code.front();
  Json entry = {
      {"rel", change.path},
      {"path", (std::filesystem::path(root) / change.path).string()},
      {"label", label_of(change.path)},
      {"status", std::string(1, status)},
      {"statusCode", change.code},
      {"statusText", status_text(status)},
      {"renamedFrom", change.original_path ? Json(*change.original_path) : Json()},
      {"hunks", Json::array()},
  };
  if (!diff) {
    entry["error"] = "Diff unavailable: " + diff.error().debug_text;
  } else {
    entry["summary"] = diff->summary;
    Json hunks = Json::array();
    for (const auto& hunk : diff->hunks) hunks.push_back(hunk_json(hunk));
    if (!diff->hunks.empty()) {
      // Tokens are an extra: without them the hunks are still shown, just without "restore". Index
      // i means the same hunk in tokens, hunks and diff->hunks, so none of the three may be
      // reordered or filtered alone.
      if (const auto tokens = render_change_entry(root, change.path, base, diff->hunks)) {
        for (std::size_t i = 0; i < tokens->size() && i < hunks.size(); ++i) {
          if ((*tokens)[i]) hunks[i]["restore"] = *(*tokens)[i];
        }
      }
    }
    entry["hunks"] = std::move(hunks);
  }
  // The limit applies to the whole entry, tokens included, so it is measured last. Exactly 262144
  // bytes still pass, and one more empties the hunks while paths, status and summary stay.
  if (to_compact(entry).size() > kPreviewLimitBytes) {
    entry["hunks"] = Json::array();
    entry["error"] = kPreviewLimitMessage;
  }
  return entry;
}

// An empty outer result means no token could be tried, because the texts, the diff function or the
// patch is lacking. An empty element means only that hunk has no token.
std::optional<std::vector<std::optional<Json>>> render_change_entry(const std::string& root, const std::string& path,
                                                                    const std::string& base,
                                                                    const std::vector<text_edits::DiffHunk>& hunks) {
  const auto texts = text_edits::load_commit_blob_for_hunk(root, path, base);
  if (!texts) return std::nullopt;
  const auto services = text_edits::git_text_services();
  if (!services.diff_texts) return std::nullopt;
  const auto patch = services.diff_texts(texts->baseline, texts->current);
  if (!patch) return std::nullopt;
  // The patch is made afresh from the two loaded texts, and the hash of the current text goes in
  // with it, so patch and hash describe the same content.
  const auto tokens = text_edits::hunk_restore_tokens(*patch, sha256_hex(texts->current), base, hunks);
  std::vector<std::optional<Json>> out;
  for (const auto& token : tokens) {
    if (!token) {
      // The empty place is kept so that later tokens stay beside their own hunks.
      out.emplace_back();
      continue;
    }
    auto written = token->to_reply();
    out.emplace_back(written ? std::optional<Json>(std::move(*written)) : std::nullopt);
  }
  return out;
}

SearchResult<Json> handle_changes_paths(const records::ChangesPathsRequest& request) {
  // 40 paths pass and 41 are refused before any git work.
  if (request.paths.size() > 40) return std::unexpected(SearchError::failed("At most 40 changed paths are allowed"));
  const std::string root = request.root.value_or("");
  records::GitProviderRequest request_template;
  request_template.root = root;
  request_template.base = request.base;
  const auto services = changes_git_services();
  Json updates = Json::array();
  Json removed = Json::array();
  for (const auto& path : request.paths) {
    std::error_code ec;
    // The error code overload does not throw, and a path that no longer exists is simply not a
    // directory. Deleted files thus go on to the git lookup.
    if (std::filesystem::is_directory(std::filesystem::path(root) / path, ec)) {
      return std::unexpected(SearchError::failed("Directory change requires result refresh"));
    }
    records::GitProviderRequest one = request_template;
    one.relative_path = path;
    const auto change = services.collect_path_changes(one);
    // Returning here drops the entries gathered so far, so a caller gets either all paths or an
    // error.
    if (!change) return std::unexpected(SearchError::failed(change.error().debug_text));
    if (!*change) {
      removed.push_back(path);
      continue;
    }
    auto entry = render_changed_file(**change, request_template, request.base, root);
    if (!entry) return std::unexpected(std::move(entry.error()));
    updates.push_back(std::move(*entry));
  }
  return Json{{"updates", std::move(updates)}, {"removed", std::move(removed)}};
}

}  // namespace zov::server::changes
