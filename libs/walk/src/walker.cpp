/*
 * Walks a directory tree and shows admitted entries to a visitor, either depth first on one thread
 * or spread over several with work-stealing queues. Both ways share the same steps: open a
 * directory, read its whole listing, build its ignore level from the files noticed there, then
 * filter, show and descend entry by entry. A directory is shown before its contents, and it is
 * entered only when the visitor answers go_on. Failures go to the visitor as well, and the walk
 * continues past them unless it answers quit.
 */
#include "zov/walk/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "zov/walk/ignore.hpp"

namespace zov::walk {
namespace {

// O_NOFOLLOW refuses a subdirectory that was replaced by a link after it was listed. The start
// path and its parents are opened with this flag masked out, since they may be links.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
// Free room guaranteed before each getdents64 call.
constexpr std::size_t kListingChunk = 32 * 1024;

// Must match the record layout the kernel writes for getdents64. Records vary in length: d_reclen
// leads to the next one, and d_name is NUL-terminated.
struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Sole owner of a file descriptor, closed on destruction; -1 stands for none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // The descriptor held until now passes to `other`, which closes it when destroyed.
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// What a listing tells about the directory's own ignore files and repository.
struct Notes {
  bool dot_ignore = false;
  bool gitignore = false;
  bool git = false;
  // Stays DT_UNKNOWN when the file system reports no type; level_for then asks with a stat.
  unsigned char git_type = DT_UNKNOWN;
};

// A directory's entries, read whole with getdents64 into a buffer the caller keeps for reuse.
class Listing {
 public:
  // 0, or the errno of the failing read.
  int read(int fd, std::vector<char>& buffer, Notes& notes) {
    // Keeps the vector and offsets rather than a data pointer, because growing the buffer moves
    // its bytes. The buffer must outlive the listing and serve no other one until the entries are
    // consumed.
    buffer_ = &buffer;
    size_ = 0;
    offset_ = 0;
    for (;;) {
      // With 30000 bytes filled in a 32768-byte buffer, it grows to 62768, so the next call again
      // has 32768 free. A larger buffer from an earlier directory is kept.
      if (buffer.size() < size_ + kListingChunk) buffer.resize(size_ + kListingChunk);
      const long n = ::syscall(SYS_getdents64, fd, buffer.data() + size_, buffer.size() - size_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) break;
      // Notes are complete before the first entry is handed out, so the ignore files apply to
      // names listed ahead of them too.
      scan(buffer.data() + size_, static_cast<std::size_t>(n), notes);
      size_ += static_cast<std::size_t>(n);
    }
    return 0;
  }

  // The name points into the buffer and is valid only until that is refilled or resized.
  bool next(std::string_view& name, unsigned char& type) {
    while (offset_ < size_) {
      const auto* entry = reinterpret_cast<const linux_dirent64*>(buffer_->data() + offset_);
      offset_ += entry->d_reclen;
      name = entry->d_name;
      if (name == "." || name == "..") continue;
      type = entry->d_type;
      return true;
    }
    return false;
  }

 private:
  static void scan(const char* data, std::size_t n, Notes& notes) {
    for (std::size_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const linux_dirent64*>(data + at);
      at += entry->d_reclen;
      // Most names are dismissed on one character before any string comparison.
      if (entry->d_name[0] != '.') continue;
      const std::string_view name = entry->d_name;
      if (name == ".gitignore") notes.gitignore = true;
      if (name == ".ignore") notes.dot_ignore = true;
      if (name == ".git") {
        notes.git = true;
        notes.git_type = entry->d_type;
      }
    }
  }

  std::vector<char>* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::size_t offset_ = 0;
};

// What every thread of one walk shares.
class WalkContext {
 public:
  explicit WalkContext(const WalkOptions& options) : options_(options) {
    if (options.ignore_files && options.global_excludes) {
      // Read once per context and shared by every repository found. An unreadable file simply
      // leaves global_ null.
      if (auto text = read_small_file(AT_FDCWD, options.global_excludes->c_str(), true)) {
        global_ = std::make_shared<IgnoreFile>(*options.global_excludes, "", *text);
      }
    }
  }

