/*
 * Changes a repository's index and working tree on request and answers with the changed state or a
 * typed error. Each mutation opens the repository itself, and all but the hard reset first resolve
 * the request's paths through required_paths. Staging gathers its changes in one walk, applies
 * them to the index in memory, and writes that index to disk as its last step, so a stop or
 * failure before then leaves the index file as it was. Guarded restore takes two calls:
 * guarded_restore fingerprints the file's state into a token, and restore_file or git_unstage goes
 * on only if check_restore_state computes the same token again.
 */
#include "framework_services/git_provider/git_mutations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework_services/git_provider/git_object_batch.hpp"
#include "zov/core/text.hpp"

namespace zov::server::git {
namespace {

// The status bits that tell of a difference between HEAD and the index. Bits about the working
// tree are left out, so a file edited but not staged does not count as staged in guarded_restore.
constexpr unsigned int kIndexFlags = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_DELETED |
                                     GIT_STATUS_INDEX_RENAMED | GIT_STATUS_INDEX_TYPECHANGE;

// Symbolic links, submodules and directories have other modes and fail this test, so guarded
// restore refuses them.
bool regular_mode(std::uint32_t mode) { return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE; }

// ENOTDIR counts too: when the directory "a" has been replaced by a file, lstat of "a/b" fails
// with it, and "a/b" is just as gone.
bool not_found(int error) { return error == ENOENT || error == ENOTDIR; }

// The errno value comes in as an argument because building the text may itself overwrite errno
// before strerror reads it.
GitServiceError io_error(std::string_view what, const fs::path& path, int error) {
  return GitServiceError::io(std::string(what) + " " + path_to_lossy_string(path) + ": " + std::strerror(error));
}

fs::path working_directory(git_repository* repo, const fs::path& root) { return repository_root_path(repo, root); }

// A request without a path list and one with an empty list both end in MissingPaths, so callers
// may take front() of the result without a check.
GitResult<std::vector<std::string>> required_paths(git_repository* repo, const fs::path& root,
                                                   const GitProviderRequest& request) {
  auto paths = collect_request_paths(repo, root, request);
  if (!paths) return git_fail(std::move(paths.error()));
  if (!*paths || (*paths)->empty()) return git_fail(GitErrorKind::MissingPaths);
  return std::move(**paths);
}

// libgit2 keeps one index object per open repository and hands out counted references to it, so a
// second call on the same `repo` sees entries changed in memory but not yet written.
GitResult<IndexHandle> repository_index(git_repository* repo) {
  git_index* raw = nullptr;
  if (git_repository_index(&raw, repo) != 0) return git_fail(git_failure());
  return IndexHandle(raw);
}

// An annotated tag is followed to its commit; a revision that names a tree or a blob is an error.
GitResult<CommitHandle> peel_commit(git_repository* repo, std::string_view revision) {
  // libgit2 gets a C string, which ends at the first NUL: without this check "main", a NUL and
  // more text would resolve as plain "main".
  if (auto refused = refuse_nul(revision, "revision"); !refused) return git_fail(std::move(refused.error()));
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, repo, std::string(revision).c_str()) != 0) return git_fail(git_failure());
  ObjectHandle object(raw);
  git_object* commit = nullptr;
  if (git_object_peel(&commit, object.get(), GIT_OBJECT_COMMIT) != 0) return git_fail(git_failure());
  return CommitHandle(reinterpret_cast<::git_commit*>(commit));
}

