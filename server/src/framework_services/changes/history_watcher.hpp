#pragma once
// Notices when the references of a repository change (a commit, a checkout, a fetch, tags, packed
// references) so that a history graph can be refreshed. The directories holding references and
// reflogs are watched (at most 4096); the first relevant change, or the first failure, is reported
// once, on the thread "history-ref-event" ("history-ref-eve": Linux keeps 15 characters).

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zov/fswatch/watcher.hpp"

namespace zov::server::changes {

// What the git service reads of the open repository for the watch: its git directory, its common
// directory (the same unless a linked work tree) and HEAD's reference name when HEAD is a branch.
struct HistoryRepository {
  std::string git_dir;
  std::string common_dir;
  std::optional<std::string> head_ref;  // "refs/heads/<branch>"; none when detached or unborn
};

// A change notice (no text) or a failure with its text.
struct HistoryMessage {
  std::optional<std::string> failure;
};

using HistoryChangeCallback = std::function<void(const HistoryMessage&)>;

class HistoryWatcher {
 public:
  HistoryWatcher(const HistoryWatcher&) = delete;
  HistoryWatcher& operator=(const HistoryWatcher&) = delete;
  // Ends the watch and the forwarding thread (which calls nothing once it has not reported yet).
  ~HistoryWatcher();

 private:
  friend std::expected<std::unique_ptr<HistoryWatcher>, std::string> watch_history_refs(const HistoryRepository&,
                                                                                        HistoryChangeCallback);
  struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<HistoryMessage> message;
    bool closed = false;
  };
  HistoryWatcher() = default;

  std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
  std::unique_ptr<fswatch::Watcher> watcher_;
  std::thread forward_;
};

// Sets up the watch; the failure text when it cannot be.
std::expected<std::unique_ptr<HistoryWatcher>, std::string> watch_history_refs(const HistoryRepository& repository,
                                                                               HistoryChangeCallback callback);

// Whether a change at `path` can alter the history graph of the repository (git dir `g`, common
// dir `c`): HEAD, config, shallow, packed-refs, refs and what lies under refs/heads, refs/tags and
// refs/remotes; never a ".lock" file.
bool history_ref_is_relevant(std::string_view path, std::string_view g, std::string_view c);

}  // namespace zov::server::changes
