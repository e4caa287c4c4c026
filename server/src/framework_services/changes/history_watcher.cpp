/*
 * Watches the directories that hold a repository's references and reflogs and reports once, on a
 * thread of its own. The setup resolves both directories, starts the file watcher, registers
 * directories from a work stack and starts the forwarding thread last. The watcher's callback
 * filters event paths and leaves the first relevant change or failure in the Channel, where the
 * thread picks it up. The Channel is all these two share; both hold it by shared_ptr, so it can
 * outlive the handle.
 */
#include "framework_services/changes/history_watcher.hpp"

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "zov/core/os_error.hpp"

namespace zov::server::changes {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxDirectories = 4096;
constexpr const char* kDirectoryLimit = "History watcher directory limit";
constexpr const char* kOverflow = "History watcher overflow; refresh required";

// Empty parts are dropped, so "/a//b/" gives a and b. The views point into the caller's string,
// which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The components of `path` below `dir`, none when it does not lie in `dir`.
std::optional<std::vector<std::string_view>> below(std::string_view path, std::string_view dir) {
  const auto p = components(path);
  const auto d = components(dir);
  // Whole components are compared, so "/r/.git2" does not lie in "/r/.git" although the text
  // begins the same.
  if (p.size() < d.size() || !std::equal(d.begin(), d.end(), p.begin())) return std::nullopt;
  return std::vector<std::string_view>(p.begin() + static_cast<std::ptrdiff_t>(d.size()), p.end());
}

// No parts means the directory itself. Deeper paths count only under the three reference groups:
// refs/tags/v1 passes, while refs/notes/x and logs/HEAD do not.
bool relevant_below(const std::vector<std::string_view>& parts) {
  if (parts.empty()) return true;
  if (parts.size() == 1) {
    const auto p = parts[0];
    return p == "HEAD" || p == "refs" || p == "config" || p == "shallow" || p == "packed-refs" || p == "config.worktree";
  }
  return parts[0] == "refs" && (parts[1] == "heads" || parts[1] == "tags" || parts[1] == "remotes");
}

// `ancestor` is `path` or a directory above it, compared component by component.
bool is_at_or_above(std::string_view ancestor, std::string_view path) { return below(path, ancestor).has_value(); }

std::string fs_error(const std::error_code& ec) { return os_error(ec.value()).message(); }

struct Setup {
  std::string g, c;
  std::vector<std::string> reflogs;
};

}  // namespace

bool history_ref_is_relevant(std::string_view path, std::string_view g, std::string_view c) {
  const auto last = components(path);
  if (!last.empty() && last.back().ends_with(".lock")) return false;
  // A path that is not relevant to g is still tried against c, since g may lie inside c. With g at
  // /r/.git/worktrees/w and c at /r/.git, a change of g's HEAD matches only here.
  if (const auto parts = below(path, g); parts && relevant_below(*parts)) return true;
  if (const auto parts = below(path, c)) return relevant_below(*parts);
  return false;
}