// Sets the index entries of exactly these paths (a directory covers its files) to the tree's,
// as a reset does, without reading the paths as glob patterns.
GitResult<void> reset_index_paths(git_repository* repo, git_tree* tree, const std::vector<std::string>& paths) {
  auto index = repository_index(repo);
  if (!index) return git_fail(std::move(index.error()));
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  PathspecArray pathspec(paths);
  options.pathspec = pathspec.value();
  ::git_diff* raw = nullptr;
  // The tree is the old side and the index the new one, so a delta's old_file is what the entry
  // has to become. Paths that already match give no delta and keep their entries.
  if (git_diff_tree_to_index(&raw, repo, tree, index->get(), &options) != 0) return git_fail(git_failure());
  DiffHandle diff(raw);
  const std::size_t deltas = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < deltas; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    // No rename detection is run on this diff, so a moved file comes as two deltas, a deletion and
    // an addition, and each is reset under its own path.
    const char* path = delta->old_file.path ? delta->old_file.path : delta->new_file.path;
    // The conflict stages of a path have to go before its plain entry is set, or the path would
    // still count as conflicted. A failure here does not end the reset, so its message is cleared
    // rather than left as libgit2's last error.
    if (git_index_conflict_remove(index->get(), path) != 0) git_error_clear();
    // An old side with a mode and an id means the tree has the file: its entry is put back.
    // Otherwise the file was added to the index since, and its entry is dropped while the file on
    // disk stays, now untracked.
    if (delta->old_file.mode != 0 && !git_oid_is_zero(&delta->old_file.id)) {
      git_index_entry entry{};
      entry.mode = delta->old_file.mode;
      entry.id = delta->old_file.id;
      entry.path = path;
      if (git_index_add(index->get(), &entry) != 0) return git_fail(git_failure());
    } else if (git_index_remove_bypath(index->get(), path) != 0) {
      return git_fail(git_failure());
    }
  }
  // One write after all paths: an error in the loop returns earlier and leaves the index file on
  // disk unchanged.
  if (git_index_write(index->get()) != 0) return git_fail(git_failure());
  return {};
}

// Needs a HEAD that resolves to a commit; git_unstage handles a branch without commits itself.
GitResult<void> reset_index_paths_to_head(git_repository* repo, const std::vector<std::string>& paths) {
  auto head = peel_commit(repo, "HEAD");
  if (!head) return git_fail(std::move(head.error()));
  git_tree* raw = nullptr;
  if (git_commit_tree(&raw, head->get()) != 0) return git_fail(git_failure());
  TreeHandle tree(raw);
  return reset_index_paths(repo, tree.get(), paths);
}

// Forced checkout of exactly these paths.
git_checkout_options forced_path_checkout(const PathspecArray& pathspec, unsigned int extra_flags = 0) {
  git_checkout_options options = GIT_CHECKOUT_OPTIONS_INIT;
  options.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH | extra_flags;
  // The options only point at the strings held by `pathspec`, so the caller must keep that object
  // alive until the checkout has run.
  options.paths = pathspec.value();
  return options;
}

// The request path with every component checked: no ".git", no symbolic link on the way, and
// the file itself (when it exists) a regular file.
GitResult<void> check_restore_components(const fs::path& workdir, const std::string& path) {
  fs::path walked = workdir;
  const fs::path relative(path);
  const auto last = std::prev(relative.end());
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    // Letter case is ignored because ".GIT" names the same directory on a file system that ignores
    // case.
    if (ascii_iequals(part->native(), ".git")) return git_fail(GitServiceError::invalid_path(path));
    walked /= *part;
    // lstat describes a link itself, where stat would look through it and the link check below
    // would not see it.
    struct stat info{};
    if (lstat(walked.c_str(), &info) != 0) {
      // A missing component is allowed, since a deleted file can be restored. The walk goes on
      // rather than returning, so the names after it are still compared with ".git".
      if (errno == ENOENT) continue;
      return git_fail(io_error("cannot read", walked, errno));
    }
    if (S_ISLNK(info.st_mode)) return git_fail(GitServiceError::invalid_path(path));
    if (part == last && !S_ISREG(info.st_mode)) return git_fail(GitServiceError::invalid_path(path));
  }
  return {};
}

// Only computes the id git would give these bytes as a blob; nothing is stored in the object
// database. Besides file contents, guarded_restore hashes its state text with it to get a token of
// fixed length.
GitResult<std::string> blob_id_of(std::string_view bytes) {
  git_oid id;
  if (git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0) return git_fail(git_failure());
  return oid_hex(id);
}

