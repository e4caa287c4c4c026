#include "framework_services/history/history_files.hpp"

#include "zov/core/utf8.hpp"

namespace zov::server::history {
namespace {

using git::oid_hex;

constexpr std::uint64_t kMaxCountedBlob = 16'777'216;
constexpr std::uint64_t kMaxTextBlob = 384'000;
constexpr std::size_t kMaxChangedFiles = 20000;
constexpr std::uint16_t kSubmoduleMode = 0160000;

const std::string kCancelled = "History read cancelled";
const std::string kOutOfRange = "History file index out of range";

std::unexpected<std::string> git_text() { return std::unexpected(git::last_git_error_text()); }

bool is_full_commit_id(std::string_view id) {
  return id.size() == 40 && std::ranges::all_of(id, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::optional<std::string> blob_of(const git_diff_file& side) {
  if (git_oid_is_zero(&side.id)) return std::nullopt;
  return oid_hex(side.id);
}

std::string status_text(git_delta_t status) {
  switch (status) {
    case GIT_DELTA_ADDED: return "added";
    case GIT_DELTA_DELETED: return "deleted";
    case GIT_DELTA_MODIFIED: return "modified";
    case GIT_DELTA_RENAMED: return "renamed";
    case GIT_DELTA_COPIED: return "copied";
    case GIT_DELTA_TYPECHANGE: return "typeChanged";
    default: return "unsupported";
  }
}

// The counts of the file at `index`; an error text when a read fails.
HistoryTextResult<Counts> file_counts(const HistoryCommitFiles& files, std::size_t index, const std::atomic<bool>& cancel) {
  const git_diff_delta* delta = git_diff_get_delta(files.diff.get(), index);
  if (delta == nullptr) return std::unexpected(kOutOfRange);
  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, files.repo) != 0) return git_text();
  git::OdbHandle odb(odb_raw);
  for (const git_diff_file* side : {&delta->old_file, &delta->new_file}) {
    if (git_oid_is_zero(&side->id)) continue;
    if (cancel.load()) return std::unexpected(kCancelled);
    if (side->mode == kSubmoduleMode) return Counts{"unavailable"};
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    if (git_odb_read_header(&size, &type, odb.get(), &side->id) != 0) return git_text();
    if (type != GIT_OBJECT_BLOB) return Counts{"unavailable"};
    if (size > kMaxCountedBlob) return Counts{"tooLarge"};
  }
  git_patch* patch_raw = nullptr;
  if (git_patch_from_diff(&patch_raw, files.diff.get(), index) != 0) return git_text();
  git::PatchHandle patch(patch_raw);
  if (cancel.load()) return std::unexpected(kCancelled);
  delta = git_diff_get_delta(files.diff.get(), index);
  if (delta == nullptr) return std::unexpected(kOutOfRange);
  if ((delta->old_file.flags & GIT_DIFF_FLAG_BINARY) || (delta->new_file.flags & GIT_DIFF_FLAG_BINARY)) {
    return Counts{"binary"};
  }
  if (!patch) return Counts{"ready", 0, 0};
  std::size_t context = 0, additions = 0, deletions = 0;
  if (git_patch_line_stats(&context, &additions, &deletions, patch.get()) != 0) return git_text();
  return Counts{"ready", additions, deletions};
}

HistoryTextResult<BlobSide> history_blob_side(git_repository* repo, const git_diff_file& side) {
  auto path = history_path_text(side);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return BlobSide{"absent", {}, {}, {}};
  BlobSide out{"", std::move(**path), oid_hex(side.id), ""};
  if (side.mode == kSubmoduleMode) {
    out.state = "unsupported";
    return out;
  }
  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, repo) != 0) return git_text();
  git::OdbHandle odb(odb_raw);
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&size, &type, odb.get(), &side.id) != 0) return git_text();
  if (type != GIT_OBJECT_BLOB) {
    out.state = "unsupported";
    return out;
  }
  if (size > kMaxTextBlob) {
    out.state = "tooLarge";
    return out;
  }
  git_blob* blob_raw = nullptr;
  if (git_blob_lookup(&blob_raw, repo, &side.id) != 0) return git_text();
  git::BlobHandle blob(blob_raw);
  const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                               static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  if (git_blob_is_binary(blob.get())) {
    out.state = "binary";
  } else if (!is_valid_utf8(bytes)) {
    out.state = "invalidUtf8";
  } else {
    out.state = "text";
    out.text = std::string(bytes);
  }
  return out;
}

}  // namespace

