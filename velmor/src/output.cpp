#include "velmor/output.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <set>

#include "velmor/manager.hpp"
#include "zov/core/os_error.hpp"

namespace zov::velmor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLiveFlushInterval = std::chrono::milliseconds(250);
constexpr std::size_t kMaxReadsPerCall = 64;
constexpr int kPumpPollMs = 25;
// Once a burst passes kForwardBurstBytes, a forwarded stream sends one notification per interval
// until its shell pauses for as long.
constexpr auto kForwardInterval = std::chrono::milliseconds(50);
constexpr std::uint64_t kForwardBurstBytes = 4096;
constexpr std::size_t kForwardBatchBytes = 1024 * 1024;
// After a shell's exit its on-demand reader (the app-worker pipe bridge reads a worker's last
// frames) keeps the stream until it has not read for this long; then the reactor drains the rest
// into the log and closes it.
constexpr auto kUnclaimedOutputGrace = std::chrono::seconds(2);

std::string not_found(const std::string& id) { return "native shell " + id + " not found or not live"; }

Result<void> write_fd_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A PTY input duplicate shares the master's non-blocking flag: wait for room.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail(os_error(errno));
      continue;
    }
    return fail(os_error(errno));
  }
  return {};
}

// A read of a non-blocking stream: bytes, end of file, nothing ready, or an error.
struct ReadOutcome {
  enum class Kind { data, eof, would_block, error } kind;
  std::size_t size = 0;
  int error = 0;
};

ReadOutcome read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) return {ReadOutcome::Kind::data, static_cast<std::size_t>(n)};
    if (n == 0) return {ReadOutcome::Kind::eof};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadOutcome::Kind::would_block};
    // Linux answers EIO on a PTY master once the slave side has closed: that is the end of output.
    if (errno == EIO) return {ReadOutcome::Kind::eof};
    return {ReadOutcome::Kind::error, 0, errno};
  }
}

Result<void> flush_live(LiveOutput& live) {
  if (live.pending == 0) return {};
  if (auto flushed = live.log.flush(); !flushed) return flushed;
  live.pending = 0;
  live.last_flush = Clock::now();
  // Bytes read while nobody followed reach the log only now: whoever follows it since is told, to
  // read it again.
  if (std::exchange(live.unannounced, false))
    publish_output_chunks(live.registry, live.subscriber_count, live.shell_id, live.stream, {std::string()});
  return {};
}

Result<void> apply_flush_rule(LiveOutput& live) {
  if (live.pending == 0) return {};
  if (live.pending >= kLogBufferBytes || Clock::now() - live.last_flush >= kLiveFlushInterval) return flush_live(live);
  return {};
}

