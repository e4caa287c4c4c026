// watchexec --only-emit-events --emit-events-to=json-stdio --poll=<N>ms --watch <root>
//
// The app's project file watcher: the one command line the code app runs watchexec with, served by
// inotify. Every directory of the root that a search would walk (ignore files honoured, hidden
// names included, `.git` skipped, links never followed) is watched; each change is printed as one
// JSON event line, in watchexec's form, on standard output. Repeats of one path and kind within
// the poll interval are printed once more when it ends, so that the last state of a file being
// written is always told. It ends on SIGTERM or SIGINT, or when its standard output closes.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "zov/fswatch/watcher.hpp"
#include "zov/walk/ignore.hpp"
#include "zov/walk/walker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUsage = 2;
constexpr long kMaxPollMs = 24L * 60 * 60 * 1000;

struct Arguments {
  std::chrono::milliseconds poll;
  std::string root;
};

std::optional<long> poll_ms(std::string_view word) {
  constexpr std::string_view prefix = "--poll=";
  if (!word.starts_with(prefix) || !word.ends_with("ms")) return std::nullopt;
  const std::string_view digits = word.substr(prefix.size(), word.size() - prefix.size() - 2);
  long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 1 || value > kMaxPollMs) {
    return std::nullopt;
  }
  return value;
}

std::optional<Arguments> parse(int argc, char** argv) {
  if (argc != 6) return std::nullopt;
  if (std::string_view(argv[1]) != "--only-emit-events" || std::string_view(argv[2]) != "--emit-events-to=json-stdio" ||
      std::string_view(argv[4]) != "--watch") {
    return std::nullopt;
  }
  const auto poll = poll_ms(argv[3]);
  std::string root = argv[5];
  if (!poll || !root.starts_with('/')) return std::nullopt;
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  return Arguments{std::chrono::milliseconds(*poll), std::move(root)};
}

enum class Change { create, modify, remove };

// watchexec's simple kind and its full kind, by `Change`.
struct ChangeNames {
  const char* simple;
  const char* full;
};
constexpr ChangeNames kChangeNames[] = {{"create", "Create(Any)"}, {"modify", "Modify(Any)"}, {"remove", "Remove(Any)"}};

// Writes whole lines to standard output; a failed write means the reader has gone.
class Output {
 public:
  bool line(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        closed_ = true;
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
};

class TreeWatcher {
 public:
  TreeWatcher(Arguments arguments, Output& output) : arguments_(std::move(arguments)), output_(output) {
    options_.hidden = true;
    options_.ignore_files = true;
    options_.global_excludes = zov::walk::default_global_excludes();
  }

  bool start() {
    auto watcher = zov::fswatch::Watcher::start([this](const std::expected<zov::fswatch::Event, std::string>& event) {
      if (!event) {
        std::fprintf(stderr, "watchexec: %s\n", event.error().c_str());
        return;
      }
      on_event(*event);
    });
    if (!watcher) {
      std::fprintf(stderr, "watchexec: %s\n", watcher.error().message().c_str());
      return false;
    }
    watcher_ = std::move(*watcher);
    std::lock_guard lock(mutex_);
    walk(arguments_.root, false);
    return true;
  }

  // At the end of a path's poll interval: the repeats left out are told once, else the path is forgotten.
  void prune() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    for (auto it = recent_.begin(); it != recent_.end();) {
      Told& told = it->second;
      if (now - told.at < arguments_.poll) {
        ++it;
      } else if (told.repeated) {
        told = {told.change, now, told.is_dir, false};
        print(it->first, told.is_dir, told.change);
        ++it;
      } else {
        it = recent_.erase(it);
      }
    }
  }

 private:
  class Visitor : public zov::walk::WalkVisitor {
   public:
    Visitor(TreeWatcher& owner, bool report) : owner_(owner), report_(report) {}
    zov::walk::WalkState visit(const zov::walk::WalkEntry& entry) override {
      if (entry.depth > 0 && entry.name == ".git") return zov::walk::WalkState::skip;
      const bool is_dir = entry.type == zov::walk::FileType::dir;
      const std::string path(entry.path);
      if (is_dir) owner_.watch(path);
      // What a directory already holds when it arrives has been created, as far as we can tell.
      if (report_ && entry.depth > 0) owner_.emit(path, is_dir, Change::create);
      return zov::walk::WalkState::go_on;
    }

   private:
    TreeWatcher& owner_;
    bool report_;
  };

  void walk(const std::string& start, bool report) {
    Visitor visitor(*this, report);
    zov::walk::walk(start, options_, visitor);
  }

  void watch(const std::string& dir) {
    auto watched = watcher_->watch(dir);
    if (!watched && !limit_said_ && watched.error().message().find("os error 28") != std::string::npos) {
      limit_said_ = true;
      std::fprintf(stderr, "watchexec: cannot watch %s: %s (the kernel's inotify watch limit)\n", dir.c_str(),
                   watched.error().message().c_str());
    }
  }