HistoryTextResult<std::optional<std::string>> history_path_text(const git_diff_file& side) {
  if (git_oid_is_zero(&side.id) || side.path == nullptr) return std::optional<std::string>();
  if (!is_valid_utf8(side.path)) return std::unexpected(std::string("Historical path is not UTF-8"));
  return std::optional<std::string>(side.path);
}

HistoryTextResult<HistoryCommitFiles> history_commit_files(git_repository* repo, std::string_view commit_id,
                                                           const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected(kCancelled);
  if (!is_full_commit_id(commit_id)) return std::unexpected(std::string("History requires a full commit ID"));
  git_oid id;
  if (git_oid_fromstrn(&id, commit_id.data(), commit_id.size()) != 0) return git_text();
  ::git_commit* commit_raw = nullptr;
  if (git_commit_lookup(&commit_raw, repo, &id) != 0) return git_text();
  git::CommitHandle commit(commit_raw);
  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, commit.get()) != 0) return git_text();
  git::TreeHandle tree(tree_raw);
  HistoryCommitFiles files;
  files.commit_id = oid_hex(id);
  files.repo = repo;
  git::TreeHandle parent_tree;
  if (git_commit_parentcount(commit.get()) > 0) {
    ::git_commit* parent_raw = nullptr;
    if (git_commit_parent(&parent_raw, commit.get(), 0) != 0) return git_text();
    git::CommitHandle parent(parent_raw);
    files.parent_id = oid_hex(*git_commit_id(parent.get()));
    git_tree* parent_tree_raw = nullptr;
    if (git_commit_tree(&parent_tree_raw, parent.get()) != 0) return git_text();
    parent_tree.reset(parent_tree_raw);
  }
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.context_lines = 0;
  options.max_size = static_cast<git_off_t>(kMaxCountedBlob);
  ::git_diff* diff_raw = nullptr;
  if (git_diff_tree_to_tree(&diff_raw, repo, parent_tree.get(), tree.get(), &options) != 0) return git_text();
  files.diff.reset(diff_raw);
  if (cancel.load()) return std::unexpected(kCancelled);
  if (git_diff_num_deltas(files.diff.get()) > kMaxChangedFiles) {
    return std::unexpected(std::string("History commit exceeds 20000 changed files"));
  }
  git_diff_find_options find = GIT_DIFF_FIND_OPTIONS_INIT;
  find.flags = GIT_DIFF_FIND_RENAMES;
  find.rename_limit = 200;
  if (git_diff_find_similar(files.diff.get(), &find) != 0) return git_text();
  if (cancel.load()) return std::unexpected(kCancelled);
  return files;
}

