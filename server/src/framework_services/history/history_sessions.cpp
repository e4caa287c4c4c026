#include "framework_services/history/history_sessions.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "framework_services/git_provider/git_handles.hpp"
#include "framework_services/history/history_files.hpp"
#include "framework_services/history/history_graph.hpp"

namespace zov::server::history {
namespace {

Json reply_record(std::string_view dto, const std::string& session_id) {
  Json out = Json::object();
  out["dto"] = dto;
  out["version"] = 1;
  out["sessionId"] = session_id;
  return out;
}

std::optional<std::string> head_branch_of(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, repo) != 0) return std::nullopt;
  git::ReferenceHandle head(raw);
  const std::string_view name = git_reference_name(head.get());
  if (!name.starts_with("refs/heads/")) return std::nullopt;
  return std::string(name);
}

void answer(const std::shared_ptr<async::OneshotSender<HistoryReply>>& reply, HistoryReply value) {
  if (reply) reply->send(std::move(value));
}

struct WorkerStart {
  HistorySessionOwner owner;
  std::string session_id;
  std::shared_ptr<HistorySession> session;
  async::OneshotSender<HistoryReply> open_reply;
  std::optional<HistoryChangeSink> sink;
  std::chrono::milliseconds idle_timeout;
  WatchHistoryRefs watch_refs;
};

// The body of a session's worker thread.
void history_worker_handle(WorkerStart start) {
  auto& session = *start.session;
  const auto& closed = *session.closed;
  git::ensure_libgit2();
  git_repository* repo_raw = nullptr;
  if (git_repository_open_ext(&repo_raw, start.owner.workspace_root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    start.open_reply.send(std::unexpected(git::last_git_error_text()));
    return;
  }
  git::RepositoryHandle repo(repo_raw);
  HistoryRefWatch watch;
  if (start.sink && start.watch_refs) {
    HistoryRefLocation where{git_repository_path(repo.get()), git_repository_commondir(repo.get()),
                             head_branch_of(repo.get())};
    auto watching = start.watch_refs(where, *start.sink);
    if (!watching) {
      start.open_reply.send(std::unexpected("History watcher unavailable: " + watching.error()));
      return;
    }
    watch = std::move(*watching);
  }
  auto reader = build_history_snapshot(repo.get(), closed);
  if (!reader) {
    start.open_reply.send(std::unexpected(reader.error().text()));
    return;
  }
  Json opened = reply_record("GitHistoryOpened", start.session_id);
  opened["snapshot"] = reader->snapshot.to_json();
  if (!start.open_reply.send(std::move(opened))) return;

  std::optional<HistoryCommitFiles> cache;
  while (!closed.load()) {
    auto message = session.queue->pop_blocking_for(start.idle_timeout);
    if (!message) {
      if (start.sink) (*start.sink)(std::string("History session expired"));
      return;
    }
    using Kind = HistoryWorkerMessage::Kind;
    if (message->kind == Kind::stop) return;
    if (message->kind == Kind::next) {
      if (message->offset != reader->delivered) {
        answer(message->reply, std::unexpected(std::string("History page offset mismatch")));
        continue;
      }
      auto page = build_history_page(*reader, message->limit, closed);
      if (!page) {
        answer(message->reply, std::unexpected(page.error().text()));
        continue;
      }
      Json result = reply_record("GitHistoryPageResult", start.session_id);
      result["page"] = page->to_json();
      answer(message->reply, std::move(result));
      continue;
    }
    if (!cache || cache->commit_id != message->commit_id) {
      auto files = history_commit_files(repo.get(), message->commit_id, closed);
      if (!files) {
        answer(message->reply, std::unexpected(std::move(files.error())));
        continue;
      }
      cache = std::move(*files);
    }
    if (message->kind == Kind::files) {
      auto page = history_files_page(*cache, message->offset, message->limit, closed);
      if (!page) {
        answer(message->reply, std::unexpected(std::move(page.error())));
        continue;
      }
      Json result = reply_record("GitHistoryFilesResult", start.session_id);
      result["page"] = serialize_history_files_page(*page);
      answer(message->reply, std::move(result));
    } else {
      auto pair = history_blob_pair(*cache, message->index, closed);
      if (!pair) {
        answer(message->reply, std::unexpected(std::move(pair.error())));
        continue;
      }
      Json result = reply_record("GitHistoryBlobResult", start.session_id);
      result["pair"] = serialize_history_blob_pair(*pair);
      answer(message->reply, std::move(result));
    }
  }
}

// One request that holds the session's pending flag until its reply settles it. Dropped unsettled
// (the requester gave up), it closes the session.
class PendingRequest {
 public:
  explicit PendingRequest(std::shared_ptr<HistorySession> session) : session_(std::move(session)) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    if (session_) fail();
  }
  void succeed() {
    session_->pending = false;
    session_.reset();
  }
  void fail() {
    session_->pending = false;
    stop_history_worker(*session_);
    session_.reset();
  }

 private:
  std::shared_ptr<HistorySession> session_;
};

asio::awaitable<HistoryReply> await_reply(std::shared_ptr<HistorySession> session,
                                          async::OneshotReceiver<HistoryReply> receiver) {
  PendingRequest pending(std::move(session));
  auto reply = co_await receiver.wait();
  if (!reply) {
    pending.fail();
    co_return std::unexpected(std::string("History worker stopped"));
  }
  if (!*reply) {
    pending.fail();
    co_return std::move(*reply);
  }
  pending.succeed();
  co_return std::move(*reply);
}

struct Started {
  std::shared_ptr<HistorySession> session;
  async::OneshotReceiver<HistoryReply> reply;
};