// "absent", or the file's blob id, size, modification time and permission bits.
GitResult<std::string> worktree_text(const fs::path& file) {
  struct stat info{};
  if (stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::string("absent");
    return git_fail(io_error("cannot read", file, errno));
  }
  // Checked before the file is opened, so a file already too big costs no read.
  if (static_cast<std::uint64_t>(info.st_size) > kGuardedRestoreByteLimit) {
    return git_fail(GitServiceError::unsupported("Guarded restore supports files up to 32 MiB"));
  }
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return git_fail(io_error("cannot open", file, errno));
  struct stat opened{};
  // Failures from here on are kept in `error` instead of returned at once, so the descriptor is
  // closed on every path and close() cannot overwrite the errno to report.
  int error = fstat(fd, &opened) != 0 ? errno : 0;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  // The file may grow after the size check, so the loop has its own bound. It goes on while at
  // most 33,554,432 bytes are held and adds at most 65,536 per read, so the buffer ends at
  // 33,619,968 bytes at worst, and the check after the loop refuses anything above the limit.
  while (error == 0 && bytes.size() <= kGuardedRestoreByteLimit) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  if (error != 0) return git_fail(io_error("cannot read", file, error));
  if (bytes.size() > kGuardedRestoreByteLimit) {
    return git_fail(GitServiceError::unsupported("Guarded restore supports files up to 32 MiB"));
  }
  // Time and permission bits are part of the text beside the id, so a touch or a chmod alone
  // changes the fingerprint even when the bytes are the same.
  auto id = blob_id_of(bytes);
  if (!id) return git_fail(std::move(id.error()));
  // The metadata of the descriptor that was read, so size, time and bits describe those bytes.
  return *id + ":" + std::to_string(bytes.size()) + ":" + std::to_string(opened.st_mtim.tv_sec) + "." +
         std::to_string(opened.st_mtim.tv_nsec) + ":" + std::to_string(opened.st_mode & 07777);
}

// Files at most kBatchedFileBytes big, when a stage has kBatchFiles of them or more, reach the disk
// through an ObjectBatch; the others are written loose as libgit2 writes them, a big file streamed.
// A batch holds at most about kBatchBytes of files before it is written out as a pack.
constexpr std::size_t kBatchFiles = 100;
// 1,048,576 bytes; a file of exactly this size still counts as small.
constexpr off_t kBatchedFileBytes = 1 << 20;
// 33,554,432 bytes, compared after a file has been added: a batch one byte short of it can take
// one more file of 1 MiB and reach 34,603,007 bytes before it is written.
constexpr std::size_t kBatchBytes = 32 << 20;

// The message holds only before git_index_write has run in git_stage, so a new stop check must
// come before that write as well.
GitServiceError staging_stopped(const std::string& reason) {
  return GitServiceError::git("staging stopped, nothing was staged: " + reason);
}

// One file a stage changes: what the index gets at `path`, or its removal.
struct Change {
  // Relative to the root of the working tree, as libgit2's diff gives it; stage_changes joins it
  // to `base` to find the file.
  std::string path;
  bool removed = false;
};

struct Walk {
  const GitInterrupt& interrupt;
  std::optional<std::string> stopped;  // why the walk ended early
};

// libgit2 calls this while the diff walks, and a non-zero return aborts the walk. The return code
// cannot carry the reason, so it is left in the payload for changed_files to read.
int stop_when_asked(const ::git_diff*, const char*, const char*, void* payload) {
  auto& walk = *static_cast<Walk*>(payload);
  walk.stopped = walk.interrupt.reason();
  return walk.stopped ? GIT_EUSER : 0;
}