  const WalkOptions& options() const { return options_; }

  // The level of directory `dir`, open as `fd`, below `parent`.
  std::shared_ptr<const IgnoreLevel> level_for(const std::shared_ptr<const IgnoreLevel>& parent, std::string_view dir,
                                               int fd, Notes notes) const {
    // Without a level, admit is left with only the hidden-name test.
    if (!options_.ignore_files) return nullptr;
    std::shared_ptr<const IgnoreRepository> repository;
    if (notes.git) {
      if (notes.git_type == DT_UNKNOWN || notes.git_type == DT_LNK) {
        struct stat st {};
        // The stat follows links, so a .git link to a directory counts as a directory. If the stat
        // fails, it is treated as one as well.
        notes.git_type = ::fstatat(fd, ".git", &st, 0) == 0 && !S_ISDIR(st.st_mode) ? DT_REG : DT_DIR;
      }
      repository = repository_at(std::string(dir), notes.git_type != DT_DIR);
    }
    std::optional<std::string> dot_ignore;
    std::optional<std::string> gitignore;
    if (notes.dot_ignore) dot_ignore = read_small_file(fd, ".ignore", false);
    // Outside any repository a .gitignore never applies.
    const bool in_repository = repository || (parent && parent->repository());
    if (notes.gitignore && in_repository) gitignore = read_small_file(fd, ".gitignore", false);
    // The views point into the local strings, which is enough because parsing copies each line
    // into its rule.
    return IgnoreLevel::child(parent, std::string(dir), dot_ignore ? std::optional<std::string_view>(*dot_ignore) : std::nullopt,
                              gitignore ? std::optional<std::string_view>(*gitignore) : std::nullopt,
                              std::move(repository));
  }

  // The levels of the start path's parent directories, from the file system root down.
  std::shared_ptr<const IgnoreLevel> parent_levels(const std::string& start) const {
    if (!options_.ignore_files || !start.starts_with('/')) return nullptr;
    std::shared_ptr<const IgnoreLevel> level;
    // For "/a/b/c" this builds levels for "", "/a" and "/a/b". The start itself is left out, since
    // its own level is built when it is listed. A relative start gets no parent levels.
    for (std::size_t slash = 0; slash != std::string::npos && slash + 1 < start.size(); slash = start.find('/', slash + 1)) {
      level = level_at(std::move(level), start.substr(0, slash));  // "" is the file system root
    }
    return level;
  }

