#pragma once
// Inside a history session: the files one commit changed against its first parent, pages of them
// with line counts, and the old and new text of one file.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "framework_services/git_provider/git_handles.hpp"
#include "zov/core/json.hpp"

namespace zov::server::history {

// A commit's changed-file set, kept by the worker until another commit is asked for.
struct HistoryCommitFiles {
  std::string commit_id;
  std::optional<std::string> parent_id;
  git_repository* repo = nullptr;
  git::DiffHandle diff;  // first parent's tree to the commit's tree, renames found
};

struct Counts {
  std::string state;  // "ready", "binary", "tooLarge" or "unavailable"
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
};

struct FileSummary {
  std::uint64_t index = 0;
  std::string status;
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  std::optional<std::string> old_blob;
  std::optional<std::string> new_blob;
  Counts counts;
};

struct GitHistoryFilesPage {
  std::string commit_id;
  std::optional<std::string> parent_id;
  std::uint64_t offset = 0;
  std::vector<FileSummary> files;
  std::optional<std::uint64_t> next_offset;
  std::uint64_t total_files = 0;
};

struct BlobSide {
  std::string state;  // "absent", "text", "binary", "tooLarge", "invalidUtf8" or "unsupported"
  std::string path;
  std::string id;
  std::string text;
};

struct GitHistoryBlobPair {
  std::string commit_id;
  std::optional<std::string> parent_id;
  std::uint64_t index = 0;
  BlobSide original;
  BlobSide modified;
};

template <class T>
using HistoryTextResult = std::expected<T, std::string>;

HistoryTextResult<HistoryCommitFiles> history_commit_files(git_repository* repo, std::string_view commit_id,
                                                           const std::atomic<bool>& cancel);
HistoryTextResult<GitHistoryFilesPage> history_files_page(const HistoryCommitFiles& files, std::uint64_t offset,
                                                          std::uint64_t limit, const std::atomic<bool>& cancel);
HistoryTextResult<GitHistoryBlobPair> history_blob_pair(const HistoryCommitFiles& files, std::uint64_t index,
                                                        const std::atomic<bool>& cancel);
// A side's path; none when it has no object id or no path.
HistoryTextResult<std::optional<std::string>> history_path_text(const git_diff_file& side);

Json serialize_history_files_page(const GitHistoryFilesPage& page);
Json serialize_history_file_summary(const FileSummary& summary);
Json serialize_history_counts(const Counts& counts);
Json serialize_history_blob_pair(const GitHistoryBlobPair& pair);
Json serialize_history_blob_side(const BlobSide& side);

}  // namespace zov::server::history