Result<std::vector<std::string>> read_live_output(LiveOutput& live, int timeout_ms, std::size_t max_reads) {
  // The reactor took the stream over after the shell's exit: its rest is in the log.
  if (!live.reader.valid()) return std::vector<std::string>{};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::string> chunks;
  std::string buffer(kReadChunkBytes, '\0');
  std::optional<Error> read_error;
  for (int wait_ms = timeout_ms;;) {
    pollfd p{live.reader.get(), POLLIN | POLLHUP, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail("native output poll failed", os_error(errno));
    if (ready == 0) {
      if (auto flushed = apply_flush_rule(live); !flushed) return fail(flushed.error());
      return chunks;
    }
    bool read_some_bytes = false;
    bool ended = false;
    for (std::size_t reads = 0; reads < max_reads;) {
      const auto got = read_some(live.reader.get(), buffer.data(), buffer.size());
      ++reads;
      if (got.kind == ReadOutcome::Kind::would_block) break;
      if (got.kind == ReadOutcome::Kind::error) {
        read_error = os_error(got.error);
        break;
      }
      if (got.kind == ReadOutcome::Kind::eof) {
        if (auto flushed = flush_live(live); !flushed) return fail(flushed.error());
        ended = true;
        break;
      }
      read_some_bytes = true;
      std::string_view bytes(buffer.data(), got.size);
      std::string shown;
      if (live.marks) bytes = shown = live.marks->strip(bytes);
      if (!bytes.empty()) {
        if (auto written = live.log.write(bytes); !written) return fail(written.error());
        live.pending += bytes.size();
        chunks.emplace_back(bytes);
        if (auto flushed = apply_flush_rule(live); !flushed) return fail(flushed.error());
      }
      if (got.size < kReadChunkBytes) break;
    }
    // Prompt marks alone are no output: the wait goes on for what the shell writes next (its prompt),
    // or a reader that waits between reads would hold that back for its whole pause.
    if (!chunks.empty() || !read_some_bytes || ended || read_error) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    wait_ms = static_cast<int>(std::max<decltype(left)>(left, 0));
  }
  // Bytes read before a failure are delivered like any others; the failure shows on the next call.
  if (read_error && chunks.empty()) return fail(*read_error);
  // Followers re-read the log when told of a chunk: it must be there first.
  const bool followed = !chunks.empty() && live.subscriber_count->load() != 0;
  if (read_error || live.flush_before_delivery || followed) {
    if (auto flushed = flush_live(live); !flushed) return fail(flushed.error());
  } else if (auto flushed = apply_flush_rule(live); !flushed) {
    return fail(flushed.error());
  }
  publish_output_chunks(live.registry, live.subscriber_count, live.shell_id, live.stream, chunks);
  if (!followed && live.pending != 0) live.unannounced = true;
  return chunks;
}

Result<std::shared_ptr<Guarded<LiveOutput>>> find_live_output(const NativeManager& manager, const std::string& id) {
  auto table = manager.shells->lock(kManagerLockPoisoned);
  if (!table) return fail(table.error());
  auto it = (*table)->shells.find(id);
  if (it == (*table)->shells.end()) return std::shared_ptr<Guarded<LiveOutput>>{};
  return it->second.live_output;
}

Result<void> refuse_async_owned(const NativeManager& manager, const std::string& id) {
  auto owned = shell_pipe_owned(manager, id);
  if (!owned) return fail(owned.error());
  if (*owned) return fail("native shell " + id + " stdout is owned by async reader");
  return {};
}

Result<void> refuse_owned_input(const NativeManager& manager, const std::string& id) {
  auto owned = shell_pipe_owned(manager, id);
  if (!owned) return fail(owned.error());
  if (*owned) return fail("native shell " + id + " stdin is owned by async writer");
  return {};
}

Result<bool> write_input(const NativeManager& manager, const std::string& shell_id, std::string_view bytes) {
  std::shared_ptr<Guarded<StdinWriter>> writer;
  std::shared_ptr<PromptMarks> marks;
  {
    auto table = manager.shells->lock(kManagerLockPoisoned);
    if (!table) return fail(table.error());
    auto it = (*table)->shells.find(shell_id);
    if (it == (*table)->shells.end()) return false;
    if (!it->second.stdin_writer) return fail("native shell " + shell_id + " does not expose stdin");
    writer = it->second.stdin_writer;
    marks = it->second.prompt_marks;
  }
  auto locked = writer->lock(kInputLockPoisoned);
  if (!locked) return fail(locked.error());
  auto written = write_fd_all((*locked)->fd.get(), bytes);
  // Counted once written: a prompt the shell drew before it read them must not take them back.
  if (marks && !bytes.empty()) marks->typed();
  if (!written) return fail(written.error());
  return true;
}

Result<std::optional<std::string>> read_output(const NativeManager& manager, const std::string& shell_id,
                                               std::uint64_t wait_seconds, std::uint32_t wait_nanos) {
  auto live = find_live_output(manager, shell_id);
  if (!live) return fail(live.error());
  if (!*live) return std::optional<std::string>{};
  auto locked = (*live)->lock(kOutputLockPoisoned);
  if (!locked) return fail(locked.error());
  (*locked)->last_read = Clock::now();
  // Bytes a readiness probe read come first; they are already in the log and were published.
  if (!(*locked)->held.empty()) return std::optional<std::string>(std::exchange((*locked)->held, {}));
  const unsigned long long ms = wait_seconds > INT_MAX / 1000
                                    ? static_cast<unsigned long long>(INT_MAX)
                                    : wait_seconds * 1000ULL + wait_nanos / 1000000U;
  const int timeout_ms = static_cast<int>(std::min<unsigned long long>(ms, INT_MAX));
  auto chunks = read_live_output(**locked, timeout_ms, kMaxReadsPerCall);
  (*locked)->last_read = Clock::now();
  if (!chunks) return fail(chunks.error());
  if (chunks->empty()) return std::optional<std::string>{};
  std::string joined;
  for (const auto& chunk : *chunks) joined += chunk;
  return std::optional<std::string>(std::move(joined));
}

Result<std::string> require_live_shell(const NativeManager& manager, const std::string& id) {
  auto table = manager.shells->lock(kManagerLockPoisoned);
  if (!table) return fail(table.error());
  auto it = (*table)->shells.find(id);
  if (it == (*table)->shells.end()) return fail(not_found(id));
  if (it->second.record.status == VelmorNativeShellStatus::exited) return fail("native shell " + id + " is not running");
  return it->second.record.backend;
}

std::uint64_t log_file_size(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::uint64_t log_data_start(int fd) {
  // The descriptor's position stays where it was.
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  const off_t start = ::lseek(fd, 0, SEEK_DATA);
  const int error = errno;
  if (position >= 0) (void)::lseek(fd, position, SEEK_SET);
  if (start >= 0) return static_cast<std::uint64_t>(start);
  // No data: an empty file, or one that is all hole.
  struct stat st {};
  return error == ENXIO && ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void FrameCuts::wrote(std::string_view bytes, std::uint64_t end) {
  const std::uint64_t base = end - std::min<std::uint64_t>(end, bytes.size());
  // Somebody else changed the file since the last write (a truncation): the starts known are not its.
  if (base != end_) starts_.clear();
  end_ = end;
  for (std::size_t at = 0; at < bytes.size() && !broken_;) {
    if (at_frame_start_) {
      at_frame_start_ = false;
      const std::uint64_t offset = base + at;
      if (bytes[at] != 0 && (starts_.empty() || offset >= starts_.back() + kLogCutBlock)) starts_.push_back(offset);
    }
    auto ended = scanner_.feed(bytes.substr(at));
    if (!ended) {
      broken_ = true;
      starts_.clear();
    } else if (!*ended) {
      return;
    } else {
      at += **ended;
      at_frame_start_ = true;
    }
  }
}

std::optional<std::uint64_t> FrameCuts::cut_point(std::uint64_t start, std::uint64_t limit) const {
  auto past = std::upper_bound(starts_.begin(), starts_.end(), limit);
  if (past == starts_.begin()) return std::nullopt;
  const std::uint64_t cut = *std::prev(past);
  if (cut / kLogCutBlock * kLogCutBlock <= start) return std::nullopt;
  return cut;
}

void FrameCuts::cut_at(std::uint64_t cut) {
  starts_.erase(starts_.begin(), std::upper_bound(starts_.begin(), starts_.end(), cut));
}

LogWriter::LogWriter(Fd file, std::uint64_t keep_bytes, LogCodec codec, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity), keep_(keep_bytes) {
  if (keep_ != 0 && codec == LogCodec::messagepack) frames_.emplace();
}

LogWriter::~LogWriter() { (void)flush(); }

Result<void> LogWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > capacity_)
    if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= capacity_) return write_out(bytes);
  buffer_.append(bytes);
  return {};
}