  // The level of directory `dir` below `parent`, its files read by path; `parent` when it cannot be
  // opened.
  std::shared_ptr<const IgnoreLevel> level_at(std::shared_ptr<const IgnoreLevel> parent, const std::string& dir) const {
    Fd fd(::open(dir.empty() ? "/" : dir.c_str(), kDirectoryFlags & ~O_NOFOLLOW));
    if (fd.get() < 0) return parent;
    Notes notes;
    struct stat st {};
    // A single stat finds the repository here, so parent directories need not be listed.
    if (::fstatat(fd.get(), ".git", &st, 0) == 0) {
      notes.git = true;
      notes.git_type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    notes.dot_ignore = notes.gitignore = true;  // read when present
    return level_for(parent, dir, fd.get(), notes);
  }

 private:
  // Never returns null: even when no git directory or exclude file can be read, the directory
  // still marks a repository root and the global excludes apply.
  std::shared_ptr<const IgnoreRepository> repository_at(std::string work_tree, bool dot_git_is_file) const {
    auto repository = std::make_shared<IgnoreRepository>();
    if (auto common = repository_common_dir(work_tree, dot_git_is_file)) {
      const std::string exclude_path = *common + "/info/exclude";
      if (auto text = read_small_file(AT_FDCWD, exclude_path.c_str(), true)) {
        IgnoreFile file(exclude_path, work_tree, *text);
        if (!file.empty()) repository->exclude = std::move(file);
      }
    }
    repository->global = global_;
    // Moved last, because the exclude file's base above is taken from it.
    repository->work_tree = std::move(work_tree);
    return repository;
  }

  const WalkOptions& options_;
  std::shared_ptr<const IgnoreFile> global_;
};

// DT_UNKNOWN would come out as `other`, so admit resolves that case with a stat first.
FileType type_from(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return FileType::file;
    case DT_DIR: return FileType::dir;
    case DT_LNK: return FileType::symlink;
    default: return FileType::other;
  }
}

FileType type_from_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::file;
  if (S_ISDIR(mode)) return FileType::dir;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

// The decision for one listed name, before it is shown to the visitor.
enum class Admission { show, hide, error };

// Fills `type` and decides whether the entry at `path` (named `name` in `dir_fd`) is walked.
Admission admit(const WalkContext& context, const IgnoreLevel* level, int dir_fd, std::string_view name,
                unsigned char d_type, std::string_view path, FileType& type, int& error) {
  // Some file systems leave the type out of their listings, and only then is a stat per entry paid
  // for.
  if (d_type == DT_UNKNOWN) {
    struct stat st {};
    // Listed names are NUL-terminated in the listing buffer.
    if (::fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      error = errno;
      return Admission::error;
    }
    type = type_from_mode(st.st_mode);
  } else {
    type = type_from(d_type);
  }
  bool whitelisted = false;
  if (level != nullptr && level->has_rules()) {
    // A link to a directory has type symlink, so rules with a trailing slash do not match it.
    const auto match = level->match(path, type == FileType::dir);
    if (match.ignored()) return Admission::hide;
    whitelisted = match.whitelisted();
  }
  // As with ripgrep, a rule that re-includes a hidden name shows it.
  if (!context.options().hidden && name.front() == '.' && !whitelisted) return Admission::hide;
  return Admission::show;
}

// `type` is meaningful only when `error` is 0.
struct StartEntry {
  FileType type;
  int error = 0;
};

// The start path follows links: it is what the caller asked for.
StartEntry stat_start(const std::string& start) {
  struct stat st {};
  if (::stat(start.c_str(), &st) != 0) return {FileType::other, errno};
  return {type_from_mode(st.st_mode)};
}

// Depth-first walk with an explicit stack instead of recursion. Every frame keeps its directory
// open, so the number of open descriptors grows with the depth of the tree.
class SequentialWalk {
 public:
  SequentialWalk(const std::string& start, const WalkOptions& options, WalkVisitor& visitor)
      : context_(options), visitor_(visitor), start_(start) {}

  void run() {
    const StartEntry root = stat_start(start_);
    if (root.error != 0) {
      visitor_.error({start_, root.error});
      return;
    }
    // The start is shown without passing through admit, so a hidden or ignored start is still
    // walked.
    const WalkState state = visitor_.visit({start_, start_, root.type, -1, 0});
    if (state != WalkState::go_on || root.type != FileType::dir) return;
    path_ = start_;
    if (!enter(-1, context_.parent_levels(start_), 1)) return;
    while (!frames_.empty() && !quit_) step();
  }

 private:
  struct Frame {
    Fd fd;
    Listing listing;
    // Length of this directory's own path within the shared path_.
    std::size_t path_length;
    std::shared_ptr<const IgnoreLevel> level;
    std::size_t depth;  // of the entries listed
  };

