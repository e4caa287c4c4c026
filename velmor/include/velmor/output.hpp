#pragma once
// Shell input, live output read on demand, output subscriptions, and the reactor's output pump.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmor/guarded.hpp"
#include "velmor/log_index.hpp"
#include "velmor/prompt_marks.hpp"
#include "velmor/record.hpp"
#include "zov/core/error.hpp"
#include "zov/core/fd.hpp"
#include "zov/core/json.hpp"

namespace zov::velmor {

class NativeManager;

inline constexpr std::size_t kLogBufferBytes = 262144;
inline constexpr std::size_t kReadChunkBytes = 65536;

// Cuts of a log's head free whole blocks of this size.
inline constexpr std::uint64_t kLogCutBlock = 4096;

// The first offset of the log open at `fd` that still holds its bytes: 0, or the end of the hole
// its head was cut into (the size when the file holds no data at all).
std::uint64_t log_data_start(int fd);

// Where a log of MessagePack frames may be cut: the starts of the frames written to it, at most one
// a block, each of a frame whose first byte is not 0. A cut there leaves zeros from the block's
// start up to the frame, so a reader finds the first kept frame at the first byte after the hole
// that is not 0 (see log_index.cpp).
class FrameCuts {
 public:
  // `bytes` were appended to the log, which now ends at `end`.
  void wrote(std::string_view bytes, std::uint64_t end);
  // The last frame start at most `limit` whose block lies past `start`; nothing when there is none.
  std::optional<std::uint64_t> cut_point(std::uint64_t start, std::uint64_t limit) const;
  // The head up to `cut` is gone.
  void cut_at(std::uint64_t cut);
  // The bytes stopped being MessagePack: no frame starts are known past that.
  bool broken() const { return broken_; }

 private:
  msgpack::FrameScanner scanner_{kLogFrameMaxDepth};
  bool at_frame_start_ = true;
  bool broken_ = false;
  std::uint64_t end_ = 0;
  std::deque<std::uint64_t> starts_;
};

// A log file written through a buffer; the file is opened for appending, so a truncation by
// somebody else never leaves a hole of NUL bytes behind this writer's old offset. With `keep_bytes`
// it keeps about that many of its last bytes: once a write leaves it holding a quarter more, the
// oldest go as a hole punched into the file (RetentionLimits::log_bytes). Offsets never move, so a
// reader by offset keeps its place; the cut part reads as zeros and readers start at log_data_start.
// A log of MessagePack frames is cut only where a frame starts, so every kept frame stays whole; a
// frame longer than the bound holds the cut until it ends.
class LogWriter {
 public:
  explicit LogWriter(Fd file, std::uint64_t keep_bytes = 0, LogCodec codec = LogCodec::text,
                     std::size_t capacity = kLogBufferBytes);
  LogWriter(LogWriter&&) noexcept = default;
  LogWriter& operator=(LogWriter&&) noexcept = default;
  ~LogWriter();

  Result<void> write(std::string_view bytes);
  Result<void> flush();

 private:
  Result<void> write_out(std::string_view bytes);
  void cut_head();
  // Where the head may be cut: up to `limit`, past the data start `start`.
  std::optional<std::uint64_t> cut_point(std::uint64_t start, std::uint64_t limit);

  Fd file_;
  std::size_t capacity_;
  std::string buffer_;
  std::uint64_t keep_;
  std::uint64_t held_ = 0;  // what the file holds past its hole, as this writer last knew
  bool cut_unsupported_ = false;
  std::optional<FrameCuts> frames_;  // MessagePack logs only
};

struct ShellOutputChunk {
  std::string shell_id;
  OutputStream stream;
  std::string data;
  std::uint64_t dropped_before = 0;
};

namespace detail {
// One subscription's bounded chunk queue and its cancel flag.
struct SubscriptionState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ShellOutputChunk> chunks;
  std::size_t capacity = 1;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool cancelled = false;
  bool overflowed = false;  // a chunk found the queue full, and the publisher let the subscription go
};
}  // namespace detail

// The registry's end of one subscription; dropping it disconnects the subscriber.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<detail::SubscriptionState> state) : state_(std::move(state)) {}
  ChunkSender(const ChunkSender&) = delete;
  ChunkSender& operator=(const ChunkSender&) = delete;
  ~ChunkSender();
  enum class Sent { ok, full, gone };
  Sent try_send(ShellOutputChunk chunk);

 private:
  std::shared_ptr<detail::SubscriptionState> state_;
};

