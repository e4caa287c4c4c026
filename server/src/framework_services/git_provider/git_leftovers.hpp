#pragma once
// libgit2 writes each new object to objects/tmp_object_git2_<16 hex digits>, and each pack it
// receives to objects/pack/pack_git2_<16 hex digits>, before it renames the file into place: a
// process killed in between leaves the file there for good.

#include <cstddef>
#include <filesystem>

#include "framework_services/git_provider/git_handles.hpp"

namespace zov::server::git {

// Removes the repository's leftovers that no write of a live process can still own: older than this
// process and this user's (remove_write_leftovers' rule). Reads those two folders only. Never fails;
// the number removed. Blocking.
std::size_t remove_libgit2_leftovers(git_repository* repo);
// The same for the repository at or above `root`, when there is one.
std::size_t remove_libgit2_leftovers(const std::filesystem::path& root);

}  // namespace zov::server::git
