#include "framework_services/git_provider/git_status_cache.hpp"

#include <dirent.h>
#include <sys/inotify.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "framework_services/git_provider/git_handles.hpp"

namespace zov::server::git {
namespace {

// Events are read on the reading thread, not by a watcher thread: every change made before a read
// is in the kernel's queue when it starts, so none can be missed by a race with a dispatcher.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr unsigned int kWorktreeBits = GIT_STATUS_WT_NEW | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_DELETED |
                                       GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_RENAMED | GIT_STATUS_WT_UNREADABLE;

// Whether the file system at `path` counts a directory's links as 2 plus its subdirectories, so a
// directory with 2 has none and need not be read (listing every name is most of the watches' cost).
bool counts_subdirectories(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  return fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == XFS_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC;
}

struct FileStamp {
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  return {true, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// What a kept listing depends on beside the work tree's files.
struct Signature {
  FileStamp index, head_file, config, exclude;
  std::array<unsigned char, GIT_OID_RAWSZ> head{};
  bool untracked = false;
  bool operator==(const Signature&) const = default;
};

Signature signature_of(git_repository* repo, bool untracked) {
  const std::string gitdir = git_repository_path(repo);
  const std::string common = git_repository_commondir(repo);
  Signature out{stamp_of(gitdir + "index"), stamp_of(gitdir + "HEAD"), stamp_of(common + "config"),
                stamp_of(common + "info/exclude")};
  out.untracked = untracked;
  git_oid head;
  if (git_reference_name_to_id(&head, repo, "HEAD") == 0) {
    std::memcpy(out.head.data(), head.id, out.head.size());
  } else {
    git_error_clear();
  }
  return out;
}

// The paths changed since the last read, or that the whole tree must be listed: the queue overflowed,
// directories moved, or what is ignored changed.
struct Changes {
  std::set<std::string> paths;
  bool whole = false;
};

std::string joined(const std::string& directory, std::string_view name) {
  return directory.empty() ? std::string(name) : directory + "/" + std::string(name);
}

// One repository's kept listing and the watches of its work tree.
struct Tree {
  std::mutex mutex;  // one read at a time
  std::string workdir;  // ends in "/"
  int inotify = -1;  // non-blocking; -1 when not watching
  bool unwatchable = false;  // too many directories, or the watches failed: listed whole every time
  bool leaves_known = false;  // see counts_subdirectories
  std::unordered_map<int, std::string> directories;  // watch descriptor to relative path ("" the top)
  // Lists the changed paths: it keeps its index read while the index does not change, and reading a
  // large one is most of a small listing's time.
  RepositoryHandle own;
  std::optional<Signature> signature;  // of `flags`, when they are kept
  StatusFlags flags;

  ~Tree() { stop(); }

  void stop() {
    if (inotify >= 0) ::close(inotify);
    inotify = -1;
    directories.clear();
    own.reset();
    signature.reset();
  }

  // Watches `top` (relative) and the directories below it that a status walks: not .git, not an
  // ignored directory that holds no tracked file, and a repository of its own only for its .git.
  bool watch_below(git_repository* repo, git_index* index, const std::string& top) {
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      const std::string directory = std::move(pending.back());
      pending.pop_back();
      struct stat st {};
      const bool nested = !directory.empty() && ::lstat((workdir + directory + "/.git").c_str(), &st) == 0;
      const std::string absolute = workdir + directory;
      const int descriptor = inotify_add_watch(inotify, absolute.c_str(), kWatchMask);
      if (descriptor < 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;  // gone already: its parent's event lists it
        return false;
      }
      directories[descriptor] = directory;
      if (directories.size() > kMaxWatchedDirectories) return false;
      if (nested) continue;
      if (leaves_known && ::lstat(absolute.c_str(), &st) == 0 && st.st_nlink == 2) continue;
      DIR* dir = opendir(absolute.c_str());
      if (dir == nullptr) continue;
      std::vector<std::string> inner;
      while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == ".git") continue;
        bool is_directory = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_directory = ::lstat((absolute + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_directory) inner.push_back(joined(directory, name));
      }
      closedir(dir);
      for (auto& path : inner) {
        // A folder holding tracked files is walked; only the others are asked about (each question
        // reads the ignore rules of every folder above).
        std::size_t at = 0;
        int ignored = 0;
        if (git_index_find_prefix(&at, index, (path + "/").c_str()) != 0) {
          git_error_clear();
          if (git_ignore_path_is_ignored(&ignored, repo, path.c_str()) != 0) git_error_clear();
        }
        if (!ignored) pending.push_back(std::move(path));
      }
    }
    return true;
  }

  // Starts the watches of the whole work tree; false (and not watching) when they cannot be kept.
  bool watch_all(git_repository* repo) {
    stop();
    inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    git_repository* opened = nullptr;
    if (inotify >= 0 && git_repository_open_ext(&opened, workdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
      own.reset(opened);
    }
    git_index* raw = nullptr;
    if (!own || git_repository_index(&raw, repo) != 0) {
      git_error_clear();
      stop();
      return false;
    }
    IndexHandle index(raw);
    leaves_known = counts_subdirectories(workdir);
    if (!watch_below(repo, index.get(), "")) {
      stop();
      return false;
    }
    return true;
  }

  // Reads the events queued since the last read.
  Changes drain() {
    Changes changes;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return changes;
      if (n <= 0) {
        changes.whole = true;
        return changes;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        note(*event, changes);
      }
    }
  }