  // Opens the directory at path_ (from `parent_fd`, or by path for the start), reads it and
  // pushes its frame; false when the walk must stop.
  bool enter(int parent_fd, std::shared_ptr<const IgnoreLevel> parent_level, std::size_t depth) {
    // Below the start only the last path component is opened, relative to the parent's descriptor,
    // so long paths are not resolved again.
    const std::size_t name_at = parent_fd < 0 ? 0 : path_.rfind('/') + 1;
    Fd fd(parent_fd < 0 ? ::open(path_.c_str(), kDirectoryFlags & ~O_NOFOLLOW)
                        : ::openat(parent_fd, path_.c_str() + name_at, kDirectoryFlags));
    // A directory that cannot be opened is reported and skipped; false is returned only if the
    // visitor quits.
    if (fd.get() < 0) return visitor_.error({path_, errno}) != WalkState::quit;
    // Growing a deque at its end leaves existing elements in place, which the listings of outer
    // frames rely on: they point at their buffers. Entries at depth 1 use buffers_[0].
    if (buffers_.size() < depth) buffers_.resize(depth);
    Listing listing;
    Notes notes;
    if (const int err = listing.read(fd.get(), buffers_[depth - 1], notes); err != 0) {
      return visitor_.error({path_, err}) != WalkState::quit;
    }
    auto level = context_.level_for(parent_level, path_, fd.get(), notes);
    frames_.push_back({std::move(fd), listing, path_.size(), std::move(level), depth});
    return true;
  }

  // Handles one entry of the innermost directory, or pops its frame, and so closes its descriptor,
  // once the listing is used up.
  void step() {
    Frame& frame = frames_.back();
    std::string_view name;
    unsigned char d_type = DT_UNKNOWN;
    if (!frame.listing.next(name, d_type)) {
      frames_.pop_back();
      return;
    }
    // path_ may still hold something deeper from the previous sibling. After "/a/b/c", a frame for
    // "/a" cuts it back to two characters before adding "/d".
    path_.resize(frame.path_length);
    path_ += '/';
    path_ += name;
    FileType type;
    int error = 0;
    const int dir_fd = frame.fd.get();
    switch (admit(context_, frame.level.get(), dir_fd, name, d_type, path_, type, error)) {
      case Admission::hide: return;
      case Admission::error:
        if (visitor_.error({path_, error}) == WalkState::quit) quit_ = true;
        return;
      case Admission::show: break;
    }
    const std::size_t depth = frame.depth;
    const WalkState state = visitor_.visit({path_, name, type, dir_fd, depth});
    if (state == WalkState::quit) {
      quit_ = true;
      return;
    }
    // Links have their own type, so links to directories are shown but not entered.
    if (type != FileType::dir || state != WalkState::go_on) return;
    // `frame` may move when the child's frame is pushed: take what it holds first.
    auto level = frame.level;
    if (!enter(dir_fd, std::move(level), depth + 1)) quit_ = true;
  }

  WalkContext context_;
  WalkVisitor& visitor_;
  // A reference, so the caller's string must outlive the walk.
  const std::string& start_;
  std::string path_;
  std::vector<Frame> frames_;
  std::deque<std::vector<char>> buffers_;  // one per depth, reused by siblings; never moved
  bool quit_ = false;
};

// A directory descriptor shared by the work items of its subdirectories.
struct DirHandle {
  Fd fd;
};

struct Work {
  std::shared_ptr<const DirHandle> parent;  // none for the start
  std::string path;
  std::shared_ptr<const IgnoreLevel> level;  // the parent's
  std::size_t depth;                         // of the directory itself
};

// One queue per worker, with the calling thread as worker 0. A worker adds to its own queue and
// takes from others when that runs dry. pending_ counts items queued or in progress, and reaching
// zero is what ends the walk.
class ParallelWalk {
 public:
  ParallelWalk(const std::string& start, const WalkOptions& options, std::size_t threads)
      : context_(options), start_(start), queues_(std::max<std::size_t>(threads, 1)) {}

  void run(const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor) {
    // Set before any thread starts, or a worker could see zero and leave at once.
    pending_ = 1;
    queues_[0].items.push_back({nullptr, start_, context_.parent_levels(start_), 0});
    std::vector<std::thread> threads;
    // Each worker calls make_visitor on its own thread, so it must tolerate concurrent calls.
    for (std::size_t i = 1; i < queues_.size(); ++i) threads.emplace_back([this, &make_visitor, i] { work(i, make_visitor); });
    work(0, make_visitor);
    for (auto& thread : threads) thread.join();
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<Work> items;
  };