// What libgit2's add-all would change below `named` (a directory covers its files; none: the whole
// tree), found in one walk of the working tree: new files (not ignored), changed and deleted ones,
// type changes. The paths match literally: add-all itself would read them as globs, and try every
// file against each of them.
GitResult<std::vector<Change>> changed_files(git_repository* repo, git_index* index,
                                             const std::optional<PathspecArray>& named,
                                             const GitInterrupt& interrupt) {
  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.flags = GIT_DIFF_INCLUDE_TYPECHANGE | GIT_DIFF_INCLUDE_UNTRACKED | GIT_DIFF_RECURSE_UNTRACKED_DIRS |
                  GIT_DIFF_DISABLE_PATHSPEC_MATCH;
  // Without `named` the pathspec stays empty, which libgit2 takes as every path.
  if (named) options.pathspec = named->value();
  Walk walk{interrupt, std::nullopt};
  options.progress_cb = stop_when_asked;
  options.payload = &walk;
  ::git_diff* raw = nullptr;
  const int walked = git_diff_index_to_workdir(&raw, repo, index, &options);
  // Tested before `walked`, because an aborted diff also returns non-zero and would otherwise be
  // reported as a failure of libgit2.
  if (walk.stopped) return git_fail(staging_stopped(*walk.stopped));
  if (walked != 0) return git_fail(git_failure());
  DiffHandle diff(raw);
  std::vector<Change> changes;
  const std::size_t deltas = git_diff_num_deltas(diff.get());
  changes.reserve(deltas);
  for (std::size_t i = 0; i < deltas; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    // The new side is the working tree: a file that does not exist there was deleted, and its path
    // is taken from the index side.
    if ((delta->new_file.flags & GIT_DIFF_FLAG_EXISTS) == 0) {
      changes.push_back({delta->old_file.path, true});
    } else {
      changes.push_back({delta->new_file.path, false});
    }
  }
  return changes;
}

// Applies the changes to the index as add-all would: small files, when many, through a batch.
GitResult<void> stage_changes(git_repository* repo, git_index* index, const fs::path& base,
                              const std::vector<Change>& changes, const GitInterrupt& interrupt) {
  // Small files are first collected, since whether to use a batch depends on how many there are.
  // The pointers refer to strings in `changes`, which must not be altered until the second loop is
  // done.
  std::vector<std::pair<const std::string*, std::size_t>> small;
  for (const auto& change : changes) {
    if (auto stop = interrupt.reason()) return git_fail(staging_stopped(*stop));
    struct stat info{};
    // Removals go straight to the index. A link, a file over the limit, or one that vanished after
    // the walk fails the test for small files and goes to git_index_add_bypath at once, which
    // reports an error if it cannot add it.
    if (change.removed) {
      if (git_index_remove_bypath(index, change.path.c_str()) != 0) return git_fail(git_failure());
    } else if (lstat((base / change.path).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
               info.st_size <= kBatchedFileBytes) {
      small.emplace_back(&change.path, static_cast<std::size_t>(info.st_size));
    } else if (git_index_add_bypath(index, change.path.c_str()) != 0) {
      return git_fail(git_failure());
    }
  }
  std::optional<ObjectBatch> batch;
  // 99 small files are added without a batch, 100 with one. It is started before the first of them
  // is added, because git_index_add_bypath writes the blob in the same call that sets the entry.
  if (small.size() >= kBatchFiles) {
    auto started = ObjectBatch::start(repo);
    if (!started) return git_fail(std::move(started.error()));
    batch.emplace(std::move(*started));
  }
  std::size_t held = 0;
  for (const auto& [path, size] : small) {
    if (auto stop = interrupt.reason()) return git_fail(staging_stopped(*stop));
    if (git_index_add_bypath(index, path->c_str()) != 0) return git_fail(git_failure());
    held += size;
    if (!batch) continue;
    // git_index_add_bypath does not return the blob's id, so it is read back from the entry just
    // set, at stage 0.
    if (const git_index_entry* entry = git_index_get_bypath(index, path->c_str(), 0)) batch->keep(entry->id);
    if (held >= kBatchBytes) {
      if (auto written = batch->write_pack(); !written) return written;
      held = 0;
    }
  }
  // Writes out the files added since the last full batch. This has to happen before git_stage
  // writes the index, or the index on disk would name blobs that are not on disk yet.
  if (batch) return batch->write_pack();
  return {};
}

}  // namespace

GitResult<unsigned int> status_or_empty(git_repository* repo, const std::string& path) {
  unsigned int flags = 0;
  const int rc = git_status_file(&flags, repo, path.c_str());
  // This happens for a path that is in neither HEAD, the index nor the working tree, for example a
  // file that exists only in the older commit it is to be restored from.
  if (rc == GIT_ENOTFOUND) return 0u;
  if (rc != 0) return git_fail(git_failure());
  return flags;
}

