/*
 * Finds the repository's object folders and hands each to remove_write_leftovers with its own name
 * test and one shared start time.
 */
#include "framework_services/git_provider/git_leftovers.hpp"

#include <algorithm>
#include <string_view>

#include "framework_services/git_provider/git_frame.hpp"
#include "zov/core/durable_file.hpp"

namespace zov::server::git {
namespace {

// `prefix` and 16 lower-case hex digits, as libgit2 names its temporary files.
bool named_by_libgit2(std::string_view name, std::string_view prefix) {
  // With "pack_git2_" (10 characters) only names of exactly 26 pass, so a longer name with the
  // same start is kept.
  if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  return std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::size_t remove_libgit2_leftovers(git_repository* repo) {
  // The common directory holds the objects of all linked worktrees; a worktree's own git folder
  // has none.
  const std::filesystem::path objects = std::filesystem::path(git_repository_commondir(repo)) / "objects";
  const auto started = process_start_time();
  return remove_write_leftovers(objects, [](std::string_view name) { return named_by_libgit2(name, "tmp_object_git2_"); },
                                started) +
         remove_write_leftovers(objects / "pack", [](std::string_view name) { return named_by_libgit2(name, "pack_git2_"); },
                                started);
}

std::size_t remove_libgit2_leftovers(const std::filesystem::path& root) {
  auto found = discover_repository(root);
  // A failed discovery counts as no repository, because cleaning up reports no errors.
  if (!found || !*found) return 0;
  return remove_libgit2_leftovers(found->value().get());
}

}  // namespace zov::server::git
