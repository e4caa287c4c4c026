#pragma once
// Owning handles for libgit2 objects, the library's one-time start, and its last error text.
// Every libgit2 object the git service creates is held by one of these, so no early return leaks.

#include <git2.h>

#include <memory>
#include <string>
#include <string_view>

namespace zov::server::git {

template <class T, auto Free>
struct GitFree {
  void operator()(T* handle) const noexcept { Free(handle); }
};

template <class T, auto Free>
using GitHandle = std::unique_ptr<T, GitFree<T, Free>>;

using RepositoryHandle = GitHandle<git_repository, git_repository_free>;
using ReferenceHandle = GitHandle<git_reference, git_reference_free>;
using ReferenceIteratorHandle = GitHandle<git_reference_iterator, git_reference_iterator_free>;
using ObjectHandle = GitHandle<git_object, git_object_free>;
using CommitHandle = GitHandle<::git_commit, git_commit_free>;
using TreeHandle = GitHandle<git_tree, git_tree_free>;
using TreeEntryHandle = GitHandle<git_tree_entry, git_tree_entry_free>;
using BlobHandle = GitHandle<git_blob, git_blob_free>;
using IndexHandle = GitHandle<git_index, git_index_free>;
using DiffHandle = GitHandle<::git_diff, git_diff_free>;
using DiffStatsHandle = GitHandle<git_diff_stats, git_diff_stats_free>;
using PatchHandle = GitHandle<git_patch, git_patch_free>;
using StatusListHandle = GitHandle<git_status_list, git_status_list_free>;
using RevwalkHandle = GitHandle<git_revwalk, git_revwalk_free>;
using BranchIteratorHandle = GitHandle<git_branch_iterator, git_branch_iterator_free>;
using RemoteHandle = GitHandle<git_remote, git_remote_free>;
using ConfigHandle = GitHandle<git_config, git_config_free>;
using SignatureHandle = GitHandle<git_signature, git_signature_free>;
using AnnotatedCommitHandle = GitHandle<git_annotated_commit, git_annotated_commit_free>;
using OdbHandle = GitHandle<git_odb, git_odb_free>;
using OdbObjectHandle = GitHandle<git_odb_object, git_odb_object_free>;
using ReflogHandle = GitHandle<git_reflog, git_reflog_free>;
using CredentialHandle = GitHandle<git_credential, git_credential_free>;

// A git_buf filled by libgit2 and disposed with it.
struct GitBuffer {
  git_buf buf = GIT_BUF_INIT;
  GitBuffer() = default;
  GitBuffer(const GitBuffer&) = delete;
  GitBuffer& operator=(const GitBuffer&) = delete;
  ~GitBuffer() { git_buf_dispose(&buf); }
  std::string_view view() const { return buf.ptr ? std::string_view(buf.ptr, buf.size) : std::string_view(); }
};

// A git_strarray filled by libgit2 and disposed with it.
struct GitStrings {
  git_strarray array{};
  GitStrings() = default;
  GitStrings(const GitStrings&) = delete;
  GitStrings& operator=(const GitStrings&) = delete;
  ~GitStrings() { git_strarray_dispose(&array); }
};

// Starts libgit2 once for the process (thread-safe); it is never shut down. libgit2 reads HOME
// for the global configuration's place at this moment.
void ensure_libgit2();

// The message of the calling thread's last libgit2 error, or "unknown libgit2 error".
std::string last_git_error_text();

// The 40 lowercase hex digits of an id.
std::string oid_hex(const git_oid& id);

}  // namespace zov::server::git