GitResult<GitMutationResult> git_stage(const GitProviderRequest& request, const GitInterrupt& interrupt) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  auto paths = required_paths(repo, opened->root, request);
  if (!paths) return git_fail(std::move(paths.error()));
  auto index = repository_index(repo);
  if (!index) return git_fail(std::move(index.error()));
  const fs::path base = working_directory(repo, opened->root);
  std::vector<std::string> present;
  bool whole_tree = false;
  for (const auto& path : *paths) {
    // The link itself is staged, never its target; only a path that is not there is a removal.
    struct stat info{};
    const fs::path file = base / path;
    if (lstat(file.c_str(), &info) != 0) {
      if (!not_found(errno)) return git_fail(io_error("cannot read", file, errno));
      // Nothing on disk tells whether the missing path was a file or a directory, so both removals
      // are tried. At least one finds nothing, which is no error, and a path the index does not
      // know is passed over.
      if (git_index_remove_bypath(index->get(), path.c_str()) != 0) git_error_clear();
      if (git_index_remove_directory(index->get(), path.c_str(), 0) != 0) git_error_clear();
      continue;
    }
    // An empty path is the root of the working tree; once one is given, the other names add
    // nothing and the walk takes no pathspec.
    whole_tree = whole_tree || path.empty();
    present.push_back(path);
  }
  // When all the paths were removals the walk must be skipped: an empty list of names would match
  // the whole tree and stage unrelated files.
  if (!present.empty()) {
    std::optional<PathspecArray> named;
    if (!whole_tree) named.emplace(std::move(present));
    auto changes = changed_files(repo, index->get(), named, interrupt);
    if (!changes) return git_fail(std::move(changes.error()));
    if (auto staged = stage_changes(repo, index->get(), base, *changes, interrupt); !staged) {
      return git_fail(std::move(staged.error()));
    }
  }
  // Past this point the index is written whole and the answer follows.
  if (auto stop = interrupt.reason()) return git_fail(staging_stopped(*stop));
  if (git_index_write(index->get()) != 0) return git_fail(git_failure());
  return mutation_result(repo, opened->root, "stage", std::move(*paths));
}

GitResult<GitMutationResult> git_unstage(const GitProviderRequest& request) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  auto paths = required_paths(repo, opened->root, request);
  if (!paths) return git_fail(std::move(paths.error()));
  // guarded_restore accepts a single file, so a request that carries a state and several paths is
  // refused here before anything is unstaged.
  if (request.expected_restore_state) {
    if (auto checked = check_restore_state(request); !checked) return git_fail(std::move(checked.error()));
  }
  git_object* head = nullptr;
  // When HEAD does not resolve, as before the first commit, there is no tree to reset to, and
  // unstaging a file means dropping its entry from the index.
  if (git_revparse_single(&head, repo, "HEAD") == 0) {
    git_object_free(head);
    if (auto reset = reset_index_paths_to_head(repo, *paths); !reset) return git_fail(std::move(reset.error()));
  } else {
    auto index = repository_index(repo);
    if (!index) return git_fail(std::move(index.error()));
    for (const auto& path : *paths) {
      if (git_index_remove_bypath(index->get(), path.c_str()) != 0) git_error_clear();
    }
    if (git_index_write(index->get()) != 0) return git_fail(git_failure());
  }
  return mutation_result(repo, opened->root, "unstage", std::move(*paths));
}

