/*
 * Lists the changes of a working tree page by page, sending entries to a sink while the walk is
 * still running. handle_search_changes fixes the base commit, then starts the collection, whose
 * callback stream_change_to_view renders tracked files for the first page. The full list is then
 * sorted, given a snapshot token and checked against the request before the rest of the page is
 * rendered. ChangeSinkState links the two phases: it holds the render pool, the first error and
 * the number of changes already streamed.
 */
#include "framework_services/changes/changes_listing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "framework_services/search/search_config.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/text.hpp"

namespace zov::server::changes {
namespace {

constexpr const char* kRequestName = "SearchChangesRequest";

bool untracked(const ChangedFile& change) { return trim(change.code) == "??"; }

SearchError git_failed(const GitFailure& failure) { return SearchError::failed(failure.debug_text); }

// Writes the low byte first whatever the machine's own order: 0x0102 in 4 bytes becomes 02 01 00
// 00. This keeps the hashed bytes the same across hosts.
void little_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// "commit" stays null when the repository has no commit to describe.
Json base_descriptor(const std::string& ref, std::string_view mode, const std::optional<CommitSummary>& commit) {
  Json descriptor = {{"ref", ref}, {"mode", mode}, {"commit", nullptr}};
  if (commit) {
    descriptor["commit"] = {{"hash", commit->hash},
                            {"short", commit->short_hash},
                            {"subject", commit->summary ? Json(*commit->summary) : Json()}};
  }
  return descriptor;
}

}  // namespace

// True keeps the walk going and false ends it. A false return leaves its reason in state.error,
// except for the first cancellation test, which the handler catches with its own test after the
// walk.
bool stream_change_to_view(ChangeSinkState& state, const ChangedFile& change) {
  if (state.is_cancelled()) return false;
  // These changes are passed over, not lost: the handler renders them later if they fall in the
  // page. Untracked files wait because they are listed after the tracked ones, and later pages
  // wait because the token must be checked first.
  if (state.offset != 0 || state.streamed >= state.page_size || untracked(change)) return true;
  if (state.streamed == 0) {
    // The first change is shown at once, without waiting for a pool.
    auto entry = state.render(change);
    if (!entry) {
      state.error = std::move(entry.error());
      return false;
    }
    if (state.is_cancelled() || !state.sink(Json{{"change", std::move(*entry)}})) {
      state.error = SearchError::cancelled();
      return false;
    }
    state.streamed = 1;
    return true;
  }
  SearchResult<void> step = ensure_changes_render_pool(state.pool, state.render_threads, state.render, state.cancelled);
  // Each step runs only if the one before succeeded, so the error kept below is the first one.
  if (step) step = state.pool->submit(change);
  if (step) step = state.pool->collect(state.sink);
  if (!step) {
    state.error = std::move(step.error());
    return false;
  }
  // Counts changes handed to the pool, whether or not their entries have reached the sink yet. The
  // handler resumes at this index.
  ++state.streamed;
  return true;
}

// Fingerprints the comparison so that a later page can tell whether the list still matches. Path,
// code, size and modification time go in, but not file contents. The order of the changes counts
// too, so callers must pass the sorted list each time.
std::optional<std::string> changes_snapshot_token(const std::string& root, const std::string& base_hash,
                                                  const std::vector<ChangedFile>& changes,
                                                  const std::shared_ptr<const std::atomic<bool>>& cancelled) {
  SipHash13 hash;
  // The byte 0xFF does not occur in valid UTF-8, so it keeps path "ab" with code "c" apart from
  // path "a" with code "bc".
  const std::string separator("\xFF", 1);
  hash.update(base_hash);
  hash.update(separator);
  for (const auto& change : changes) {
    if (cancelled && cancelled->load()) return std::nullopt;
    std::string bytes = change.path + separator + change.code + separator;
    struct stat st {};
    const std::string path = (std::filesystem::path(root) / change.path).string();
    // A file that cannot be read by stat, such as a deleted one, adds only its path and code.
    if (::stat(path.c_str(), &st) == 0) {
      little_endian(bytes, static_cast<std::uint64_t>(st.st_size), 8);
      // The modification time as an option: always readable from a successful stat.
      little_endian(bytes, 1, 8);
      little_endian(bytes, static_cast<std::uint64_t>(st.st_mtim.tv_sec), 8);
      little_endian(bytes, static_cast<std::uint64_t>(st.st_mtim.tv_nsec), 4);
    }
    hash.update(bytes);
  }
  // Sixteen hexadecimal digits and the closing null. The zero padding keeps the token's length
  // fixed.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash.finish()));
  return std::string(text);
}

SearchResult<Json> handle_search_changes(const records::ChangesRequest& request,
                                         const std::shared_ptr<const std::atomic<bool>>& cancelled,
                                         const ChangeEventSink& sink) {
  auto is_cancelled = [&] { return cancelled && cancelled->load(); };
  auto cancelled_error = [] { return std::unexpected(SearchError::cancelled()); };
  if (request.dto && *request.dto != kRequestName) {
    return std::unexpected(SearchError::invalid_request("expected dto " + std::string(kRequestName) + ", got " + *request.dto));
  }
  if (request.version && *request.version != 1) {
    return std::unexpected(SearchError::invalid_request("unsupported " + std::string(kRequestName) + " version " +
                                                        std::to_string(*request.version)));
  }
  if (is_cancelled()) return cancelled_error();

  const auto git = changes_git_services();
  const std::string root = request.root.value_or("");
  records::GitProviderRequest request_template;
  request_template.root = root;
  request_template.project_generation = request.project_generation;
  const std::string base = request.base.value_or("HEAD");

  // The base.
  records::GitProviderRequest lookup = request_template;
  lookup.rev = base;
  const auto base_commit = git.commit_info(lookup);
  if (!base_commit) {
    // A folder without a repository is a normal, empty result with "git" false. Other git errors
    // fail the request.
    if (!base_commit.error().not_repository) return std::unexpected(git_failed(base_commit.error()));
    Json metadata = {{"mode", "changes"}, {"git", false}, {"offset", 0}, {"nextOffset", nullptr}, {"total", 0}};
    if (!sink(Json{{"metadata", std::move(metadata)}})) return cancelled_error();
    return Json{{"filesScanned", 0}, {"filesMatched", 0}};
  }
  std::string base_hash;
  if (*base_commit) {
    base_hash = (*base_commit)->hash;
  } else if (base != "HEAD") {
    return std::unexpected(SearchError::failed("Selected commit is unavailable"));
  } else {
    base_hash = "HEAD";  // a repository without commits
  }
  // A base other than HEAD is followed as HEAD only in the HEAD view, and only while it is HEAD.
  bool follows_head = base == "HEAD";
  if (!follows_head && request.head_view) {
    // The template has neither rev nor base, so this lookup asks for HEAD itself. A differing hash
    // means HEAD has moved since the caller's view was made.
    const auto head = git.commit_info(request_template);
    if (!head) return std::unexpected(git_failed(head.error()));
    if (!*head || (*head)->hash != base_hash) {
      return std::unexpected(SearchError::failed("HEAD changed: refresh results before continuing"));
    }
    follows_head = true;
  }
  // The order of the tests matters: without commits the mode is "none" even though HEAD is
  // followed. Base "HEAD" with a commit gives "head", and a plain commit id outside the HEAD view
  // gives "detached".
  const std::string mode = base_hash == "HEAD" ? "none" : follows_head ? "head" : "detached";
  if (is_cancelled()) return cancelled_error();
  const Json descriptor = base_descriptor(base, mode, *base_commit);

  const std::uint64_t offset = request.offset.value_or(0);
  // The opening metadata lets the view start before the walk. It has no total or token, since
  // neither is known yet.
  if (offset == 0) {
    Json opening = {{"mode", "changes"}, {"git", true}, {"base", descriptor}, {"baseHash", base_hash},
                    {"offset", 0},       {"nextOffset", nullptr}};
    if (!sink(Json{{"metadata", std::move(opening)}})) return cancelled_error();
  }
  if (is_cancelled()) return cancelled_error();

  // The collection, streaming the first page.
  const std::uint64_t page_size = request.page_size();
  records::GitProviderRequest collection_request = request_template;
  collection_request.base = follows_head ? std::string("HEAD") : base_hash;
  if (request.projection) collection_request.limit = 700;
  ChangeSinkState state;
  state.cancelled = cancelled;
  state.offset = offset;
  state.page_size = page_size;
  state.sink = sink;
  state.render_threads = search::effective_search_threads(request.search_threads);
  // Captures copies, so rendering does not depend on this function's local variables.
  state.render = [request_template, base_hash, root](const ChangedFile& change) {
    return render_changed_file(change, request_template, base_hash, root);
  };
  // The collection takes a reference to a flag, so a request without one gets this flag, which
  // stays false.
  static const std::atomic<bool> never{false};
  const std::atomic<bool>& flag = cancelled ? *cancelled : never;
  const auto collected = git.collect_worktree_changes(
      collection_request, flag, [&state](const ChangedFile& change) { return stream_change_to_view(state, change); });
  // Checked before collected, because a false from the callback also ends the walk with a git
  // error, which would hide the real cause.
  if (state.error) return std::unexpected(std::move(*state.error));
  if (state.pool) {
    if (auto drained = state.pool->drain(sink); !drained) return std::unexpected(std::move(drained.error()));
  }
  if (is_cancelled()) return cancelled_error();
  if (!collected) return std::unexpected(git_failed(collected.error()));

  std::vector<ChangedFile> changes = collected->changes;
  std::ranges::stable_partition(changes, [](const ChangedFile& c) { return !untracked(c); });
  const std::uint64_t total = changes.size();
  const auto token = changes_snapshot_token(root, base_hash, changes, cancelled);
  if (!token) return cancelled_error();
  // The token is compared before anything of a later page is sent, so pages of two different
  // states are not mixed.
  if (request.snapshot_token && *request.snapshot_token != *token) {
    return std::unexpected(SearchError::failed("comparison_changed: refresh the result before continuing"));
  }
  // A later page needs the token of an earlier one. An offset equal to the total is allowed and
  // gives an empty page.
  if (offset > total || (!request.snapshot_token && offset != 0)) {
    return std::unexpected(SearchError::failed("Invalid changes continuation"));
  }
  // With 250 changes and pages of 100, offset 100 ends at 200 and names 200 as the next offset.
  // Offset 200 ends at 250 and has none.
  const std::uint64_t end = std::min(total, offset + page_size);
  Json page = {{"mode", "changes"},
               {"git", collected->is_repository},
               {"base", descriptor},
               {"baseHash", base_hash},
               {"snapshotToken", *token},
               {"offset", offset},
               {"nextOffset", offset + page_size < total ? Json(offset + page_size) : Json()},
               {"total", total},
               {"truncated", collected->truncated}};
  // A later page sends its metadata before its entries. The first page sends it after them, since
  // its opening metadata has already gone out.
  if (offset != 0 && !sink(Json{{"metadata", page}})) return cancelled_error();
  // On the first page the streamed changes are skipped, or they would be sent twice.
  for (std::uint64_t i = offset == 0 ? state.streamed : offset; i < end; ++i) {
    if (is_cancelled()) return cancelled_error();
    SearchResult<void> step = ensure_changes_render_pool(state.pool, state.render_threads, state.render, cancelled);
    if (step) step = state.pool->submit(changes[i]);
    if (step) step = state.pool->collect(sink);
    if (!step) return std::unexpected(std::move(step.error()));
  }
  if (state.pool) {
    // The pool is finished before the closing metadata below, and it is released even when
    // finishing fails.
    auto finished = state.pool->finish(sink);
    state.pool.reset();
    if (!finished) return std::unexpected(std::move(finished.error()));
  }
  if (offset == 0 && !sink(Json{{"metadata", page}})) return cancelled_error();
  // "filesScanned" counts the whole list, "fileCount" only this page.
  return Json{{"filesScanned", total}, {"fileCount", end - offset}, {"truncated", collected->truncated}};
}

}  // namespace zov::server::changes