Result<void> LogWriter::flush() {
  if (buffer_.empty() || !file_.valid()) return {};
  auto written = write_out(buffer_);
  buffer_.clear();
  return written;
}

Result<void> LogWriter::write_out(std::string_view bytes) {
  auto written = write_fd_all(file_.get(), bytes);
  if (!written || keep_ == 0 || cut_unsupported_) return written;
  if (frames_) {
    // Appending leaves the position at the file's end.
    const off_t end = ::lseek(file_.get(), 0, SEEK_CUR);
    if (end >= 0) frames_->wrote(bytes, static_cast<std::uint64_t>(end));
  }
  held_ += bytes.size();
  if (held_ > keep_ + keep_ / 4) cut_head();
  return written;
}

std::optional<std::uint64_t> LogWriter::cut_point(std::uint64_t start, std::uint64_t limit) {
  // Past the point where the bytes stopped being frames no reader finds a frame anyway.
  if (frames_ && !frames_->broken()) return frames_->cut_point(start, limit);
  const std::uint64_t cut = limit / kLogCutBlock * kLogCutBlock;
  if (cut <= start) return std::nullopt;
  return cut;
}

// The size and the start come from the file, not from what this writer wrote: the log may have
// been truncated meanwhile (a purge), or cut before this writer took it over.
void LogWriter::cut_head() {
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0) return;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = std::min(log_data_start(file_.get()), size);
  held_ = size - start;
  if (held_ <= keep_ + keep_ / 4) return;
  const auto cut = cut_point(start, size - keep_);
  if (!cut) return;
  if (::fallocate(file_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                  static_cast<off_t>(*cut - start)) == 0) {
    held_ = size - *cut;
    if (frames_) frames_->cut_at(*cut);
    return;
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    cut_unsupported_ = true;
    std::fprintf(stderr, "[velmor-framework] this file system cannot cut shell logs; they are kept whole\n");
  }
}

ChunkSender::~ChunkSender() {
  std::lock_guard lock(state_->mutex);
  state_->sender_alive = false;
  state_->ready.notify_all();
}

ChunkSender::Sent ChunkSender::try_send(ShellOutputChunk chunk) {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return Sent::gone;
  if (state_->chunks.size() >= state_->capacity) {
    state_->overflowed = true;
    return Sent::full;
  }
  state_->chunks.push_back(std::move(chunk));
  state_->ready.notify_all();
  return Sent::ok;
}

void SubscriptionCancel::cancel() const {
  std::lock_guard lock(state_->mutex);
  state_->cancelled = true;
  state_->ready.notify_all();
}

bool OutputSubscription::overflowed() const {
  std::lock_guard lock(state_->mutex);
  return state_->overflowed;
}

OutputSubscription::~OutputSubscription() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
}

std::optional<ShellOutputChunk> select_subscription_output(OutputSubscription& subscription) {
  auto& state = *subscription.state_;
  std::unique_lock lock(state.mutex);
  state.ready.wait(lock, [&] { return state.cancelled || !state.chunks.empty() || !state.sender_alive; });
  if (state.cancelled || state.chunks.empty()) return std::nullopt;
  auto chunk = std::move(state.chunks.front());
  state.chunks.pop_front();
  return chunk;
}