GitResult<GitRestorePreview> guarded_restore(const GitProviderRequest& request) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  auto paths = required_paths(repo, opened->root, request);
  if (!paths) return git_fail(std::move(paths.error()));
  // required_paths has ruled out an empty list, so past this check there is exactly one path.
  if (paths->size() > 1) return git_fail(GitServiceError::unsupported("Guarded restore requires exactly one file"));
  const std::string path = paths->front();
  const char* workdir_text = git_repository_workdir(repo);
  const auto not_root = GitServiceError::unsupported("Open the repository root before using guarded Restore");
  // libgit2 gives no working directory for a bare repository.
  if (workdir_text == nullptr) return git_fail(not_root);
  std::error_code error;
  const fs::path workdir = fs::canonical(repository_root_path(repo, opened->root), error);
  if (error) return git_fail(GitServiceError::io("cannot resolve the working directory: " + error.message()));
  // `workdir` has its links resolved, so the opened root must equal that resolved path; a request
  // opened on a subdirectory is refused.
  if (workdir != opened->root) return git_fail(not_root);
  if (auto checked = check_restore_components(workdir, path); !checked) return git_fail(std::move(checked.error()));

  // HEAD is resolved even when another revision is the target, because its id goes into the token:
  // a commit made between preview and restore then makes the token differ.
  auto head = peel_commit(repo, "HEAD");
  if (!head) return git_fail(std::move(head.error()));
  auto target = peel_commit(repo, request.rev.value_or("HEAD"));
  if (!target) return git_fail(std::move(target.error()));
  git_tree* tree_raw = nullptr;
  if (git_commit_tree(&tree_raw, target->get()) != 0) return git_fail(git_failure());
  TreeHandle tree(tree_raw);

  GitRestorePreview preview;
  preview.path = path;
  preview.commit = oid_hex(*git_commit_id(target->get()));
  git_tree_entry* entry_raw = nullptr;
  const int found = git_tree_entry_bypath(&entry_raw, tree.get(), path.c_str());
  // The target commit does not have the file, so restoring it means deleting it; restore_file acts
  // on this flag.
  if (found == GIT_ENOTFOUND) {
    preview.delete_file = true;
  } else if (found != 0) {
    return git_fail(git_failure());
  } else {
    TreeEntryHandle entry(entry_raw);
    if (!regular_mode(git_tree_entry_filemode(entry.get()))) {
      return git_fail(GitServiceError::unsupported("Restore supports regular files only"));
    }
    git_odb* odb_raw = nullptr;
    if (git_repository_odb(&odb_raw, repo) != 0) return git_fail(git_failure());
    OdbHandle odb(odb_raw);
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    // Asks for the blob's size and type only, so the limit is applied before any content is
    // checked out.
    if (git_odb_read_header(&size, &type, odb.get(), git_tree_entry_id(entry.get())) != 0) return git_fail(git_failure());
    if (size > kGuardedRestoreByteLimit) {
      return git_fail(GitServiceError::unsupported("Guarded restore supports files up to 32 MiB"));
    }
  }

  auto index = repository_index(repo);
  if (!index) return git_fail(std::move(index.error()));
  std::string index_text;
  const std::size_t entries = git_index_entrycount(index->get());
  // All entries are scanned, since a conflicted path has up to three, at stages 1 to 3, and none
  // at stage 0. A path not in the index leaves `index_text` empty, which is a state of its own in
  // the token.
  for (std::size_t i = 0; i < entries; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index->get(), i);
    if (entry == nullptr || path != entry->path) continue;
    if (git_index_entry_stage(entry) != 0 || !regular_mode(entry->mode)) {
      return git_fail(GitServiceError::unsupported("Resolve conflicts/special index entries before restoring"));
    }
    // The mode is written in decimal: an ordinary file, octal 100644, appears as 33188.
    index_text += oid_hex(entry->id) + ":" + std::to_string(entry->mode) + ":" + std::to_string(entry->flags) + ":" +
                  std::to_string(entry->flags_extended) + ";";
  }

  auto status = status_or_empty(repo, path);
  if (!status) return git_fail(std::move(status.error()));
  if (*status & GIT_STATUS_CONFLICTED) return git_fail(GitServiceError::unsupported("Resolve this file's conflict first"));
  preview.staged = (*status & kIndexFlags) != 0;

  auto on_disk = worktree_text(workdir / path);
  if (!on_disk) return git_fail(std::move(on_disk.error()));
  // Path, HEAD, target commit, index entry and file on disk, in this order. The order and format
  // are part of the token: changing them makes tokens from earlier previews fail the check.
  const std::string state = path + ":" + oid_hex(*git_commit_id(head->get())) + ":" + preview.commit + ":" + index_text +
                            ":" + *on_disk;
  auto token = blob_id_of(state);
  if (!token) return git_fail(std::move(token.error()));
  preview.state = std::move(*token);
  return preview;
}

GitResult<GitRestorePreview> check_restore_state(const GitProviderRequest& request) {
  auto preview = guarded_restore(request);
  if (!preview) return git_fail(std::move(preview.error()));
  // A request without an expected state is unequal to any token and is refused as well.
  if (request.expected_restore_state != preview->state) {
    return git_fail(GitServiceError::unsupported("Restore state changed; confirm again"));
  }
  return preview;
}

