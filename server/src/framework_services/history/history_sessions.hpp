#pragma once
// Paged history sessions: an app opens a session on its workspace root and pages through the
// commit graph and into single commits. Each live session has its own worker thread
// ("zov-history") holding the open repository, the graph reader and the last commit's files;
// requests arrive on the async runtime and reach the worker one at a time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "request_types/history_records.hpp"
#include "zov/async/asio.hpp"
#include "zov/async/bounded_queue.hpp"
#include "zov/async/oneshot.hpp"
#include "zov/async/semaphore.hpp"
#include "zov/core/json.hpp"

namespace zov::server::history {

// Who opened a session: only the same owner (a new project generation is another owner) may use it.
struct HistorySessionOwner {
  std::uint32_t origin_nid = 0;
  std::string origin_name;
  std::string workspace_root;  // the envelope's, or empty
  std::optional<std::uint64_t> project_generation;
  std::string pipe{};  // the worker's pipe; its sessions end with it
  friend bool operator==(const HistorySessionOwner&, const HistorySessionOwner&) = default;
};

// Raises `git.historyGraph.changed` for the session: no text for a change of the references, or
// the text of a failure. Called from other threads.
using HistoryChangeSink = std::function<void(std::optional<std::string> error)>;

// Where a repository keeps its references, for the watcher of the changes views.
struct HistoryRefLocation {
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
  std::optional<std::string> head_branch;  // HEAD's full reference name when it is a branch
};
// Keeps a watch alive; dropping it ends the watch.
using HistoryRefWatch = std::shared_ptr<void>;
// Starts watching the references; calls the sink once on the first change or failure.
using WatchHistoryRefs =
    std::function<std::expected<HistoryRefWatch, std::string>(const HistoryRefLocation& where, HistoryChangeSink sink)>;

using HistoryReply = std::expected<Json, std::string>;

struct HistoryWorkerMessage {
  enum class Kind { next, files, blob, stop } kind = Kind::stop;
  std::string commit_id;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::uint64_t index = 0;
  std::shared_ptr<async::OneshotSender<HistoryReply>> reply;  // none for stop
};

struct HistorySession {
  HistorySessionOwner owner;
  std::shared_ptr<async::BoundedQueue<HistoryWorkerMessage>> queue;
  std::shared_ptr<std::atomic<bool>> closed;  // the readers' cancel signal too
  std::atomic<bool> exited{false};
  std::atomic<bool> pending{true};  // the open itself is the first request
};

// One per server.
class HistorySessionRegistry {
 public:
  static constexpr std::size_t kMaxSessions = 4;

  explicit HistorySessionRegistry(WatchHistoryRefs watch_refs = {},
                                  std::chrono::milliseconds idle_timeout = std::chrono::seconds(300));
  // Stops every worker; each ends after its current message.
  ~HistorySessionRegistry();
  HistorySessionRegistry(const HistorySessionRegistry&) = delete;
  HistorySessionRegistry& operator=(const HistorySessionRegistry&) = delete;

  async::Semaphore& permits() { return permits_; }
  const WatchHistoryRefs& watch_refs() const { return watch_refs_; }
  std::chrono::milliseconds idle_timeout() const { return idle_timeout_; }
  std::mutex& mutex() { return mutex_; }
  std::unordered_map<std::string, std::shared_ptr<HistorySession>>& sessions() { return sessions_; }
  // Stops the sessions opened over `pipe`; their permits come back as their workers end.
  void end_pipe_sessions(const std::string& pipe);

 private:
  async::Semaphore permits_{kMaxSessions};
  WatchHistoryRefs watch_refs_;
  std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<HistorySession>> sessions_;
};

// Serves one of `git.historyGraph.open`, `.next`, `.files`, `.blob` and `.close` for a request
// already checked by read_history_request; the JSON value of the reply, or the error text.
asio::awaitable<HistoryReply> run_history_session_op(HistorySessionOwner owner, HistorySessionRegistry& registry,
                                                     std::string method, records::HistoryPage request,
                                                     std::optional<HistoryChangeSink> sink);

// Marks the session closed and asks its worker to stop after its current message.
void stop_history_worker(HistorySession& session);

}  // namespace zov::server::history