  void note(const inotify_event& event, Changes& changes) {
    if (event.mask & IN_Q_OVERFLOW) {
      changes.whole = true;
      return;
    }
    const auto found = directories.find(event.wd);
    if (found == directories.end()) return;
    if (event.mask & IN_IGNORED) {
      directories.erase(found);
      return;
    }
    if (event.len == 0) {
      // The directory itself: a removal is listed through its parent's event; a move is not.
      if ((event.mask & IN_MOVE_SELF) || found->second.empty()) changes.whole = true;
      return;
    }
    const std::string_view name = event.name;
    if (found->second.empty() && name == ".git") return;
    // Below the top, a .git makes its folder a repository of its own, listed as one untracked entry.
    if (name == ".git" || name == ".gitignore" || name == ".gitattributes" ||
        ((event.mask & IN_ISDIR) && (event.mask & (IN_MOVED_FROM | IN_MOVED_TO)))) {
      changes.whole = true;
      return;
    }
    changes.paths.insert(joined(found->second, name));
  }

  // Lists the whole tree, and keeps the listing when a later one can build on it: not when the index
  // has conflicts or submodules (whose state no watch here sees), nor when renames were paired.
  std::optional<StatusFlags> list_whole(git_repository* repo, const Signature& now) {
    signature.reset();
    auto listed = status_flags(repo, now.untracked);
    if (listed && keepable(repo, *listed)) {
      signature = now;
      flags = *listed;
    }
    return listed;
  }

  static bool keepable(git_repository* repo, const StatusFlags& listed) {
    if (std::ranges::any_of(listed, [](const auto& item) { return item.second & (GIT_STATUS_WT_RENAMED | GIT_STATUS_CONFLICTED); })) {
      return false;
    }
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) != 0) {
      git_error_clear();
      return false;
    }
    IndexHandle index(raw);
    if (git_index_has_conflicts(index.get())) return false;
    for (std::size_t at = 0; at < git_index_entrycount(index.get()); ++at) {
      if (git_index_get_byindex(index.get(), at)->mode == GIT_FILEMODE_COMMIT) return false;
    }
    return true;
  }

  // The kept listing with `paths` listed again; none when the whole tree must be listed instead.
  std::optional<StatusFlags> list_changed(git_repository* repo, const Signature& now, const std::set<std::string>& paths) {
    git_index* raw = nullptr;
    if (git_repository_index(&raw, repo) != 0) {
      git_error_clear();
      return std::nullopt;
    }
    IndexHandle index(raw);
    for (const auto& path : paths) {
      struct stat st {};
      const bool is_directory = ::lstat((workdir + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      const bool watched = std::ranges::any_of(directories, [&](const auto& item) { return item.second == path; });
      if (is_directory && !watched && !watch_below(repo, index.get(), path)) return std::nullopt;
    }
    auto again = worktree_flags(repo, now.untracked, {paths.begin(), paths.end()});
    if (!again) return std::nullopt;
    for (const auto& path : paths) {
      for (auto it = flags.lower_bound(path); it != flags.end() && it->first.starts_with(path);) {
        const bool below = it->first.size() == path.size() || it->first[path.size()] == '/';
        if (below && (it->second &= ~kWorktreeBits) == 0) {
          it = flags.erase(it);
        } else {
          ++it;
        }
      }
    }
    unsigned int added = 0;
    for (const auto& [path, bits] : *again) {
      flags[path] |= bits;
      added |= bits;
    }
    // A whole listing may pair a deleted file with a new one as a rename.
    unsigned int all = 0;
    for (const auto& [_, bits] : flags) all |= bits;
    const bool pairable = ((added & GIT_STATUS_WT_NEW) && (all & GIT_STATUS_WT_DELETED)) ||
                          ((added & GIT_STATUS_WT_DELETED) && (all & GIT_STATUS_WT_NEW));
    if (pairable) return std::nullopt;
    return flags;
  }

  // The changed paths listed again on the kept listing; else the whole tree watched anew (what is
  // ignored, so which directories are walked, may have changed with it) and listed.
  std::optional<StatusFlags> read(git_repository* repo, bool untracked) {
    if (unwatchable) return status_flags(repo, untracked);
    if (signature) {
      const Changes changes = drain();
      const Signature now = signature_of(repo, untracked);
      if (!changes.whole && *signature == now) {
        if (changes.paths.empty()) return flags;
        if (auto listed = list_changed(own.get(), now, changes.paths)) return listed;
      }
    }
    const Signature now = signature_of(repo, untracked);
    if (!watch_all(repo)) {
      unwatchable = true;
      return status_flags(repo, untracked);
    }
    return list_whole(repo, now);
  }
};

std::mutex trees_mutex;
std::list<std::shared_ptr<Tree>> trees;  // the most recently read first

std::shared_ptr<Tree> tree_of(const std::string& workdir) {
  std::lock_guard lock(trees_mutex);
  auto found = std::ranges::find(trees, workdir, [](const auto& tree) { return tree->workdir; });
  if (found != trees.end()) {
    trees.splice(trees.begin(), trees, found);
    return trees.front();
  }
  auto tree = std::make_shared<Tree>();
  tree->workdir = workdir;
  trees.push_front(tree);
  if (trees.size() > kCachedRepositories) trees.pop_back();
  return tree;
}

}  // namespace

std::optional<StatusFlags> cached_status_flags(git_repository* repo, bool untracked) {
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return status_flags(repo, untracked);
  auto tree = tree_of(workdir);
  std::lock_guard lock(tree->mutex);
  return tree->read(repo, untracked);
}

}  // namespace zov::server::git