std::expected<Started, std::string> start_session(const HistorySessionOwner& owner, HistorySessionRegistry& registry,
                                                  const std::string& session_id,
                                                  const std::optional<HistoryChangeSink>& sink) {
  if (!std::filesystem::path(owner.workspace_root).is_absolute()) {
    return std::unexpected(std::string("History requires an absolute workspace root"));
  }
  auto permit = registry.permits().try_acquire();
  if (!permit) return std::unexpected(std::string("History capacity reached"));
  auto session = std::make_shared<HistorySession>();
  session->owner = owner;
  session->queue = std::make_shared<async::BoundedQueue<HistoryWorkerMessage>>(1);
  session->closed = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(registry.mutex());
    std::erase_if(registry.sessions(), [](const auto& entry) { return entry.second->exited.load(); });
    if (registry.sessions().contains(session_id)) return std::unexpected(std::string("History session already exists"));
    registry.sessions().emplace(session_id, session);
  }
  auto [sender, receiver] = async::oneshot<HistoryReply>();
  WorkerStart start{owner, session_id, session, std::move(sender), sink, registry.idle_timeout(), registry.watch_refs()};
  try {
    std::thread worker([start = std::move(start), permit = std::move(*permit)]() mutable {
      pthread_setname_np(pthread_self(), "zov-history");
      auto session = start.session;
      try {
        history_worker_handle(std::move(start));
      } catch (...) {
      }
      // Requests that reached the queue too late learn that the worker stopped.
      session->queue->close();
      while (session->queue->try_pop()) {
      }
      session->exited = true;
      { auto released = std::move(permit); }
    });
    worker.detach();
  } catch (const std::system_error& error) {
    std::lock_guard lock(registry.mutex());
    registry.sessions().erase(session_id);
    return std::unexpected(std::string(error.what()));
  }
  return Started{std::move(session), std::move(receiver)};
}

// Takes the session's pending flag for a request of its owner.
std::expected<std::shared_ptr<HistorySession>, std::string> reserve_session(const HistorySessionOwner& owner,
                                                                            HistorySessionRegistry& registry,
                                                                            const std::string& session_id) {
  std::lock_guard lock(registry.mutex());
  auto found = registry.sessions().find(session_id);
  if (found == registry.sessions().end()) return std::unexpected(std::string("History session missing or expired"));
  auto& session = found->second;
  if (!(session->owner == owner)) return std::unexpected(std::string("History owner mismatch"));
  if (session->closed->load() || session->exited.load()) return std::unexpected(std::string("History session closed"));
  if (session->pending.exchange(true)) return std::unexpected(std::string("History request already pending"));
  return session;
}

HistoryReply close_session(const HistorySessionOwner& owner, HistorySessionRegistry& registry,
                           const std::string& session_id) {
  std::lock_guard lock(registry.mutex());
  auto found = registry.sessions().find(session_id);
  if (found != registry.sessions().end()) {
    if (!(found->second->owner == owner)) return std::unexpected(std::string("History owner mismatch"));
    stop_history_worker(*found->second);
    registry.sessions().erase(found);
  }
  return reply_record("GitHistoryClosed", session_id);
}

}  // namespace

HistorySessionRegistry::HistorySessionRegistry(WatchHistoryRefs watch_refs, std::chrono::milliseconds idle_timeout)
    : watch_refs_(std::move(watch_refs)), idle_timeout_(idle_timeout) {}

HistorySessionRegistry::~HistorySessionRegistry() {
  std::lock_guard lock(mutex_);
  for (auto& [id, session] : sessions_) stop_history_worker(*session);
}

void HistorySessionRegistry::end_pipe_sessions(const std::string& pipe) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& entry) {
    if (entry.second->owner.pipe != pipe) return false;
    stop_history_worker(*entry.second);
    return true;
  });
}

void stop_history_worker(HistorySession& session) {
  session.closed->store(true);
  HistoryWorkerMessage stop;
  session.queue->try_push(stop);
}

asio::awaitable<HistoryReply> run_history_session_op(HistorySessionOwner owner, HistorySessionRegistry& registry,
                                                     std::string method, records::HistoryPage request,
                                                     std::optional<HistoryChangeSink> sink) {
  const std::string session_id = request.request.session_id;
  if (method == "git.historyGraph.close") co_return close_session(owner, registry, session_id);
  if (method == "git.historyGraph.open") {
    auto started = start_session(owner, registry, session_id, sink);
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto reply = co_await await_reply(std::move(started->session), std::move(started->reply));
    co_return reply;
  }
  HistoryWorkerMessage message;
  if (method == "git.historyGraph.next") {
    message.kind = HistoryWorkerMessage::Kind::next;
  } else if (method == "git.historyGraph.files") {
    message.kind = HistoryWorkerMessage::Kind::files;
  } else if (method == "git.historyGraph.blob") {
    message.kind = HistoryWorkerMessage::Kind::blob;
  } else {
    co_return std::unexpected(std::string("Unknown history operation"));
  }
  message.commit_id = request.request.commit_id.value_or("");
  message.offset = request.offset.value_or(0);
  message.limit = request.limit.value_or(0);
  message.index = request.request.index.value_or(0);
  auto session = reserve_session(owner, registry, session_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto [sender, receiver] = async::oneshot<HistoryReply>();
  message.reply = std::make_shared<async::OneshotSender<HistoryReply>>(std::move(sender));
  if (!(*session)->queue->try_push(message)) {
    PendingRequest failed(*session);
    failed.fail();
    co_return std::unexpected(std::string("History worker unavailable"));
  }
  auto reply = co_await await_reply(std::move(*session), std::move(receiver));
  co_return reply;
}

}  // namespace zov::server::history
