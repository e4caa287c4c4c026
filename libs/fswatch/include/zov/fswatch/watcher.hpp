#pragma once
// File-change notification by inotify: directories watched one by one (not recursively), events
// delivered on the watcher's own thread. Access events (open, read, close) are never asked for.
// A kernel queue overflow arrives as an event with `rescan` set: events were lost.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "zov/core/error.hpp"

namespace zov::fswatch {

struct Event {
  enum class Kind { create, modify, remove, rename, attributes, other };
  Kind kind = Kind::other;
  // Which side of a rename a `rename` event is: `from` leaves the directory, `to` arrives in it,
  // `none` is the watched directory itself moving.
  enum class Side { none, from, to };
  std::vector<std::string> paths;  // the entry (directory/name), or the watched directory itself
  bool rescan = false;
  bool directory = false;  // the entry is a directory (always, for the watched directory itself)
  Side side = Side::none;
};

// Called on the watcher's thread with each event, or with the text of a failure to read events.
using Handler = std::function<void(const std::expected<Event, std::string>&)>;

class Watcher {
 public:
  // Starts the event thread; the handler runs there until the watcher is destroyed.
  static Result<std::unique_ptr<Watcher>> start(Handler handler);
  // Ends the event thread (through an eventfd) and waits for it.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the entries directly inside `dir`. Watching a directory again under another path (it
  // was moved) gives its events that path from then on.
  Result<void> watch(const std::string& dir);
  // Ends the watches of `dir` and of every directory below it (it left the watched tree).
  void unwatch(const std::string& dir);

 private:
  Watcher(int inotify_fd, int wake_fd, Handler handler);
  void run();
  void dispatch(const char* data, std::size_t size);

  int inotify_fd_;
  int wake_fd_;
  Handler handler_;
  std::mutex mutex_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor to directory
  std::thread thread_;
};

}  // namespace zov::fswatch
