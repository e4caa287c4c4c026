/*
 * Turns the kernel's inotify records into events for one handler, which runs on a thread of the
 * watcher's own. start() opens the descriptors and launches run(), which polls until a write to
 * the eventfd wakes it and passes what it reads to dispatch(). The map from watch descriptor to
 * path is shared between that thread and the callers of watch() and unwatch(), so the mutex guards
 * it.
 */
#include "zov/fswatch/watcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "zov/core/os_error.hpp"

namespace zov::fswatch {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

Event::Kind kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return Event::Kind::create;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return Event::Kind::remove;
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return Event::Kind::rename;
  if (mask & IN_MODIFY) return Event::Kind::modify;
  if (mask & IN_ATTRIB) return Event::Kind::attributes;
  return Event::Kind::other;
}

}  // namespace

Result<std::unique_ptr<Watcher>> Watcher::start(Handler handler) {
  const int inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify_fd < 0) return fail(os_error(errno));
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int err = errno;
    ::close(inotify_fd);
    return fail(os_error(err));
  }
  // From here the watcher owns both descriptors, so a failure to start the thread closes them
  // through the destructor.
  std::unique_ptr<Watcher> watcher(new Watcher(inotify_fd, wake_fd, std::move(handler)));
  try {
    watcher->thread_ = std::thread([raw = watcher.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return watcher;
}

Watcher::Watcher(int inotify_fd, int wake_fd, Handler handler)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {}

Watcher::~Watcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // The eventfd stays readable once written, so the wake-up is not lost if the thread is not yet
    // in poll.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

Result<void> Watcher::watch(const std::string& dir) {
  // Held across both steps, so the event thread cannot look up a new descriptor before its path is
  // recorded.
  std::lock_guard lock(mutex_);
  const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask);
  if (wd < 0) return fail(os_error(errno));
  dirs_[wd] = dir;
  return {};
}

void Watcher::unwatch(const std::string& dir) {
  std::lock_guard lock(mutex_);
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    const std::string& path = it->second;
    // Matches whole path components: for /t/a it takes /t/a and /t/a/b but leaves /t/ab.
    if (path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/')) {
      ::inotify_rm_watch(inotify_fd_, it->first);
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
}

void Watcher::run() {
  ::pthread_setname_np(::pthread_self(), "fswatch");
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      handler_(std::unexpected(os_error(errno).message()));
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      handler_(std::unexpected(os_error(errno).message()));
      return;
    }
    dispatch(buffer, static_cast<std::size_t>(n));
  }
}

void Watcher::dispatch(const char* data, std::size_t size) {
  for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
    const auto* raw = reinterpret_cast<const inotify_event*>(data + at);
    // Advanced before the branches below, since they continue. len counts the name's padding: a
    // 16-byte header with len 16 moves 32 bytes.
    at += sizeof(inotify_event) + raw->len;
    if (raw->mask & IN_Q_OVERFLOW) {
      handler_(Event{Event::Kind::other, {}, true});
      continue;
    }
    if (raw->mask & IN_IGNORED) {
      std::lock_guard lock(mutex_);
      dirs_.erase(raw->wd);
      continue;
    }
    std::string path;
    {
      // The path is copied and the lock dropped before the handler runs, so the handler can call
      // watch() or unwatch() without deadlocking on the mutex. A descriptor already unwatched has
      // no entry, and its late events are dropped.
      std::lock_guard lock(mutex_);
      const auto it = dirs_.find(raw->wd);
      if (it == dirs_.end()) continue;
      path = it->second;
    }
    const bool self = raw->len == 0;
    if (!self) {
      path += '/';
      path += raw->name;  // NUL-padded
    }
    Event event{kind_of(raw->mask), {std::move(path)}, false, self || (raw->mask & IN_ISDIR) != 0};
    if (raw->mask & IN_MOVED_FROM) event.side = Event::Side::from;
    if (raw->mask & IN_MOVED_TO) event.side = Event::Side::to;
    handler_(event);
  }
}

}  // namespace zov::fswatch