// Copyable: any copy cancels the subscription.
class SubscriptionCancel {
 public:
  explicit SubscriptionCancel(std::shared_ptr<detail::SubscriptionState> state) : state_(std::move(state)) {}
  void cancel() const;
  bool same_subscription(const SubscriptionCancel& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<detail::SubscriptionState> state_;
};

// How a thread that forwards a subscription as notifications paces them.
struct ForwardPace {
  std::chrono::steady_clock::time_point last_sent{};
  std::uint64_t burst_bytes = 0;  // forwarded since the shell last paused
};

class OutputSubscription {
 public:
  explicit OutputSubscription(std::shared_ptr<detail::SubscriptionState> state)
      : cancel_sender(state), state_(std::move(state)) {}
  OutputSubscription(OutputSubscription&&) noexcept = default;
  OutputSubscription& operator=(OutputSubscription&&) noexcept = default;
  ~OutputSubscription();
  // Whether the subscription ended because its reader fell a whole queue behind.
  bool overflowed() const;

  SubscriptionCancel cancel_sender;

 private:
  friend std::optional<ShellOutputChunk> select_subscription_output(OutputSubscription& subscription);
  friend std::optional<ShellOutputChunk> select_forwarded_output(OutputSubscription& subscription,
                                                                 ForwardPace& pace);
  std::shared_ptr<detail::SubscriptionState> state_;
};

struct SubscriptionRegistry {
  using Key = std::pair<std::string, OutputStream>;
  std::map<Key, std::vector<std::unique_ptr<ChunkSender>>> subscribers;
  std::map<Key, std::uint64_t> dropped;
};

using SharedRegistry = std::shared_ptr<Guarded<SubscriptionRegistry>>;
using SubscriberCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// A shell's stdin (a pipe, or a duplicate of the PTY master).
struct StdinWriter {
  Fd fd;
};

// One output stream read on demand by callers; every byte read also goes to the log.
struct LiveOutput {
  std::string shell_id;
  LogWriter log;
  std::chrono::steady_clock::time_point last_flush;
  Fd reader;  // non-blocking
  SharedRegistry registry;
  SubscriberCount subscriber_count;
  std::uint64_t pending = 0;
  OutputStream stream = OutputStream::stdout_stream;
  // Worker variant: a chunk reaches subscribers only once it is in the log file.
  bool flush_before_delivery = false;
  // Bytes read for a readiness probe, kept for the next reader (at most one read call's worth).
  std::string held;
  // When a caller last read; once the shell has exited and nobody has read for a while, the
  // reactor takes the stream over, drains it into the log and closes it.
  std::chrono::steady_clock::time_point last_read{};
  // Some of the pending bytes were read while nobody followed the shell: their flush tells the
  // subscribers (an empty chunk), which found the log without them.
  bool unannounced = false;
  // A PTY's: taken out of the bytes before the log and the subscribers get them.
  std::shared_ptr<PromptMarks> marks{};
};

struct VelmorShellInputResult {
  std::string shell_id;
  std::string backend;
  bool accepted = true;
  std::uint64_t bytes_written = 0;
  bool newline_appended = false;
  bool eof_sent = false;
};

struct PipeShellState {
  std::string shell_id;
  std::string backend;
  std::uint64_t stdout_log_size = 0;
  std::uint64_t stderr_log_size = 0;
  std::uint32_t pid = 0;
  VelmorNativeShellStatus status = VelmorNativeShellStatus::running;
  bool stdin_open = false;
  VelmorNativeShellCapabilities capabilities;
};

Result<bool> write_shell_input(const NativeManager& manager, const std::string& shell_id, std::string_view bytes);
// Writes the bytes only when that cannot wait: a pipe input (not a PTY's) that no other write holds, with
// room for them, and at most PIPE_BUF bytes, which the kernel takes whole. False, nothing written, otherwise.
Result<bool> write_shell_input_now(const NativeManager& manager, const std::string& shell_id, std::string_view bytes);
Result<void> write_shell_stdin(const NativeManager& manager, const std::string& shell_id, std::string_view bytes);
Result<VelmorShellInputResult> send_shell_input(const NativeManager& manager, const std::string& shell_id,
                                                std::string_view data, bool append_newline);
Result<bool> close_shell_input(const NativeManager& manager, const std::string& shell_id);
Result<VelmorShellInputResult> close_owned_shell_input(const NativeManager& manager, const std::string& shell_id);
Result<std::optional<std::string>> read_shell_output(const NativeManager& manager, const std::string& shell_id,
                                                    std::uint64_t wait_seconds, std::uint32_t wait_nanos);
// A duplicate of the descriptor the shell's live output is read from, to wait on until it is readable;
// its bytes are read with read_shell_output only, which puts them in the log. None without live output.
Result<std::optional<Fd>> live_output_wait_fd(const NativeManager& manager, const std::string& shell_id);
// For a readiness probe: reads what is ready into the log (flushed) and to subscribers, keeping the
// bytes for the next read_shell_output, so the probe takes nothing from the shell's own reader.
Result<void> hold_shell_output(const NativeManager& manager, const std::string& shell_id);
Result<bool> flush_shell_output_log(const NativeManager& manager, const std::string& shell_id);
// What the marks of a PTY shell's prompt tell of it; none for another shell or one not known.
Result<std::optional<PromptState>> shell_prompt_state(const NativeManager& manager, const std::string& shell_id);

// The shells whose pipe has an owner (the manager's async-output table).
using OwnedPipes = Guarded<std::set<std::string>>;

// The one reader of a shell's stdout and writer of its stdin, as an app worker's pipe bridge is:
// a byte read or written by anybody else would cut the frames it carries. While the owner lives,
// read_shell_output and hold_shell_output refuse the shell (its log is read instead), and
// write_shell_input, write_shell_input_now and close_shell_input refuse it; the owner's own reads
// and writes go through. Dropping it gives the pipe back.
class ShellPipeOwner {
 public:
  ShellPipeOwner(ShellPipeOwner&& other) noexcept = default;
  ShellPipeOwner& operator=(ShellPipeOwner&&) = delete;
  ~ShellPipeOwner();

