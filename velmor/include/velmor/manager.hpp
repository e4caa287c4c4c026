#pragma once
// The native manager: the one object through which the runtime reaches its shells. Copies are
// cheap and share the shell table, subscriptions, event channel and reactor.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "velmor/config.hpp"
#include "velmor/guarded.hpp"
#include "velmor/log_index.hpp"
#include "velmor/output.hpp"
#include "velmor/process.hpp"
#include "velmor/record.hpp"
#include "velmor/retention.hpp"
#include "zov/async/broadcast.hpp"
#include "zov/core/env.hpp"
#include "zov/core/error.hpp"
#include "zov/core/fd.hpp"

namespace zov::velmor {

inline constexpr const char* kManagerLockPoisoned = "native manager lock poisoned";
inline constexpr const char* kInputLockPoisoned = "native input lock poisoned";
inline constexpr const char* kOutputLockPoisoned = "native output lock poisoned";
inline constexpr const char* kChildLockPoisoned = "native child lock poisoned";
inline constexpr const char* kSubscriptionLockPoisoned = "native output subscription lock poisoned";
inline constexpr const char* kAsyncOutputLockPoisoned = "native async output lock poisoned";

inline constexpr const char* kSubscriptionsLockPoisoned = "native subscriptions lock poisoned";  // shell removal

// How the server's and the worker's runtimes differ; the server uses the defaults, the worker turns
// every one on.
struct NativeManagerOptions {
  // A PTY child leads a new session whose controlling terminal is its PTY.
  bool pty_session_leader = false;
  // A PTY chunk reaches subscribers only after it is written to the log file.
  bool pty_flush_before_delivery = false;
  // A shell's exit is recorded and its Exited event sent under one hold of the manager lock, so no
  // other operation (a removal, a listing) comes between them and Exited always precedes Removed.
  bool exit_event_under_lock = false;
  // Recording the exit of a shell that is not live and whose record file is gone (a removed shell)
  // writes nothing and sends no event, instead of creating the file again.
  bool skip_exit_without_record = false;
  // remove_native_shell may take finished shells out of the runtime; each removal sends Removed.
  bool shell_removal = false;
  // The children are the user's own programs (terminals, run profiles, watchers): they get none of
  // the framework's variables, neither velmor's child set nor this process's FRAMEWORK_SHELLS_*,
  // FWSCHILD, ZOV_* and ZV_*. The spawn's own variables still reach them.
  bool user_children = false;
  // The token the peer presents to the parent's hub, given by the parent; without it the peer
  // presents the hub's token derived from the run secret.
  std::optional<std::string> peer_token{};
  // The runtime's scope (resolve_runtime_config): its own runtime id, records and logs.
  std::string runtime_scope{};
};

struct PeerSlot;  // velmor/native_peer.hpp

using SharedChild = std::shared_ptr<Guarded<ChildProcess>>;

struct LiveShellEntry {
  NativeShellRecord record;
  std::filesystem::path record_path;
  SharedChild child;
  std::shared_ptr<Guarded<StdinWriter>> stdin_writer;
  std::shared_ptr<Guarded<LiveOutput>> live_output;
  std::shared_ptr<Fd> resize_handle;  // PTY shells
  std::shared_ptr<PromptMarks> prompt_marks{};  // PTY shells, shared with their output
  // Set once the shell has exited and its output ended: the runtime holds no descriptor and no
  // subscription for it any more.
  bool released = false;
};

struct ShellTable {
  std::map<std::string, LiveShellEntry> shells;
  std::uint64_t spawn_sequence = 0;
};

// Removed is sent only by remove_native_shell, so only with the shell_removal option.
enum class NativeShellEventKind { Spawned, Updated, Exited, Removed };

struct NativeShellEvent {
  NativeShellRecord record;
  std::string shell_id;
  NativeShellEventKind kind;
};

using EventChannel = async::Broadcast<NativeShellEvent>;
using EventReceiver = async::Receiver<NativeShellEvent>;

// A stream only the reactor reads, copied into its log.
struct OutputSource {
  std::string shell_id;
  LogWriter log;
  Fd reader;
  SubscriberCount subscriber_count;
  OutputStream stream;
  bool flush_before_delivery = false;  // as in LiveOutput
  std::shared_ptr<PromptMarks> marks{};  // as in LiveOutput
};

// A child the reactor watches for its exit.
struct ExitWatch {
  std::string shell_id;
  SharedChild child;
};

using PumpCommand = std::variant<OutputSource, ExitWatch>;

namespace detail {
struct CommandQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PumpCommand> commands;
  bool closed = false;         // no sender left
  bool receiver_gone = false;  // the pump ended
};

// Shared by every manager copy; the channel closes when the last copy goes.
struct ReactorSender {
  explicit ReactorSender(std::shared_ptr<CommandQueue> queue) : queue(std::move(queue)) {}
  ReactorSender(const ReactorSender&) = delete;
  ReactorSender& operator=(const ReactorSender&) = delete;
  ~ReactorSender();
  Result<void> send(PumpCommand command) const;
  std::shared_ptr<CommandQueue> queue;
};
}  // namespace detail

