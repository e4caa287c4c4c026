#pragma once
// The params of the `git.` methods: which record each method takes, their decoding and
// filling from the envelope, and the fields each method requires before any repository
// is touched.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request_types/decode.hpp"
#include "request_types/pipe_error.hpp"

namespace zov::server::records {

struct GitProviderRequest {
  std::optional<std::string> root;
  std::optional<std::uint64_t> project_generation;
  std::optional<std::string> relative_path;
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::string> base;
  std::optional<std::string> rev;
  std::optional<bool> cached;
  std::optional<bool> staged;
  std::optional<std::string> message;
  std::optional<std::string> name;
  std::optional<std::string> branch;
  std::optional<std::string> target;
  std::optional<std::string> remote;
  std::optional<std::string> remote_name;
  std::optional<std::string> fetch_url;
  std::optional<std::string> push_url;
  std::optional<std::string> url;
  std::optional<std::string> destination;
  std::optional<std::uint64_t> limit;
  std::optional<bool> force;
  std::optional<std::uint64_t> depth;
  std::optional<bool> rebase;
  std::optional<std::string> expected_restore_state;
  static const Declaration<GitProviderRequest>& declaration();

  // The page or result limit of git.worktreeChanges.get, git.pathIndex.list and git.history.
  std::uint64_t limit_for(std::string_view method) const;
  // Whether the method goes through the restore guard: git.restore whenever `rev` or
  // `expectedRestoreState` is given (else it restores from HEAD unguarded), git.unstage
  // only with `expectedRestoreState`.
  bool restore_guarded(std::string_view method) const;
  // The guard: `expectedRestoreState` must equal, byte for byte, the state token of a
  // fresh preview of this request; absent, or any other text, is refused.
  std::expected<void, PipeError> check_restore_state(std::string_view fresh_state) const;
};

struct GitSnapshotRequest {
  std::optional<std::string> root;
  std::optional<std::uint64_t> project_generation;
  std::optional<bool> include_status;
  std::optional<bool> include_decorations;
  std::optional<std::string> untracked;
  static const Declaration<GitSnapshotRequest>& declaration();

  bool wants_status() const { return include_status.value_or(true); }
  bool wants_decorations() const { return include_decorations.value_or(true); }
  bool walks_status() const { return wants_status() || wants_decorations(); }
  bool lists_untracked() const { return untracked != "none"; }
};

struct GitJobCancelRequest {
  std::optional<std::string> job_id;
  std::optional<std::string> op_id;
  std::optional<std::string> reason;
  static const Declaration<GitJobCancelRequest>& declaration();

  // `jobId` when given, else `opId`. When neither is given or the choice is blank
  // nothing is cancelled and the reply carries the error text instead.
  std::expected<std::string, std::string> key() const;
};

// The short form of a commit id in git replies: its first 7 characters (a shorter id
// whole).
std::string short_commit_id(std::string_view id);

enum class GitRecordKind { provider, provider_job, snapshot, job_cancel, history };

// The record a method takes; none for a method the git handler does not serve.
std::optional<GitRecordKind> git_record_kind(std::string_view method);

// Decoding (absent params: an empty object) and filling `root` and
// `projectGeneration` from the envelope.
std::expected<GitProviderRequest, PipeError> read_git_provider(bool job, std::optional<Json> params,
                                                               const EnvelopeContext& envelope);
std::expected<GitSnapshotRequest, PipeError> read_git_snapshot(std::optional<Json> params,
                                                               const EnvelopeContext& envelope);
std::expected<GitJobCancelRequest, PipeError> read_git_job_cancel(std::optional<Json> params);

// The fields `method` requires, in the order they are checked (git.missingRoot,
// git.missingPath, git.missingPaths, git.missingMessage, git.missingName, git.missingUrl,
// git.missingDestination). Whether `root` lies in a repository is the service's check.
std::expected<void, PipeError> check_git_requirements(std::string_view method, const GitProviderRequest& request);

}  // namespace zov::server::records