  static std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
  static std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  bool inside_git(const std::string& path) const {
    const std::string_view below = std::string_view(path).substr(arguments_.root.size());
    return below == "/.git" || below.starts_with("/.git/") || below.find("/.git/") != std::string_view::npos ||
           below.ends_with("/.git");
  }

  bool ignored(const std::string& path, bool is_dir) {
    const auto& level = level_of(parent_of(path));
    return level != nullptr && level->has_rules() && level->match(path, is_dir).ignored();
  }

  // The ignore rules deciding for entries of `dir` (the root or below it), built from its parent's.
  const std::shared_ptr<const zov::walk::IgnoreLevel>& level_of(const std::string& dir) {
    if (const auto found = levels_.find(dir); found != levels_.end()) return found->second;
    auto level = dir.size() <= arguments_.root.size() ? zov::walk::ignore_level(dir, options_)
                                                      : zov::walk::ignore_level(level_of(parent_of(dir)), dir, options_);
    return levels_.emplace(dir, std::move(level)).first->second;
  }

  void on_event(const zov::fswatch::Event& event) {
    using zov::fswatch::Event;
    std::lock_guard lock(mutex_);
    if (event.rescan) {
      // Events were lost: say the root changed and watch whatever is there now.
      emit(arguments_.root, true, Change::modify);
      levels_.clear();
      walk(arguments_.root, false);
      return;
    }
    if (event.paths.empty()) return;
    const std::string& path = event.paths.front();
    if (path == arguments_.root) {
      if (event.kind == Event::Kind::remove) emit(path, true, Change::remove);
      return;
    }
    if (!path.starts_with(arguments_.root + "/") || inside_git(path)) return;
    const std::string name = name_of(path);
    if (name == ".gitignore" || name == ".ignore") levels_.clear();  // rules changed below here
    Change change;
    switch (event.kind) {
      case Event::Kind::create: change = Change::create; break;
      case Event::Kind::remove: change = Change::remove; break;
      case Event::Kind::rename:
        if (event.side == Event::Side::none) return;  // a watched directory moving: its parent tells
        change = event.side == Event::Side::to ? Change::create : Change::remove;
        break;
      case Event::Kind::modify:
      case Event::Kind::attributes: change = Change::modify; break;
      default: return;
    }
    if (event.directory && change == Change::remove && event.kind == Event::Kind::rename) {
      watcher_->unwatch(path);
      std::erase_if(levels_, [&](const auto& item) { return item.first == path || item.first.starts_with(path + "/"); });
    }
    if (ignored(path, event.directory)) return;
    emit(path, event.directory, change);
    if (event.directory && change == Change::create) walk(path, true);
  }

  void emit(const std::string& path, bool is_dir, Change change) {
    // Only a repeat of the path's last change waits: a file created again after its removal must be
    // told at once.
    const auto now = Clock::now();
    if (const auto it = recent_.find(path);
        it != recent_.end() && it->second.change == change && now - it->second.at < arguments_.poll) {
      it->second.repeated = true;
      return;
    }
    recent_[path] = {change, now, is_dir, false};
    print(path, is_dir, change);
  }

  void print(const std::string& path, bool is_dir, Change change) {
    const nlohmann::json line = {
        {"tags",
         nlohmann::json::array({{{"kind", "path"}, {"absolute", path}, {"filetype", is_dir ? "dir" : "file"}},
                                {{"kind", "fs"},
                                 {"simple", kChangeNames[static_cast<int>(change)].simple},
                                 {"full", kChangeNames[static_cast<int>(change)].full}}})},
        {"metadata", nlohmann::json::object()}};
    output_.line(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }

  Arguments arguments_;
  Output& output_;
  zov::walk::WalkOptions options_;
  std::unique_ptr<zov::fswatch::Watcher> watcher_;
  std::mutex mutex_;  // everything below, between the event thread and the start
  struct Told {
    Change change;
    Clock::time_point at;
    bool is_dir;
    bool repeated;  // left out since `at`
  };
  std::unordered_map<std::string, Told> recent_;  // the last change printed of each path
  std::map<std::string, std::shared_ptr<const zov::walk::IgnoreLevel>> levels_;
  bool limit_said_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  auto arguments = parse(argc, argv);
  if (!arguments) {
    std::fprintf(stderr,
                 "usage: watchexec --only-emit-events --emit-events-to=json-stdio --poll=<N>ms --watch <absolute root>\n");
    return kUsage;
  }
  // A closed standard output shows as a failed write or as an error on the descriptor.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the event thread exists: it inherits
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("watchexec: signalfd");
    return 1;
  }
  Output output;
  TreeWatcher watcher(*arguments, output);
  if (!watcher.start()) return 1;
  const int interval_ms = static_cast<int>(std::min<long>(arguments->poll.count(), 1000));
  // Ends without unwinding: the event thread may be blocked writing to a reader that has stopped
  // reading.
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    const int ready = ::poll(fds, 2, interval_ms);
    if (ready < 0 && errno != EINTR) ::_exit(1);
    if (fds[0].revents != 0) ::_exit(0);
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) ::_exit(0);
    if (!output.line("")) ::_exit(0);
    watcher.prune();
  }
}