  // As read_shell_output.
  Result<std::optional<std::string>> read(const NativeManager& manager, std::uint64_t wait_seconds,
                                          std::uint32_t wait_nanos) const;
  // As write_shell_stdin.
  Result<void> write(const NativeManager& manager, std::string_view bytes) const;

 private:
  friend Result<ShellPipeOwner> own_shell_pipe(const NativeManager& manager, const std::string& shell_id);
  ShellPipeOwner(std::shared_ptr<OwnedPipes> owned, std::string shell_id)
      : owned_(std::move(owned)), shell_id_(std::move(shell_id)) {}
  std::shared_ptr<OwnedPipes> owned_;  // null once moved from
  std::string shell_id_;
};

// Fails when the pipe already has an owner: "native shell {} stdout is owned by async reader".
Result<ShellPipeOwner> own_shell_pipe(const NativeManager& manager, const std::string& shell_id);
Result<bool> shell_pipe_owned(const NativeManager& manager, const std::string& shell_id);

Result<std::optional<PipeShellState>> get_pipe_shell_state(const NativeManager& manager, const std::string& shell_id);
Result<std::optional<OutputSubscription>> subscribe_shell_output(const NativeManager& manager,
                                                                 const std::string& shell_id, OutputStream stream,
                                                                 std::size_t capacity);
// Blocks until a chunk comes, or answers none once cancelled or removed.
std::optional<ShellOutputChunk> select_subscription_output(OutputSubscription& subscription);
// For a forwarding thread: the next chunk, which takes with it the chunks queued behind it (oldest
// first, at most 1 MiB in all). Output goes at once until a burst without a pause of the forwarding
// interval passes 4 KiB; from then on one notification per interval carries what came meanwhile
// (sooner when half the queue is full), so a busy shell costs a follower few notifications while
// keystroke echoes and short outputs are not held back. None once cancelled or removed.
std::optional<ShellOutputChunk> select_forwarded_output(OutputSubscription& subscription, ForwardPace& pace);
Json serialize_shell_input_result(const VelmorShellInputResult& result);

// Hands chunks to every subscriber of (shell, stream) without waiting; a subscriber whose queue is
// full, or who left, is removed.
void publish_output_chunks(const SharedRegistry& registry, const SubscriberCount& count, const std::string& shell_id,
                           OutputStream stream, const std::vector<std::string>& chunks);
// Lowers the subscriber count by `removed`, stopping at 0.
void lower_subscriber_count(const SubscriberCount& count, std::uint64_t removed);
// Drops every subscription of the shell (both streams) and its dropped counters; the subscribers see
// their channel close. Answers how many were dropped. The caller holds the registry lock.
std::uint64_t take_shell_subscriptions(SubscriptionRegistry& registry, const std::string& shell_id);

}  // namespace zov::velmor