class NativeManager {
 public:
  std::shared_ptr<detail::ReactorSender> reactor;
  NativeRuntimeConfig config;
  NativeChildSettings settings;
  NativeManagerOptions options;
  std::shared_ptr<Guarded<ShellTable>> shells;
  SharedRegistry subscriptions;
  SubscriberCount subscriber_count;
  std::shared_ptr<OwnedPipes> async_output;  // see ShellPipeOwner
  EventChannel events{1024};
  // Held for a whole log read: reads of one manager's logs never overlap.
  std::shared_ptr<Guarded<LogIndexCache>> log_index = std::make_shared<Guarded<LogIndexCache>>();
  // Set when the owner stops: from then on no shell may start.
  std::shared_ptr<std::atomic<bool>> spawning_stopped;
  // The client connected to the parent's hub, when this runtime is a velmor child; it shuts down
  // when the last copy sharing the slot goes.
  std::shared_ptr<PeerSlot> peer;
};

// Starts the reactor thread ("failed to spawn thread" is fatal), and with `start_peer` the connect
// to the parent's hub when the settings ask for it. Finished shells past the configuration's
// retention limits are pruned first.
NativeManager create_native_manager(NativeRuntimeConfig config, NativeChildSettings settings, bool start_peer,
                                    NativeManagerOptions options = {});

// Resolves the configuration and settings from `env` (and the process environment) and creates the manager.
Result<NativeManager> init_native_manager(const EnvMap& env, NativeManagerOptions options = {});

// Whether this runtime, being a velmor child without the peer disabled, should connect to its parent's hub.
bool wants_peer_client(const NativeChildSettings& settings);

EventReceiver subscribe_manager_events(const NativeManager& manager);
void publish_shell_event(const NativeManager& manager, NativeShellEventKind kind, const NativeShellRecord& record);
Result<std::vector<NativeShellRecord>> list_live_shells(const NativeManager& manager);
NativeRuntimeConfig runtime_info(const NativeManager& manager);

// Refuses every later spawn; the server calls it when its stop begins.
void stop_spawning(const NativeManager& manager);

// The persisted records merged with the live ones (live wins); at most 50 exited shells, by id.
Result<std::vector<NativeShellRecord>> list_shells(const NativeManager& manager);
Result<std::optional<NativeShellRecord>> get_shell_record(const NativeManager& manager, const std::string& id);

// The reactor: drains the reactor-only streams into their logs and records child exits. Once a
// shell has exited it takes over the output nobody reads any more and, when every stream of the
// shell has ended, closes what the runtime held for it and prunes the finished shells of its kind.
void run_output_pump(std::shared_ptr<detail::CommandQueue> commands, std::shared_ptr<Guarded<ShellTable>> shells,
                     SharedRegistry registry, SubscriberCount subscriber_count, EventChannel events,
                     NativeManagerOptions options, Retention retention);

}  // namespace zov::velmor