std::optional<ShellOutputChunk> select_forwarded_output(OutputSubscription& subscription, ForwardPace& pace) {
  auto chunk = select_subscription_output(subscription);
  if (!chunk) return chunk;
  if (Clock::now() - pace.last_sent >= kForwardInterval) pace.burst_bytes = 0;
  auto& state = *subscription.state_;
  std::unique_lock lock(state.mutex);
  if (pace.burst_bytes >= kForwardBurstBytes) {
    state.ready.wait_until(lock, pace.last_sent + kForwardInterval, [&] {
      return state.cancelled || !state.sender_alive || state.chunks.size() >= state.capacity / 2;
    });
  }
  while (!state.cancelled && !state.chunks.empty() &&
         chunk->data.size() + state.chunks.front().data.size() <= kForwardBatchBytes) {
    chunk->data += state.chunks.front().data;
    chunk->dropped_before = state.chunks.front().dropped_before;
    state.chunks.pop_front();
  }
  pace.burst_bytes += chunk->data.size();
  pace.last_sent = Clock::now();
  return chunk;
}

void publish_output_chunks(const SharedRegistry& registry, const SubscriberCount& count, const std::string& shell_id,
                           OutputStream stream, const std::vector<std::string>& chunks) {
  if (chunks.empty() || count->load() == 0) return;
  auto locked = registry->lock(kSubscriptionLockPoisoned);
  if (!locked) return;
  const SubscriptionRegistry::Key key{shell_id, stream};
  auto listed = (*locked)->subscribers.find(key);
  if (listed == (*locked)->subscribers.end()) return;
  auto senders = std::move(listed->second);
  (*locked)->subscribers.erase(listed);
  std::uint64_t dropped = (*locked)->dropped[key];
  std::vector<std::unique_ptr<ChunkSender>> kept;
  std::uint64_t removed = 0;
  for (auto& sender : senders) {
    bool keep = true;
    for (const auto& data : chunks) {
      const auto sent = sender->try_send(ShellOutputChunk{shell_id, stream, data, dropped});
      if (sent == ChunkSender::Sent::ok) continue;
      if (sent == ChunkSender::Sent::full) ++dropped;
      keep = false;
      break;
    }
    if (keep) {
      kept.push_back(std::move(sender));
    } else {
      ++removed;
    }
  }
  if (!kept.empty()) (*locked)->subscribers[key] = std::move(kept);
  (*locked)->dropped[key] = dropped;
  lower_subscriber_count(count, removed);
}

void lower_subscriber_count(const SubscriberCount& count, std::uint64_t removed) {
  // A compare-and-swap loop, so the count never wraps below 0.
  std::uint64_t current = count->load();
  while (!count->compare_exchange_weak(current, current > removed ? current - removed : 0)) {
  }
}

std::uint64_t take_shell_subscriptions(SubscriptionRegistry& registry, const std::string& shell_id) {
  std::uint64_t removed = 0;
  for (auto stream : {OutputStream::stdout_stream, OutputStream::stderr_stream}) {
    const SubscriptionRegistry::Key key{shell_id, stream};
    if (auto listed = registry.subscribers.find(key); listed != registry.subscribers.end()) {
      removed += listed->second.size();
      registry.subscribers.erase(listed);
    }
    registry.dropped.erase(key);
  }
  return removed;
}

Result<bool> write_shell_input(const NativeManager& manager, const std::string& shell_id, std::string_view bytes) {
  if (auto owned = refuse_owned_input(manager, shell_id); !owned) return fail(owned.error());
  return write_input(manager, shell_id, bytes);
}

Result<bool> write_shell_input_now(const NativeManager& manager, const std::string& shell_id, std::string_view bytes) {
  if (bytes.size() > PIPE_BUF) return false;
  if (auto owned = refuse_owned_input(manager, shell_id); !owned) return fail(owned.error());
  std::shared_ptr<Guarded<StdinWriter>> writer;
  {
    auto table = manager.shells->lock(kManagerLockPoisoned);
    if (!table) return fail(table.error());
    auto it = (*table)->shells.find(shell_id);
    if (it == (*table)->shells.end() || !it->second.stdin_writer) return false;
    writer = it->second.stdin_writer;
  }
  auto locked = writer->try_lock(kInputLockPoisoned);
  if (!locked) return fail(locked.error());
  if (!*locked) return false;
  const int fd = (**locked)->fd.get();
  // A non-blocking input (a PTY's) may take part of the bytes and leave the rest to wait for.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return false;
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || p.revents != POLLOUT) return false;
  if (auto written = write_fd_all(fd, bytes); !written) return fail(written.error());
  return true;
}

Result<void> write_shell_stdin(const NativeManager& manager, const std::string& shell_id, std::string_view bytes) {
  auto written = write_shell_input(manager, shell_id, bytes);
  if (!written) return fail(written.error());
  if (!*written) return fail(not_found(shell_id));
  return {};
}

Result<VelmorShellInputResult> send_shell_input(const NativeManager& manager, const std::string& shell_id,
                                                std::string_view data, bool append_newline) {
  auto backend = require_live_shell(manager, shell_id);
  if (!backend) return fail(backend.error());
  std::string buffer(data);
  if (append_newline) buffer.push_back('\n');
  auto written = write_shell_input(manager, shell_id, buffer);
  if (!written) return fail(written.error());
  if (!*written) return fail(not_found(shell_id));
  return VelmorShellInputResult{shell_id, *backend, true, buffer.size(), append_newline, false};
}