HistoryTextResult<GitHistoryFilesPage> history_files_page(const HistoryCommitFiles& files, std::uint64_t offset,
                                                          std::uint64_t limit, const std::atomic<bool>& cancel) {
  const std::uint64_t total = git_diff_num_deltas(files.diff.get());
  if (limit < 1 || limit > 100 || offset > total) return std::unexpected(std::string("Invalid history file page"));
  const std::uint64_t end = std::min(total, offset + limit);
  GitHistoryFilesPage page;
  page.commit_id = files.commit_id;
  page.parent_id = files.parent_id;
  page.offset = offset;
  page.total_files = total;
  for (std::uint64_t index = offset; index < end; ++index) {
    if (cancel.load()) return std::unexpected(kCancelled);
    const git_diff_delta* delta = git_diff_get_delta(files.diff.get(), index);
    if (delta == nullptr) return std::unexpected(kOutOfRange);
    FileSummary summary;
    summary.index = index;
    summary.status = status_text(delta->status);
    auto old_path = history_path_text(delta->old_file);
    if (!old_path) return std::unexpected(std::move(old_path.error()));
    auto new_path = history_path_text(delta->new_file);
    if (!new_path) return std::unexpected(std::move(new_path.error()));
    summary.old_path = std::move(*old_path);
    summary.new_path = std::move(*new_path);
    summary.old_blob = blob_of(delta->old_file);
    summary.new_blob = blob_of(delta->new_file);
    auto counts = file_counts(files, index, cancel);
    if (!counts) return std::unexpected(std::move(counts.error()));
    summary.counts = std::move(*counts);
    page.files.push_back(std::move(summary));
  }
  if (cancel.load()) return std::unexpected(kCancelled);
  if (end < total) page.next_offset = end;
  return page;
}

HistoryTextResult<GitHistoryBlobPair> history_blob_pair(const HistoryCommitFiles& files, std::uint64_t index,
                                                        const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected(kCancelled);
  const git_diff_delta* delta = index < git_diff_num_deltas(files.diff.get()) ? git_diff_get_delta(files.diff.get(), index) : nullptr;
  if (delta == nullptr) return std::unexpected(kOutOfRange);
  GitHistoryBlobPair pair;
  pair.commit_id = files.commit_id;
  pair.parent_id = files.parent_id;
  pair.index = index;
  auto original = history_blob_side(files.repo, delta->old_file);
  if (!original) return std::unexpected(std::move(original.error()));
  if (cancel.load()) return std::unexpected(kCancelled);
  auto modified = history_blob_side(files.repo, delta->new_file);
  if (!modified) return std::unexpected(std::move(modified.error()));
  if (cancel.load()) return std::unexpected(kCancelled);
  pair.original = std::move(*original);
  pair.modified = std::move(*modified);
  return pair;
}

Json serialize_history_counts(const Counts& counts) {
  Json out = Json::object();
  out["state"] = counts.state;
  if (counts.state == "ready") {
    out["additions"] = counts.additions;
    out["deletions"] = counts.deletions;
  }
  return out;
}

Json serialize_history_file_summary(const FileSummary& summary) {
  Json out = Json::object();
  out["index"] = summary.index;
  out["status"] = summary.status;
  out["oldPath"] = nullable(summary.old_path);
  out["newPath"] = nullable(summary.new_path);
  out["oldBlob"] = nullable(summary.old_blob);
  out["newBlob"] = nullable(summary.new_blob);
  out["counts"] = serialize_history_counts(summary.counts);
  return out;
}

Json serialize_history_files_page(const GitHistoryFilesPage& page) {
  Json out = Json::object();
  out["dto"] = "GitHistoryFilesPage";
  out["version"] = 1;
  out["commitId"] = page.commit_id;
  out["parentId"] = nullable(page.parent_id);
  out["offset"] = page.offset;
  Json files = Json::array();
  for (const auto& file : page.files) files.push_back(serialize_history_file_summary(file));
  out["files"] = std::move(files);
  out["nextOffset"] = nullable(page.next_offset);
  out["totalFiles"] = page.total_files;
  return out;
}

Json serialize_history_blob_side(const BlobSide& side) {
  Json out = Json::object();
  out["state"] = side.state;
  if (side.state == "absent") return out;
  out["path"] = side.path;
  out["id"] = side.id;
  if (side.state == "text") out["text"] = side.text;
  return out;
}

Json serialize_history_blob_pair(const GitHistoryBlobPair& pair) {
  Json out = Json::object();
  out["dto"] = "GitHistoryBlobPair";
  out["version"] = 1;
  out["commitId"] = pair.commit_id;
  out["parentId"] = nullable(pair.parent_id);
  out["index"] = pair.index;
  out["original"] = serialize_history_blob_side(pair.original);
  out["modified"] = serialize_history_blob_side(pair.modified);
  return out;
}

}  // namespace zov::server::history
