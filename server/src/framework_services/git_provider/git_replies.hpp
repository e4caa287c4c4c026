#pragma once
// The reply records of the git service. Each writes itself into a JSON object value member by
// member; the value keeps its members sorted by name, which is their order on the pipe. Absent
// optional members are null unless a record leaves them out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::server::git {

// Stand-alone records carry `dto` and `version` 1; nested ones and GitRestorePreview carry neither.

struct GitHeadRef {
  std::string full;
  std::string short_id;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

// One conflicted path of the index, by the stages it holds: "both_modified", "both_added",
// "deleted_by_us", "deleted_by_them", "added_by_us", "added_by_them", "both_deleted", or
// "renamed_by_both" for each of the three paths of a file both sides renamed apart (`from` the
// old name, `ours` and `theirs` each side's new one).
struct GitConflict {
  std::string kind;
  std::optional<std::string> from;
  std::optional<std::string> ours;
  std::optional<std::string> theirs;
  Json to_json() const;
  friend bool operator==(const GitConflict&, const GitConflict&) = default;
};

// A merge that stopped before its commit (MERGE_HEAD): the commits merged into HEAD, and the
// message git prepared for it with its comment lines taken out; `unresolved` the staged paths whose
// text still holds conflict markers.
struct GitMergeInProgress {
  std::vector<std::string> heads;
  std::string message;
  std::vector<std::string> unresolved;
  Json to_json() const;
  friend bool operator==(const GitMergeInProgress&, const GitMergeInProgress&) = default;
};

// `merge` and `conflicts` are left out while there is no merge and no conflict.
struct GitSnapshot {
  std::string root;
  std::string project_path;
  std::optional<std::uint64_t> project_generation;
  bool is_repository = false;
  std::optional<std::string> branch;
  bool detached = false;
  std::optional<GitHeadRef> head;
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
  std::vector<std::string> staged;
  std::vector<std::string> unstaged;
  std::vector<std::string> untracked;
  std::map<std::string, std::string> statuses;
  std::optional<GitMergeInProgress> merge;
  std::map<std::string, GitConflict> conflicts;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

// Written straight into an HTTP body in declared order; absent members are left out.
struct GitSummary {
  bool is_repo = false;
  std::optional<std::string> branch;
  std::optional<std::string> head_hash;
  std::optional<std::string> head_short;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  // Appends the record as compact JSON text.
  void write_json(std::string& body) const;
  friend bool operator==(const GitSummary&, const GitSummary&) = default;
};

struct GitWorktreeChange {
  std::string path;
  std::string code;
  std::optional<std::string> original_path;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
  friend bool operator==(const GitWorktreeChange& a, const GitWorktreeChange& b) {
    return a.path == b.path && a.code == b.code && a.original_path == b.original_path;
  }
};

struct GitWorktreeChanges {
  std::string root;
  std::optional<std::uint64_t> project_generation;
  std::string base;
  bool is_repository = false;
  std::vector<GitWorktreeChange> changes;
  bool truncated = false;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitTextPayload {
  std::string value;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

// Why a diff body is withheld, shared by GitDiffFile and GitDiffHunksSummary.
struct DiffSuppression {
  std::string reason;        // "oversizedDiffLine" or "wholeFileStatusOnly"
  std::string display_text;  // the notice shown instead
  std::optional<std::uint64_t> line_byte_limit;
  void write(Json& out) const;
  friend bool operator==(const DiffSuppression&, const DiffSuppression&) = default;
};

struct GitDiffFile {
  std::string relative_path;
  std::string status;
  GitTextPayload patch;
  std::optional<DiffSuppression> suppression;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitDiffResult {
  std::string root;
  std::optional<std::uint64_t> project_generation;
  std::string base;
  std::vector<std::string> paths;
  std::vector<GitDiffFile> files;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitDiffHunkLine {
  std::string type;  // "context", "add" or "del"
  std::string text;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
  friend bool operator==(const GitDiffHunkLine& a, const GitDiffHunkLine& b) { return a.type == b.type && a.text == b.text; }
};

struct GitDiffHunk {
  std::uint32_t old_start = 0;
  std::uint32_t old_lines = 0;
  std::uint32_t new_start = 0;
  std::uint32_t new_lines = 0;
  std::vector<GitDiffHunkLine> lines;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitDiffHunksSummary {
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  bool tracked = false;
  std::optional<std::string> status;  // left out when absent
  std::optional<DiffSuppression> suppression;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitDiffHunks {
  std::string root;
  std::optional<std::uint64_t> project_generation;
  std::string relative_path;
  std::string base;
  std::vector<GitDiffHunk> hunks;
  GitDiffHunksSummary summary;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitHeadBlobResult {
  std::string root;
  std::string relative_path;
  std::optional<GitTextPayload> content;  // `found` is whether it is present
  std::optional<std::string> head;
  // Set instead of `content` for a blob no pipe frame can carry: the record then cannot be written.
  std::optional<std::uint64_t> oversized_bytes;
  Json to_json() const;
  Result<Json> to_reply() const;
};

struct GitPathIndex {
  std::string root;
  std::optional<std::uint64_t> project_generation;
  bool is_repository = false;
  std::vector<std::string> paths;
  std::string source;  // "git-index" or "not-repository"
  bool truncated = false;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitHistoryCommit {
  std::string id;
  std::string short_id;
  std::optional<std::string> summary;
  std::optional<std::string> author_name;
  std::optional<std::string> author_email;
  std::int64_t time = 0;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitHistoryResult {
  std::string root;
  std::optional<std::uint64_t> project_generation;
  std::vector<GitHistoryCommit> commits;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitCommitInfo {
  std::string hash;
  std::string short_hash;
  std::optional<std::string> summary;
  std::optional<std::string> author;
  std::string date;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitCommitInfoResult {
  std::string root;
  std::optional<std::uint64_t> project_generation;
  std::optional<GitCommitInfo> commit;  // `found` is whether it is present
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitBranchItem {
  std::string name;
  bool current = false;
  bool remote = false;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitBranchList {
  std::string root;
  std::optional<std::string> current;
  std::vector<GitBranchItem> branches;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitRemoteItem {
  std::string name;
  std::optional<std::string> fetch_url;
  std::optional<std::string> push_url;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitRemoteList {
  std::string root;
  std::vector<GitRemoteItem> remotes;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

// `warning` (left out when none) says what the operation, done, left undone.
struct GitMutationResult {
  std::string root;
  std::string operation;
  std::vector<std::string> changed_paths;
  std::optional<std::string> warning;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

// No `dto` or `version`.
struct GitRestorePreview {
  std::string path;
  std::string commit;
  std::string state;
  bool staged = false;
  bool delete_file = false;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

// The members the start reply of a job and each of its notifications share.
struct GitJobIdentity {
  std::string job_id;
  std::string op_id;
  std::string type;       // "git_clone", "git_pull" or "git_push"
  std::string operation;  // "clone", "pull" or "push"
  std::string root;
  std::optional<std::uint64_t> project_generation;  // null when absent
};

struct GitJobStarted {
  GitJobIdentity identity;
  std::string message;  // "Starting clone" ...
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitJobProgressDetail {
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::string detail;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

// A failed job's error: the code and message its pipe error would carry.
struct GitJobProgressError {
  std::string code;
  std::string message;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
  friend bool operator==(const GitJobProgressError&, const GitJobProgressError&) = default;
};

struct GitJobProgress {
  GitJobIdentity identity;
  std::string status;  // "running", "succeeded", "failed" or "cancelled"
  std::string message;
  GitJobProgressDetail progress;
  std::optional<Json> result;                // left out when absent
  std::optional<GitJobProgressError> error;  // left out when absent
  std::uint64_t sequence = 0;
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

struct GitJobCancelResult {
  std::string job_id;
  std::string op_id;
  bool ok = false;
  std::string status;  // "cancelling" or "not_found"
  Json to_json() const;
  Result<Json> to_reply() const { return to_json(); }
};

}  // namespace zov::server::git
