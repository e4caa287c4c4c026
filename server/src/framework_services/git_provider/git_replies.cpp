/*
 * Turns the git service's reply structs into JSON values, with camel-case keys set apart from the
 * C++ member names. Stand-alone records start from `record()` or, for a job's start and progress,
 * from `job_record()`; nested ones start from a bare object and are placed into their parent
 * through `to_json()`, `list()` or `texts()`. Two writers work on something the caller passes in:
 * `GitSummary::write_json` appends text to a body, and `DiffSuppression::write` adds members to an
 * open object. The methods are const and share no state, so they need no order of calls.
 */
#include "framework_services/git_provider/git_replies.hpp"

namespace zov::server::git {
namespace {

// The version is the same constant for every `dto`, so raising it here raises it for all the
// records built on this function at once.
Json record(std::string_view dto) {
  Json out = Json::object();
  out["dto"] = dto;
  out["version"] = 1;
  return out;
}

// Extends `record()`, so a job's start reply and its progress notifications name the job with the
// same keys; the callers add `status` and `message` after it.
Json job_record(std::string_view dto, const GitJobIdentity& identity) {
  Json out = record(dto);
  out["jobId"] = identity.job_id;
  out["opId"] = identity.op_id;
  out["type"] = identity.type;
  out["operation"] = identity.operation;
  out["root"] = identity.root;
  out["projectGeneration"] = nullable(identity.project_generation);
  return out;
}

// Needs a `to_json()` on `T` and keeps the vector's order. The value starts as an array, so an
// empty vector is written as `[]`, not as null.
template <class T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

// Strings have no `to_json()`, so `list()` cannot take them; the order and the empty array are as
// there.
Json texts(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

Json GitHeadRef::to_json() const {
  Json out = Json::object();
  out["full"] = full;
  // The member cannot be called `short`, a C++ keyword, so its name and the key differ.
  out["short"] = short_id;
  return out;
}

Json GitSnapshot::to_json() const {
  Json out = record("GitSnapshot");
  out["root"] = root;
  out["projectPath"] = project_path;
  out["projectGeneration"] = nullable(project_generation);
  out["isRepository"] = is_repository;
  // `hasHead` and `head` come from the same optional and cannot disagree: without a head they are
  // false and null.
  out["hasHead"] = head.has_value();
  out["branch"] = nullable(branch);
  out["detached"] = detached;
  out["head"] = head ? head->to_json() : Json();
  out["ahead"] = ahead;
  out["behind"] = behind;
  out["staged"] = texts(staged);
  out["unstaged"] = texts(unstaged);
  out["untracked"] = texts(untracked);
  // Unlike `conflicts` below, `statuses` is present even with no entries, as an empty object. An
  // entry for a changed file reads `"src/a.cpp": "modified"`.
  Json map = Json::object();
  for (const auto& [path, word] : statuses) map[path] = word;
  out["statuses"] = std::move(map);
  if (merge) out["merge"] = merge->to_json();
  // Tested by emptiness, since a map has no absent state: a reader finds either no `conflicts` key
  // or an object with at least one path.
  if (!conflicts.empty()) {
    Json kinds = Json::object();
    for (const auto& [path, conflict] : conflicts) kinds[path] = conflict.to_json();
    out["conflicts"] = std::move(kinds);
  }
  return out;
}

// Each name is left out on its own, not written as null: a conflict with only its kind set becomes
// `{"kind":"both_modified"}`.
Json GitConflict::to_json() const {
  Json out = Json::object();
  out["kind"] = kind;
  if (from) out["from"] = *from;
  if (ours) out["ours"] = *ours;
  if (theirs) out["theirs"] = *theirs;
  return out;
}

Json GitMergeInProgress::to_json() const {
  Json out = Json::object();
  out["heads"] = texts(heads);
  out["message"] = message;
  out["unresolved"] = texts(unresolved);
  return out;
}

// `OrderedJson` keeps the order of insertion, so the order of these statements is the order in the
// body, and moving one changes the output. What `body` already holds stays in front. With
// `is_repo` false and nothing else set, `{"is_repo":false}` is added.
void GitSummary::write_json(std::string& body) const {
  OrderedJson out = OrderedJson::object();
  out["is_repo"] = is_repo;
  if (branch) out["branch"] = *branch;
  if (head_hash) out["head_hash"] = *head_hash;
  if (head_short) out["head_short"] = *head_short;
  if (summary) out["summary"] = *summary;
  if (error) out["error"] = *error;
  body += to_compact(out);
}

Json GitWorktreeChange::to_json() const {
  Json out = Json::object();
  out["path"] = path;
  out["code"] = code;
  out["originalPath"] = nullable(original_path);
  return out;
}

Json GitWorktreeChanges::to_json() const {
  Json out = record("GitWorktreeChanges");
  out["root"] = root;
  out["projectGeneration"] = nullable(project_generation);
  out["base"] = base;
  out["isRepository"] = is_repository;
  out["changes"] = list(changes);
  out["truncated"] = truncated;
  return out;
}

// Kind and encoding are constants; `value` goes in as it stands, with no conversion to UTF-8 here.
Json GitTextPayload::to_json() const {
  Json out = Json::object();
  out["payloadKind"] = "string";
  out["encoding"] = "utf-8";
  out["value"] = value;
  return out;
}

// Writes beside the caller's own members, not into a nested object, so these keys must stay
// distinct from those of `GitDiffFile` and `GitDiffHunksSummary`. Both call it only when a
// suppression is set: `contentSuppressed` is then true, and otherwise missing, never false.
void DiffSuppression::write(Json& out) const {
  out["contentSuppressed"] = true;
  out["suppressedReason"] = reason;
  out["displayText"] = display_text;
  if (line_byte_limit) out["lineByteLimit"] = *line_byte_limit;
}

Json GitDiffFile::to_json() const {
  Json out = Json::object();
  out["relativePath"] = relative_path;
  out["status"] = status;
  out["patch"] = patch.to_json();
  if (suppression) suppression->write(out);
  return out;
}

Json GitDiffResult::to_json() const {
  Json out = record("GitDiffResult");
  out["root"] = root;
  out["projectGeneration"] = nullable(project_generation);
  out["base"] = base;
  out["paths"] = texts(paths);
  out["files"] = list(files);
  return out;
}

Json GitDiffHunkLine::to_json() const {
  Json out = Json::object();
  out["type"] = type;
  out["text"] = text;
  return out;
}

Json GitDiffHunk::to_json() const {
  Json out = Json::object();
  out["oldStart"] = old_start;
  out["oldLines"] = old_lines;
  out["newStart"] = new_start;
  out["newLines"] = new_lines;
  out["lines"] = list(lines);
  return out;
}

Json GitDiffHunksSummary::to_json() const {
  Json out = Json::object();
  out["added"] = added;
  out["deleted"] = deleted;
  out["tracked"] = tracked;
  if (status) out["status"] = *status;
  if (suppression) suppression->write(out);
  return out;
}

Json GitDiffHunks::to_json() const {
  Json out = record("GitDiffHunks");
  out["root"] = root;
  out["projectGeneration"] = nullable(project_generation);
  out["relativePath"] = relative_path;
  out["base"] = base;
  out["hunks"] = list(hunks);
  out["summary"] = summary.to_json();
  return out;
}

// Does not look at `oversized_bytes`: called directly on an oversized blob without content, it
// would report `found` as false. `to_reply()` makes that check first.
Json GitHeadBlobResult::to_json() const {
  Json out = record("GitHeadBlobResult");
  out["root"] = root;
  out["relativePath"] = relative_path;
  out["found"] = content.has_value();
  out["content"] = content ? content->to_json() : Json();
  out["head"] = nullable(head);
  return out;
}

Result<Json> GitHeadBlobResult::to_reply() const {
  // The presence of the count decides, not its size; the limit is not compared here. A count of
  // 20000000 for `a.bin` gives "the file at a.bin has 20000000 bytes, more than a pipe frame can
  // carry".
  if (oversized_bytes) {
    return fail("the file at " + relative_path + " has " + std::to_string(*oversized_bytes) +
                " bytes, more than a pipe frame can carry");
  }
  return to_json();
}

Json GitPathIndex::to_json() const {
  Json out = record("GitPathIndex");
  out["root"] = root;
  out["projectGeneration"] = nullable(project_generation);
  out["isRepository"] = is_repository;
  out["paths"] = texts(paths);
  out["source"] = source;
  out["truncated"] = truncated;
  return out;
}

Json GitHistoryCommit::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["short"] = short_id;
  out["summary"] = nullable(summary);
  out["authorName"] = nullable(author_name);
  out["authorEmail"] = nullable(author_email);
  out["time"] = time;
  return out;
}

Json GitHistoryResult::to_json() const {
  Json out = record("GitHistoryResult");
  out["root"] = root;
  out["projectGeneration"] = nullable(project_generation);
  out["commits"] = list(commits);
  return out;
}

Json GitCommitInfo::to_json() const {
  Json out = Json::object();
  out["hash"] = hash;
  out["shortHash"] = short_hash;
  out["summary"] = nullable(summary);
  out["author"] = nullable(author);
  out["date"] = date;
  return out;
}

Json GitCommitInfoResult::to_json() const {
  Json out = record("GitCommitInfoResult");
  out["root"] = root;
  out["projectGeneration"] = nullable(project_generation);
  // As with a head blob, `found` is derived, so a missing commit is a successful reply with false
  // and null, not an error.
  out["found"] = commit.has_value();
  out["commit"] = commit ? commit->to_json() : Json();
  return out;
}

Json GitBranchItem::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["current"] = current;
  out["remote"] = remote;
  return out;
}

Json GitBranchList::to_json() const {
  Json out = record("GitBranchList");
  out["root"] = root;
  out["current"] = nullable(current);
  out["branches"] = list(branches);
  return out;
}

Json GitRemoteItem::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["fetchUrl"] = nullable(fetch_url);
  out["pushUrl"] = nullable(push_url);
  return out;
}