  void work(std::size_t index, const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor) {
    std::unique_ptr<WalkVisitor> visitor = make_visitor();
    // One buffer per worker is enough, because subdirectories are queued rather than entered while
    // a listing is being read.
    std::vector<char> buffer;
    std::string path;
    Work item;
    while (next(index, item)) {
      if (!quit_.load(std::memory_order_relaxed)) {
        if (item.depth == 0) {
          start(index, *visitor, item, buffer, path);
        } else {
          directory(index, *visitor, item, buffer, path);
        }
      }
      // Drops the shared descriptor and level now, so that an idle worker does not keep a
      // directory open.
      item = {};
      // Counted down only after the item's subdirectories were pushed, so zero cannot appear while
      // work remains. fetch_sub returns the previous value, so 1 means this was the last item.
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_all();
    }
  }

  // Takes the newest item of its own queue, else the oldest of another's; false once all work
  // is done or the walk quit.
  bool next(std::size_t index, Work& item) {
    for (unsigned spins = 0;; ++spins) {
      if (pop(queues_[index], item, true)) return true;
      for (std::size_t k = 1; k < queues_.size(); ++k) {
        if (pop(queues_[(index + k) % queues_.size()], item, false)) return true;
      }
      // Empty queues alone do not mean the end: a worker still busy with a directory may push
      // more.
      if (pending_.load(std::memory_order_acquire) == 0) return false;
      // Yields for 64 rounds, as new work often appears quickly, and sleeps after that.
      if (spins < 64) {
        std::this_thread::yield();
        continue;
      }
      std::unique_lock lock(idle_mutex_);
      // push notifies without holding idle_mutex_, so a wake-up can fall between the scan and this
      // wait. The timeout limits such a delay to about 500 microseconds.
      idle_.wait_for(lock, std::chrono::microseconds(500));
    }
  }

  bool pop(Queue& queue, Work& item, bool newest) {
    std::lock_guard lock(queue.mutex);
    if (queue.items.empty()) return false;
    // After a quit, whoever looks at a queue empties it, and the dropped items must leave pending_
    // too, or the workers would never finish.
    if (quit_.load(std::memory_order_relaxed)) {
      // Dropped unread: count them done.
      const std::size_t dropped = queue.items.size();
      queue.items.clear();
      if (pending_.fetch_sub(dropped, std::memory_order_acq_rel) == dropped) wake_all();
      return false;
    }
    // Taking its own newest item keeps a worker near the directory it just read; thieves take from
    // the other end.
    if (newest) {
      item = std::move(queue.items.back());
      queue.items.pop_back();
    } else {
      item = std::move(queue.items.front());
      queue.items.pop_front();
    }
    return true;
  }

  void push(std::size_t index, Work item) {
    // Counted before it becomes visible. Otherwise another worker could take and finish it first,
    // bringing pending_ to zero while this one is still pushing.
    pending_.fetch_add(1, std::memory_order_acq_rel);
    {
      std::lock_guard lock(queues_[index].mutex);
      queues_[index].items.push_back(std::move(item));
    }
    idle_.notify_one();
  }

  void wake_all() { idle_.notify_all(); }

  // Other workers notice the flag at their next check, so a few more visits may still happen on
  // their threads.
  void stop() {
    quit_.store(true, std::memory_order_relaxed);
    wake_all();
  }

  void start(std::size_t index, WalkVisitor& visitor, Work& item, std::vector<char>& buffer, std::string& path) {
    const StartEntry root = stat_start(start_);
    if (root.error != 0) {
      if (visitor.error({start_, root.error}) == WalkState::quit) stop();
      return;
    }
    const WalkState state = visitor.visit({start_, start_, root.type, -1, 0});
    if (state == WalkState::quit) stop();
    if (state != WalkState::go_on || root.type != FileType::dir) return;
    // Depth 0 marks the start item. From here on it is the depth of the entries listed: those of
    // the start get 1, and a queued subdirectory carries 2 for its own.
    item.depth = 1;
    directory(index, visitor, item, buffer, path);
  }