Result<bool> close_shell_input(const NativeManager& manager, const std::string& shell_id) {
  if (auto owned = refuse_owned_input(manager, shell_id); !owned) return fail(owned.error());
  std::shared_ptr<Guarded<StdinWriter>> writer;
  NativeShellRecord copy;
  {
    auto table = manager.shells->lock(kManagerLockPoisoned);
    if (!table) return fail(table.error());
    auto it = (*table)->shells.find(shell_id);
    if (it == (*table)->shells.end()) return false;
    writer = std::move(it->second.stdin_writer);
    it->second.stdin_writer.reset();
    if (!writer) return fail("native shell " + shell_id + " does not expose stdin EOF");
    auto& record = it->second.record;
    record.capabilities.stdin_write = false;
    record.capabilities.stdin_eof = false;
    record.updated_at_ms = unix_millis();
    if (auto written = write_shell_record(record, it->second.record_path); !written) return fail(written.error());
    copy = record;
  }
  writer.reset();
  publish_shell_event(manager, NativeShellEventKind::Updated, copy);
  return true;
}

Result<VelmorShellInputResult> close_owned_shell_input(const NativeManager& manager, const std::string& shell_id) {
  auto backend = require_live_shell(manager, shell_id);
  if (!backend) return fail(backend.error());
  auto closed = close_shell_input(manager, shell_id);
  if (!closed) return fail(closed.error());
  if (!*closed) return fail(not_found(shell_id));
  return VelmorShellInputResult{shell_id, *backend, true, 0, false, true};
}

Result<std::optional<std::string>> read_shell_output(const NativeManager& manager, const std::string& shell_id,
                                                    std::uint64_t wait_seconds, std::uint32_t wait_nanos) {
  if (auto owned = refuse_async_owned(manager, shell_id); !owned) return fail(owned.error());
  return read_output(manager, shell_id, wait_seconds, wait_nanos);
}

