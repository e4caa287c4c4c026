#pragma once
// A repository's status listing kept between reads: the work tree's directories are watched
// (inotify), and a read lists again only the paths changed since the last one. The whole tree is
// listed on the first read, after the kernel's event queue overflowed, and whenever the index, HEAD,
// the repository's config or excludes, or a .gitignore or .gitattributes changed.

#include <cstddef>
#include <optional>

#include "framework_services/git_provider/git_status.hpp"

namespace zov::server::git {

// The flags `status_flags` gives for `repo`'s work tree now; none when the listing fails.
std::optional<StatusFlags> cached_status_flags(git_repository* repo, bool untracked);

// The repositories kept, the least recently read dropped first.
inline constexpr std::size_t kCachedRepositories = 8;
// Directories watched per repository, at most (the user's inotify watches are shared with every
// other watcher); a larger work tree is listed whole every time.
inline constexpr std::size_t kMaxWatchedDirectories = 16384;

}  // namespace zov::server::git