  // Reads the directory of `item`, shows its entries and queues its subdirectories.
  void directory(std::size_t index, WalkVisitor& visitor, Work& item, std::vector<char>& buffer, std::string& path) {
    const std::size_t name_at = item.parent ? item.path.rfind('/') + 1 : 0;
    Fd fd(item.parent ? ::openat(item.parent->fd.get(), item.path.c_str() + name_at, kDirectoryFlags)
                      : ::open(item.path.c_str(), kDirectoryFlags & ~O_NOFOLLOW));
    if (fd.get() < 0) {
      if (visitor.error({item.path, errno}) == WalkState::quit) stop();
      return;
    }
    // Lets go of the parent's descriptor as soon as it has served, rather than holding it through
    // the listing.
    item.parent.reset();
    Listing listing;
    Notes notes;
    if (const int err = listing.read(fd.get(), buffer, notes); err != 0) {
      if (visitor.error({item.path, err}) == WalkState::quit) stop();
      return;
    }
    const auto level = context_.level_for(item.level, item.path, fd.get(), notes);
    // Every subdirectory queued below shares this handle, which keeps the descriptor open after
    // this function returns.
    auto handle = std::make_shared<DirHandle>(DirHandle{std::move(fd)});
    const int dir_fd = handle->fd.get();
    std::string_view name;
    unsigned char d_type = DT_UNKNOWN;
    while (listing.next(name, d_type)) {
      if (quit_.load(std::memory_order_relaxed)) return;
      path.assign(item.path);
      path += '/';
      path += name;
      FileType type;
      int error = 0;
      switch (admit(context_, level.get(), dir_fd, name, d_type, path, type, error)) {
        case Admission::hide: continue;
        case Admission::error:
          if (visitor.error({path, error}) == WalkState::quit) return stop();
          continue;
        case Admission::show: break;
      }
      const WalkState state = visitor.visit({path, name, type, dir_fd, item.depth});
      if (state == WalkState::quit) return stop();
      if (type == FileType::dir && state == WalkState::go_on) push(index, {handle, path, level, item.depth + 1});
    }
  }

  WalkContext context_;
  const std::string& start_;
  // Sized once in the constructor; a Queue holds a mutex and cannot be moved, so the vector must
  // not grow.
  std::vector<Queue> queues_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> quit_{false};
  std::mutex idle_mutex_;
  std::condition_variable idle_;
};

}  // namespace

// For "/a/b" the path becomes "/a/b/.", which yields levels for "", "/a" and "/a/b" itself. The
// result shares ownership of the global rules, so it outlives the temporary context. A relative
// `dir` gives null.
std::shared_ptr<const IgnoreLevel> ignore_level(const std::string& dir, const WalkOptions& options) {
  // The levels above an entry of `dir` are those of `dir` and its parents.
  return WalkContext(options).parent_levels(dir + "/.");
}

// Extends a chain by one directory. Each call makes its own context and so reads the global
// excludes file again.
std::shared_ptr<const IgnoreLevel> ignore_level(std::shared_ptr<const IgnoreLevel> parent, const std::string& dir,
                                                const WalkOptions& options) {
  // Checked here because level_at hands back `parent` when the directory cannot be opened, and
  // with ignore files off the result must be null.
  if (!options.ignore_files) return nullptr;
  return WalkContext(options).level_at(std::move(parent), dir);
}

void walk(const std::string& start, const WalkOptions& options, WalkVisitor& visitor) {
  SequentialWalk(start, options, visitor).run();
}

// Returns once all workers have been joined. A thread count of 0 is treated as 1, which runs
// everything on the calling thread.
void walk_parallel(const std::string& start, const WalkOptions& options, std::size_t threads,
                   const std::function<std::unique_ptr<WalkVisitor>()>& make_visitor) {
  ParallelWalk(start, options, threads).run(make_visitor);
}

// Git's own default place for global excludes. An empty variable counts as unset, and the path is
// returned without checking that the file exists.
std::optional<std::string> default_global_excludes() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/git/ignore";
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home) + "/.config/git/ignore";
}

}  // namespace zov::walk