Result<std::optional<Fd>> live_output_wait_fd(const NativeManager& manager, const std::string& shell_id) {
  auto live = find_live_output(manager, shell_id);
  if (!live) return fail(live.error());
  if (!*live) return std::optional<Fd>{};
  auto locked = (*live)->lock(kOutputLockPoisoned);
  if (!locked) return fail(locked.error());
  if (!(*locked)->reader.valid()) return std::optional<Fd>{};
  const int copy = ::fcntl((*locked)->reader.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail("native output descriptor copy failed", os_error(errno));
  return std::optional<Fd>(Fd(copy));
}

Result<void> hold_shell_output(const NativeManager& manager, const std::string& shell_id) {
  if (auto owned = refuse_async_owned(manager, shell_id); !owned) return fail(owned.error());
  auto live = find_live_output(manager, shell_id);
  if (!live) return fail(live.error());
  if (!*live) return {};
  auto locked = (*live)->lock(kOutputLockPoisoned);
  if (!locked) return fail(locked.error());
  LiveOutput& output = **locked;
  output.last_read = Clock::now();
  // Kept bytes are bounded by what one read call may return; beyond that the stream waits for its reader.
  const std::size_t room = kMaxReadsPerCall * kReadChunkBytes - output.held.size();
  if (room >= kReadChunkBytes) {
    auto chunks = read_live_output(output, 0, room / kReadChunkBytes);
    if (!chunks) return fail(chunks.error());
    for (const auto& chunk : *chunks) output.held += chunk;
  }
  return flush_live(output);
}

Result<std::optional<PromptState>> shell_prompt_state(const NativeManager& manager, const std::string& shell_id) {
  auto table = manager.shells->lock(kManagerLockPoisoned);
  if (!table) return fail(table.error());
  auto it = (*table)->shells.find(shell_id);
  if (it == (*table)->shells.end() || !it->second.prompt_marks) return std::optional<PromptState>{};
  return std::optional<PromptState>(it->second.prompt_marks->state());
}

Result<bool> flush_shell_output_log(const NativeManager& manager, const std::string& shell_id) {
  auto live = find_live_output(manager, shell_id);
  if (!live) return fail(live.error());
  if (!*live) return false;
  auto locked = (*live)->lock(kOutputLockPoisoned);
  if (!locked) return fail(locked.error());
  if (auto flushed = flush_live(**locked); !flushed) return fail(flushed.error());
  return true;
}

ShellPipeOwner::~ShellPipeOwner() {
  if (!owned_) return;
  if (auto owned = owned_->lock(kAsyncOutputLockPoisoned)) (*owned)->erase(shell_id_);
}

Result<std::optional<std::string>> ShellPipeOwner::read(const NativeManager& manager, std::uint64_t wait_seconds,
                                                        std::uint32_t wait_nanos) const {
  return read_output(manager, shell_id_, wait_seconds, wait_nanos);
}

Result<void> ShellPipeOwner::write(const NativeManager& manager, std::string_view bytes) const {
  auto written = write_input(manager, shell_id_, bytes);
  if (!written) return fail(written.error());
  if (!*written) return fail(not_found(shell_id_));
  return {};
}

Result<ShellPipeOwner> own_shell_pipe(const NativeManager& manager, const std::string& shell_id) {
  auto owned = manager.async_output->lock(kAsyncOutputLockPoisoned);
  if (!owned) return fail(owned.error());
  if (!(*owned)->insert(shell_id).second) return fail("native shell " + shell_id + " stdout is owned by async reader");
  return ShellPipeOwner(manager.async_output, shell_id);
}

Result<bool> shell_pipe_owned(const NativeManager& manager, const std::string& shell_id) {
  auto owned = manager.async_output->lock(kAsyncOutputLockPoisoned);
  if (!owned) return fail(owned.error());
  return (*owned)->contains(shell_id);
}

Result<std::optional<PipeShellState>> get_pipe_shell_state(const NativeManager& manager, const std::string& shell_id) {
  NativeShellRecord record;
  bool stdin_open = false;
  {
    auto table = manager.shells->lock(kManagerLockPoisoned);
    if (!table) return fail(table.error());
    auto it = (*table)->shells.find(shell_id);
    if (it == (*table)->shells.end()) return std::optional<PipeShellState>{};
    if (it->second.record.backend != "pty" && it->second.record.backend != "pipe") return std::optional<PipeShellState>{};
    record = it->second.record;
    stdin_open = it->second.stdin_writer && record.status != VelmorNativeShellStatus::exited;
  }
  return std::optional<PipeShellState>(PipeShellState{shell_id, record.backend, log_file_size(record.stdout_log),
                                                      log_file_size(record.stderr_log), record.pid, record.status,
                                                      stdin_open, record.capabilities});
}

Result<std::optional<OutputSubscription>> subscribe_shell_output(const NativeManager& manager,
                                                                 const std::string& shell_id, OutputStream stream,
                                                                 std::size_t capacity) {
  if (capacity == 0) return fail("native output subscription capacity must be greater than zero");
  auto state = std::make_shared<detail::SubscriptionState>();
  state->capacity = capacity;
  {
    auto table = manager.shells->lock(kManagerLockPoisoned);
    if (!table) return fail(table.error());
    auto it = (*table)->shells.find(shell_id);
    if (it == (*table)->shells.end()) return std::optional<OutputSubscription>{};
    const auto& caps = it->second.record.capabilities;
    const bool exposed = stream == OutputStream::stdout_stream ? caps.stdout_subscribe : caps.stderr_subscribe;
    if (!exposed)
      return fail("native shell " + shell_id + " does not expose " + std::string(stream_title(stream)) +
                  " subscription");
    // No chunk can come any more: the subscription ends at its first wait instead of lingering.
    if (it->second.released) {
      state->sender_alive = false;
      return std::optional<OutputSubscription>(OutputSubscription(std::move(state)));
    }
  }
  auto registry = manager.subscriptions->lock(kSubscriptionLockPoisoned);
  if (!registry) return fail(registry.error());
  (*registry)->subscribers[{shell_id, stream}].push_back(std::make_unique<ChunkSender>(state));
  manager.subscriber_count->fetch_add(1);
  return std::optional<OutputSubscription>(OutputSubscription(std::move(state)));
}

Json serialize_shell_input_result(const VelmorShellInputResult& result) {
  Json out = Json::object();
  out["shell_id"] = result.shell_id;
  out["backend"] = result.backend;
  out["accepted"] = result.accepted;
  out["bytes_written"] = result.bytes_written;
  out["newline_appended"] = result.newline_appended;
  out["eof_sent"] = result.eof_sent;
  return out;
}

namespace {

// The reactor's state: the streams it drains and the children it watches.
class Pump {
 public:
  Pump(std::shared_ptr<detail::CommandQueue> commands, std::shared_ptr<Guarded<ShellTable>> shells,
       SharedRegistry registry, SubscriberCount subscriber_count, EventChannel events, NativeManagerOptions options,
       Retention retention)
      : commands_(std::move(commands)),
        shells_(std::move(shells)),
        registry_(std::move(registry)),
        subscriber_count_(std::move(subscriber_count)),
        events_(std::move(events)),
        options_(options),
        retention_(std::move(retention)),
        buffer_(kReadChunkBytes, '\0') {}

  void run() {
    for (;;) {
      if (!sources_.empty()) {
        take(std::chrono::milliseconds(0));
        poll_sources();
        check_exited_children();
        take_over_unclaimed_output();
        continue;
      }
      const bool waiting_only = !watches_.empty() || !closing_.empty();
      if (!take(waiting_only ? std::optional(std::chrono::milliseconds(kPumpPollMs)) : std::nullopt)) break;
      check_exited_children();
      take_over_unclaimed_output();
    }
    std::lock_guard lock(commands_->mutex);
    commands_->receiver_gone = true;
    commands_->commands.clear();
  }

 private:
  // Moves waiting commands in, waiting up to `wait` (forever when none) for the first one.
  // False once the channel is closed and empty.
  bool take(std::optional<std::chrono::milliseconds> wait) {
    std::unique_lock lock(commands_->mutex);
    auto ready = [&] { return !commands_->commands.empty() || commands_->closed; };
    if (!wait) {
      commands_->ready.wait(lock, ready);
    } else if (wait->count() > 0) {
      commands_->ready.wait_for(lock, *wait, ready);
    }
    if (commands_->commands.empty()) return !commands_->closed;
    while (!commands_->commands.empty()) {
      auto command = std::move(commands_->commands.front());
      commands_->commands.pop_front();
      if (auto* source = std::get_if<OutputSource>(&command)) {
        sources_.push_back(std::move(*source));
      } else {
        watches_.push_back(std::move(std::get<ExitWatch>(command)));
      }
    }
    return true;
  }

  void poll_sources() {
    std::vector<pollfd> fds;
    fds.reserve(sources_.size());
    for (const auto& source : sources_) fds.push_back({source.reader.get(), POLLIN | POLLHUP, 0});
    if (::poll(fds.data(), fds.size(), kPumpPollMs) <= 0) return;
    for (std::size_t i = fds.size(); i-- > 0;)
      if (fds[i].revents & (POLLIN | POLLHUP))
        if (!burst(sources_[i])) remove_source(i);
  }

  // Reads a ready stream until a short read; false when the source is finished or failed.
  bool burst(OutputSource& source) {
    bool appended = false;
    for (;;) {
      const auto got = read_some(source.reader.get(), buffer_.data(), buffer_.size());
      if (got.kind == ReadOutcome::Kind::eof) {
        (void)source.log.flush();
        return false;
      }
      if (got.kind == ReadOutcome::Kind::error) return false;
      if (got.kind == ReadOutcome::Kind::would_block) return !appended || static_cast<bool>(source.log.flush());
      std::string_view bytes(buffer_.data(), got.size);
      std::string shown;
      if (source.marks) bytes = shown = source.marks->strip(bytes);
      if (!source.log.write(bytes)) return false;
      appended = true;
      // The burst's last chunk is announced only once it is in the log, so a follower that reads
      // the log when told sees everything written so far.
      const bool last = got.size < kReadChunkBytes;
      if ((source.flush_before_delivery || last) && !source.log.flush()) return false;
      if (source.subscriber_count->load() != 0)
        publish_output_chunks(registry_, source.subscriber_count, source.shell_id, source.stream, {std::string(bytes)});
      if (last) return true;
    }
  }

  void remove_source(std::size_t index) {
    const std::string shell_id = std::move(sources_[index].shell_id);
    if (index + 1 != sources_.size()) std::swap(sources_[index], sources_.back());
    sources_.pop_back();
    release_if_done(shell_id);
  }

  // What an exited child wrote just before it ended must be in its logs before the exit is announced.
  void drain_sources_of(const std::string& shell_id) {
    for (std::size_t i = sources_.size(); i-- > 0;)
      if (sources_[i].shell_id == shell_id && !burst(sources_[i])) remove_source(i);
  }

  void check_exited_children() {
    std::vector<std::pair<std::size_t, ChildExit>> exited;
    for (std::size_t i = 0; i < watches_.size(); ++i) {
      auto child = watches_[i].child->lock(kChildLockPoisoned);
      if (!child) {
        exited.emplace_back(i, ChildExit{-1});
        continue;
      }
      auto status = (*child)->try_wait();
      if (!status) {
        exited.emplace_back(i, ChildExit{-1});
      } else if (*status) {
        exited.emplace_back(i, **status);
      }
    }
    for (auto it = exited.rbegin(); it != exited.rend(); ++it) {
      const std::string shell_id = watches_[it->first].shell_id;
      if (it->first + 1 != watches_.size()) std::swap(watches_[it->first], watches_.back());
      watches_.pop_back();
      drain_sources_of(shell_id);
      record_exit(shell_id, it->second);
      begin_release(shell_id);
    }
  }

  // An exited shell: its live output stays with its callers until they stop reading; whatever
  // the reactor drains ends on its own. Then the shell is released.
  void begin_release(const std::string& shell_id) {
    std::shared_ptr<Guarded<LiveOutput>> live;
    if (auto table = shells_->lock(kManagerLockPoisoned)) {
      if (auto found = (*table)->shells.find(shell_id); found != (*table)->shells.end()) live = found->second.live_output;
    }
    if (live) closing_.push_back(Closing{shell_id, std::move(live), Clock::now()});
    exited_.insert(shell_id);
    release_if_done(shell_id);
  }

  // Takes over the live output of exited shells that nobody has read for the grace period: it is
  // drained into the log now and from then on like any reactor stream, until it ends.
  void take_over_unclaimed_output() {
    for (std::size_t i = closing_.size(); i-- > 0;) {
      Closing& closing = closing_[i];
      auto locked = closing.live->try_lock(kOutputLockPoisoned);
      if (locked && !*locked) continue;  // a caller is reading it
      std::optional<OutputSource> source;
      if (locked) {
        LiveOutput& live = ***locked;
        if (Clock::now() - std::max(closing.exited_at, live.last_read) < kUnclaimedOutputGrace) continue;
        (void)flush_live(live);
        source = OutputSource{live.shell_id, std::move(live.log), std::move(live.reader), live.subscriber_count,
                              live.stream, live.flush_before_delivery, std::move(live.marks)};
        live.pending = 0;
        live.held = std::string();
        locked->reset();
      }
      // A poisoned live output is left as it is; the shell is released all the same.
      const std::string shell_id = closing.shell_id;
      const auto live = std::move(closing.live);
      if (i + 1 != closing_.size()) std::swap(closing_[i], closing_.back());
      closing_.pop_back();
      if (auto table = shells_->lock(kManagerLockPoisoned)) {
        auto found = (*table)->shells.find(shell_id);
        if (found != (*table)->shells.end() && found->second.live_output == live) found->second.live_output.reset();
      }
      if (source && source->reader.valid()) {
        sources_.push_back(std::move(*source));
        if (!burst(sources_.back())) remove_source(sources_.size() - 1);
      } else {
        release_if_done(shell_id);
      }
    }
  }

  // Once the shell has exited and none of its streams is open any more, nothing of it is needed:
  // its input, PTY handles and subscriptions go.
  void release_if_done(const std::string& shell_id) {
    if (!exited_.contains(shell_id)) return;
    for (const auto& source : sources_)
      if (source.shell_id == shell_id) return;
    for (const auto& closing : closing_)
      if (closing.shell_id == shell_id) return;
    exited_.erase(shell_id);
    {
      // Dropped outside the manager lock; a descriptor closes with its last holder.
      std::shared_ptr<Guarded<StdinWriter>> writer;
      std::shared_ptr<Fd> resize;
      std::shared_ptr<Guarded<LiveOutput>> live;
      if (auto table = shells_->lock(kManagerLockPoisoned)) {
        auto found = (*table)->shells.find(shell_id);
        if (found != (*table)->shells.end()) {
          writer = std::move(found->second.stdin_writer);
          resize = std::move(found->second.resize_handle);
          live = std::move(found->second.live_output);
        }
      }
    }
    // Marked released only once its handles are gone, so "released" never names a shell whose
    // descriptors are still open here.
    std::optional<std::string> kind;
    if (auto table = shells_->lock(kManagerLockPoisoned)) {
      auto found = (*table)->shells.find(shell_id);
      if (found != (*table)->shells.end()) {
        found->second.released = true;
        kind = shell_kind(found->second.record);
      }
    }
    if (auto registry = registry_->lock(kSubscriptionLockPoisoned))
      lower_subscriber_count(subscriber_count_, take_shell_subscriptions(**registry, shell_id));
    // One more finished shell of its kind: the oldest past the limits go.
    if (kind) {
      if (auto pruned = prune_finished_shells(retention_, kind); !pruned)
        std::fprintf(stderr, "[velmor-framework] pruning finished shells failed: %s\n",
                     pruned.error().message().c_str());
    }
  }

  void record_exit(const std::string& shell_id, ChildExit how) {
    auto table = shells_->lock(kManagerLockPoisoned);
    if (!table) return;
    auto found = (*table)->shells.find(shell_id);
    if (found == (*table)->shells.end()) return;  // removed meanwhile
    auto& record = found->second.record;
    // A terminator that already marked the shell knows better how it ended (-15, -9).
    if (record.status == VelmorNativeShellStatus::exited) return;
    record.status = VelmorNativeShellStatus::exited;
    record.exit_code = how.code;
    if (how.signal != 0) record.exit_signal = how.signal;
    record.updated_at_ms = unix_millis();
    (void)write_shell_record(record, found->second.record_path);
    NativeShellEvent event{record, shell_id, NativeShellEventKind::Exited};
    if (!options_.exit_event_under_lock) table->unlock();
    events_.send(std::move(event));
  }

  // An exited shell whose live output its callers may still be reading.
  struct Closing {
    std::string shell_id;
    std::shared_ptr<Guarded<LiveOutput>> live;
    Clock::time_point exited_at;
  };

  std::shared_ptr<detail::CommandQueue> commands_;
  std::shared_ptr<Guarded<ShellTable>> shells_;
  SharedRegistry registry_;
  SubscriberCount subscriber_count_;
  EventChannel events_;
  NativeManagerOptions options_;
  Retention retention_;
  std::vector<OutputSource> sources_;
  std::vector<ExitWatch> watches_;
  std::vector<Closing> closing_;
  std::set<std::string> exited_;  // exited shells not yet released
  std::string buffer_;
};

}  // namespace

void run_output_pump(std::shared_ptr<detail::CommandQueue> commands, std::shared_ptr<Guarded<ShellTable>> shells,
                     SharedRegistry registry, SubscriberCount subscriber_count, EventChannel events,
                     NativeManagerOptions options, Retention retention) {
  Pump(std::move(commands), std::move(shells), std::move(registry), std::move(subscriber_count), std::move(events),
       options, std::move(retention))
      .run();
}

}  // namespace zov::velmor
