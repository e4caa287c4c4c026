#pragma once
// The commit graph of a repository for a history session: a snapshot of its references (with
// the current branch's upstream and a base branch to compare against) and a topological commit
// walk served page by page.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "framework_services/git_provider/git_handles.hpp"
#include "zov/core/json.hpp"

namespace zov::server::history {

struct GraphRef {
  std::string name;  // full reference name
  std::string commit_id;
  Json to_json() const;
  friend bool operator==(const GraphRef&, const GraphRef&) = default;
};

struct GraphSnapshot {
  std::string snapshot_id;  // 64 hex digits over the snapshot's content
  std::optional<std::string> head_id;
  std::optional<std::string> head_ref;  // "HEAD" when detached
  std::optional<GraphRef> upstream_ref;
  std::optional<GraphRef> base_ref;
  std::vector<GraphRef> refs;  // branches, remote-tracking branches and tags, by name
  Json to_json() const;
};

struct GraphCommit {
  std::string id;
  std::vector<std::string> parent_ids;
  std::string subject;
  std::string author;
  std::int64_t timestamp = 0;  // committer time
  Json to_json() const;
};

struct GraphPage {
  std::string snapshot_id;
  std::uint64_t offset = 0;
  std::vector<GraphCommit> commits;
  bool complete = false;
  Json to_json() const;
};

enum class HistoryReadErrorKind { git, cancelled, invalid_page_size, metadata_limit, reader_failed };

struct HistoryReadError {
  HistoryReadErrorKind kind;
  std::string detail;  // libgit2's message, or the item over its limit
  // The text the app receives.
  std::string text() const;
  friend bool operator==(const HistoryReadError&, const HistoryReadError&) = default;
};

template <class T>
using HistoryResult = std::expected<T, HistoryReadError>;

// Owned by one history worker, with the repository it borrows.
struct HistoryGraphReader {
  GraphSnapshot snapshot;
  git_repository* repo = nullptr;
  git::RevwalkHandle walk;
  std::uint64_t delivered = 0;
  bool exhausted = false;
  bool failed = false;
};

HistoryResult<HistoryGraphReader> build_history_snapshot(git_repository* repo, const std::atomic<bool>& cancel);
// The next `limit` (1 to 500) commits; a failed read leaves the reader failed for good.
HistoryResult<GraphPage> build_history_page(HistoryGraphReader& reader, std::uint64_t limit,
                                            const std::atomic<bool>& cancel);

}  // namespace zov::server::history