HistoryWatcher::~HistoryWatcher() {
  watcher_.reset();  // no event arrives after this
  {
    // Setting closed under the mutex keeps the forwarding thread from missing the wakeup between
    // testing its condition and going to sleep.
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->ready.notify_all();
  if (forward_.joinable()) {
    // Dropped from inside the callback: the thread is ending by itself.
    if (forward_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. Detaching is possible because the thread's function owns its
      // callback and its share of the channel, and uses nothing of the handle.
      forward_.detach();
    } else {
      // Waits for a callback that is still running, so the owner must not hold a lock the callback
      // needs.
      forward_.join();
    }
  }
}

std::expected<std::unique_ptr<HistoryWatcher>, std::string> watch_history_refs(const HistoryRepository& repository,
                                                                               HistoryChangeCallback callback) {
  std::error_code ec;
  // Event paths are later compared with these strings as text, so links are resolved first. A
  // directory that does not exist ends the setup here.
  const std::string g = fs::canonical(repository.git_dir, ec).string();
  if (ec) return std::unexpected(fs_error(ec));
  const std::string c = fs::canonical(repository.common_dir, ec).string();
  if (ec) return std::unexpected(fs_error(ec));
  std::vector<std::string> reflogs{g + "/logs/HEAD"};
  if (repository.head_ref && repository.head_ref->starts_with("refs/heads/")) reflogs.push_back(c + "/logs/" + *repository.head_ref);

  // For each reflog: the nearest existing directory at or above its parent, then every existing one
  // above, up to but not including G or C.
  std::vector<std::string> ancestors;
  for (const auto& reflog : reflogs) {
    fs::path dir = fs::path(reflog).parent_path();
    // For c/logs/refs/heads/main the candidates are c/logs/refs/heads, c/logs/refs and c/logs. The
    // root test ends the walk where parent_path would return the same path for ever.
    while (!dir.empty() && dir.string() != g && dir.string() != c && dir != dir.root_path()) {
      if (fs::is_directory(dir, ec)) ancestors.push_back(dir.string());
      dir = dir.parent_path();
    }
  }

  // The constructor is private, which rules out make_unique. From here on an early return destroys
  // the handle and with it the watcher.
  std::unique_ptr<HistoryWatcher> handle(new HistoryWatcher());
  auto channel = handle->channel_;
  auto send = [channel](HistoryMessage message) {
    std::lock_guard lock(channel->mutex);
    if (channel->closed || channel->message) return;  // only the first message is ever taken
    channel->message = std::move(message);
    channel->ready.notify_all();
  };
  auto watcher = fswatch::Watcher::start([send, reflogs, g, c](const std::expected<fswatch::Event, std::string>& event) {
    if (!event) return send({"History watcher failed: " + event.error()});
    if (event->rescan) return send({kOverflow});
    for (const auto& path : event->paths) {
      // Events on directories above a reflog count too, so g/logs matches g/logs/HEAD when the
      // directory itself appears or goes.
      const bool reflog = std::ranges::any_of(reflogs, [&](const std::string& r) { return is_at_or_above(path, r); });
      if (reflog || history_ref_is_relevant(path, g, c)) return send({});
    }
  });
  if (!watcher) return std::unexpected(watcher.error().message());
  handle->watcher_ = std::move(*watcher);

  std::vector<std::string> stack{g, c};
  stack.insert(stack.end(), ancestors.begin(), ancestors.end());
  std::set<std::string> visited;
  while (!stack.empty()) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    // The seeds may repeat, for instance when g and c are the same directory, so duplicates are
    // dropped here.
    if (!visited.insert(dir).second) continue;
    if (visited.size() > kMaxDirectories) return std::unexpected(kDirectoryLimit);
    if (auto watched = handle->watcher_->watch(dir); !watched) return std::unexpected(watched.error().message());
    // The top directories are not listed; only their refs is followed, which leaves the object
    // store out of the watch.
    if (dir == g || dir == c) {
      if (fs::is_directory(dir + "/refs", ec)) stack.push_back(dir + "/refs");
      continue;
    }
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(fs_error(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(fs_error(ec));
      // is_directory follows links, so links are excluded separately; a link back to a parent
      // cannot make the walk circle.
      const bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
      if (ec) return std::unexpected(fs_error(ec));
      if (!is_dir || !history_ref_is_relevant(it->path().string(), g, c)) continue;
      // Counts directories done and still waiting before adding one: at 4095 one more fits, at
      // 4096 the setup fails.
      if (stack.size() + visited.size() > kMaxDirectories - 1) return std::unexpected(kDirectoryLimit);
      stack.push_back(it->path().string());
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so its
    // error is seen only here.
    if (ec) return std::unexpected(fs_error(ec));
  }

  // Started last, so a failed setup leaves no thread behind. A change that came in meanwhile waits
  // in the channel and satisfies the thread's condition at once.
  try {
    handle->forward_ = std::thread([channel, callback = std::move(callback)] {
      ::pthread_setname_np(::pthread_self(), "history-ref-eve");
      std::unique_lock lock(channel->mutex);
      channel->ready.wait(lock, [&] { return channel->closed || channel->message.has_value(); });
      // Closing wins over a waiting message: once the handle is being destroyed, an unreported
      // change is dropped.
      if (!channel->message || channel->closed) return;
      const HistoryMessage message = *channel->message;
      // The callback runs without the mutex because it may destroy the handle, whose destructor
      // locks it.
      lock.unlock();
      callback(message);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return handle;
}

}  // namespace zov::server::changes