Json GitRemoteList::to_json() const {
  Json out = record("GitRemoteList");
  out["root"] = root;
  out["remotes"] = list(remotes);
  return out;
}

// `ok` and `statusInvalidated` are constants, so this record can only describe an operation that
// was done; a `warning` leaves `ok` true.
Json GitMutationResult::to_json() const {
  Json out = record("GitMutationResult");
  out["root"] = root;
  out["operation"] = operation;
  out["ok"] = true;
  out["changedPaths"] = texts(changed_paths);
  out["statusInvalidated"] = true;
  if (warning) out["warning"] = *warning;
  return out;
}

Json GitRestorePreview::to_json() const {
  Json out = Json::object();
  out["path"] = path;
  out["commit"] = commit;
  out["state"] = state;
  out["staged"] = staged;
  // `delete` is a C++ keyword too, hence `delete_file` for the member.
  out["delete"] = delete_file;
  return out;
}

// The status is fixed, as a start reply has no other; later states travel in `GitJobProgress`.
Json GitJobStarted::to_json() const {
  Json out = job_record("GitJobStarted", identity);
  out["status"] = "running";
  out["message"] = message;
  return out;
}

Json GitJobProgressDetail::to_json() const {
  Json out = Json::object();
  out["completed"] = completed;
  out["total"] = total;
  out["detail"] = detail;
  return out;
}

Json GitJobProgressError::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["message"] = message;
  return out;
}

Json GitJobProgress::to_json() const {
  Json out = job_record("GitJobProgress", identity);
  out["status"] = status;
  out["message"] = message;
  out["progress"] = progress.to_json();
  // `result` is already a JSON value and is nested unchanged. It and `error` are tested
  // separately, and neither is checked against `status`: whoever fills the record keeps the three
  // consistent.
  if (result) out["result"] = *result;
  if (error) out["error"] = error->to_json();
  out["sequence"] = sequence;
  return out;
}

// Starts from `record()`, not `job_record()`, because it holds only the two ids and no full
// `GitJobIdentity`. A job that was not found is still written as an ordinary record, told by `ok`
// and `status`.
Json GitJobCancelResult::to_json() const {
  Json out = record("GitJobCancelResult");
  out["jobId"] = job_id;
  out["opId"] = op_id;
  out["ok"] = ok;
  out["status"] = status;
  return out;
}

}  // namespace zov::server::git