GitResult<GitMutationResult> restore_file(const GitProviderRequest& request) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  auto paths = required_paths(repo, opened->root, request);
  if (!paths) return git_fail(std::move(paths.error()));

  // With neither a revision nor a state this is the plain restore, which takes any number of paths
  // and overwrites local edits without a preview. Either one of the two leads to the guarded path
  // below, so a revision alone fails in check_restore_state.
  if (!request.rev && !request.expected_restore_state) {
    git_object* head = nullptr;
    if (git_revparse_single(&head, repo, "HEAD") != 0) return git_fail(GitErrorKind::NoHead);
    git_object_free(head);
    if (request.staged.value_or(false)) {
      if (auto reset = reset_index_paths_to_head(repo, *paths); !reset) return git_fail(std::move(reset.error()));
    }
    PathspecArray pathspec(*paths);
    auto options = forced_path_checkout(pathspec);
    if (git_checkout_head(repo, &options) != 0) return git_fail(git_failure());
    return mutation_result(repo, opened->root, "restore", std::move(*paths));
  }

  auto preview = check_restore_state(request);
  if (!preview) return git_fail(std::move(preview.error()));
  // The guarded path changes the working file and leaves the index alone, so staged changes would
  // survive the restore; they have to be unstaged first.
  if (preview->staged || request.staged.value_or(false)) {
    return git_fail(GitServiceError::unsupported("Unstage this file before restoring"));
  }
  const fs::path workdir = working_directory(repo, opened->root);
  if (preview->delete_file) {
    const fs::path file = workdir / preview->path;
    // A file already gone is the wanted result, not an error.
    if (unlink(file.c_str()) != 0 && errno != ENOENT) return git_fail(io_error("cannot remove", file, errno));
  } else {
    git_oid id;
    // Uses the commit id found by the check rather than resolving the revision again, so a branch
    // that moves in between cannot change what is restored.
    if (git_oid_fromstr(&id, preview->commit.c_str()) != 0) return git_fail(git_failure());
    ::git_commit* commit_raw = nullptr;
    if (git_commit_lookup(&commit_raw, repo, &id) != 0) return git_fail(git_failure());
    CommitHandle commit(commit_raw);
    git_tree* tree_raw = nullptr;
    if (git_commit_tree(&tree_raw, commit.get()) != 0) return git_fail(git_failure());
    TreeHandle tree(tree_raw);
    PathspecArray pathspec({preview->path});
    // The index keeps its entry, so a file restored from an older commit shows up as an unstaged
    // change.
    auto options = forced_path_checkout(pathspec, GIT_CHECKOUT_DONT_UPDATE_INDEX);
    if (git_checkout_tree(repo, reinterpret_cast<git_object*>(tree.get()), &options) != 0) {
      return git_fail(git_failure());
    }
  }
  return mutation_result(repo, opened->root, "restore", std::move(*paths));
}

GitResult<GitMutationResult> git_reset_hard(const GitProviderRequest& request) {
  auto opened = open_request_repository(request);
  if (!opened) return git_fail(std::move(opened.error()));
  git_repository* repo = opened->repo.get();
  // The first one given wins, in the order target, rev, base: with no target, rev "v1" and base
  // "main", the reset goes to "v1". With none of them it goes to HEAD, which discards local
  // changes to tracked files and leaves the branch where it is.
  const auto& chosen = request.target ? request.target : request.rev ? request.rev : request.base;
  const std::string revision = chosen.value_or("HEAD");
  if (auto refused = refuse_nul(revision, "revision"); !refused) return git_fail(std::move(refused.error()));
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, repo, revision.c_str()) != 0) return git_fail(git_failure());
  ObjectHandle object(raw);
  git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
  checkout.checkout_strategy = GIT_CHECKOUT_FORCE;
  // Moves the current branch to the chosen commit and makes the index and tracked files match it.
  // No paths are reported afterwards, since the reset concerns the whole tree.
  if (git_reset(repo, object.get(), GIT_RESET_HARD, &checkout) != 0) return git_fail(git_failure());
  return mutation_result(repo, opened->root, "resetHard", {});
}

}  // namespace zov::server::git
