/*
 * Turns a shellspec entry into a running shell. The entry's values and the caller's options are
 * merged into one spawn request, the backend name picks the spawn function, and an optional
 * readiness probe is then polled on the calling thread. A shell whose probe does not succeed is
 * ended with its process tree, so the caller gets either a usable record or an error. The
 * reconcile pass at the end builds on the same path: it starts autostart entries that have no live
 * shell and, when asked to prune, ends shells whose spec id is not listed.
 */
#include "velmor/shellspec_spawn.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <set>
#include <thread>

#include "velmor/spawn.hpp"
#include "velmor/terminate.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/fd.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"
#include "zov/regex/regex.hpp"

namespace zov::velmor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAttemptPause = std::chrono::milliseconds(50);
// Limit for one address, so that an address which never answers cannot use up the whole wait.
constexpr auto kConnectLimit = std::chrono::milliseconds(200);
constexpr double kLongestTimeout = 1e9;  // seconds; larger ones are clamped
constexpr std::size_t kReadinessLogLimit = 256 << 20;

// Merges top-level keys only. A nested object is replaced whole: {"a":{"x":1}} under {"a":{"y":2}}
// gives {"a":{"y":2}}. An overlay that is not an object changes nothing.
void lay_over(Json& base, const std::optional<Json>& over) {
  if (!over || !over->is_object()) return;
  for (const auto& [key, value] : over->items()) base[key] = value;
}

bool connect_within(const addrinfo& address, Clock::duration limit) {
  Fd sock(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol));
  if (!sock.valid()) return false;
  if (::connect(sock.get(), address.ai_addr, address.ai_addrlen) == 0) return true;
  // A non-blocking connect normally reports EINPROGRESS; any other error means this address has
  // already failed.
  if (errno != EINPROGRESS) return false;
  pollfd p{sock.get(), POLLOUT, 0};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  // A negative timeout would make poll wait forever, so a deadline that has just passed is raised
  // to 0, which checks once and returns.
  if (::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 0))) <= 0) return false;
  // The socket also becomes writable when the connect failed; SO_ERROR tells the two apart.
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// Ready, not yet, or an error that ends the wait.
using Attempt = Result<bool>;

// Resolves the name again on each attempt. A resolution error ends the wait, while addresses that
// refuse or time out only mean "not yet".
Attempt try_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  const std::string address = host + ":" + std::to_string(port);
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return fail("failed to resolve readiness address " + address, Error(::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Recomputed for each address so that a long list stays within the deadline: with 120 ms left,
    // the next address gets 120 ms, not 200.
    const auto left = deadline - Clock::now();
    if (connect_within(*a, std::min<Clock::duration>(left, kConnectLimit))) return true;
  }
  return false;
}

Result<regex::Regex> compile_pattern(const std::string& text) {
  auto compiled = regex::Regex::compile(text);
  if (!compiled) {
    return fail("invalid readiness regex " + compiled.error().message + " at offset " +
                std::to_string(compiled.error().offset));
  }
  return std::move(*compiled);
}

// Each attempt searches the log from its start, so a line that arrived in pieces matches once it
// is complete.
Attempt try_regex(const NativeManager& manager, const NativeShellRecord& record, const regex::Regex& pattern) {
  // A PTY's output and a pipe shell's stdout reach the log only when somebody reads them, and nobody
  // else reads during the wait: read them here, keeping the bytes for the shell's own reader.
  if (auto held = hold_shell_output(manager, record.id); !held) return fail(held.error());
  std::error_code ec;
  if (!std::filesystem::exists(record.stdout_log, ec)) return false;
  auto text = read_file(record.stdout_log, kReadinessLogLimit);
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return pattern.is_match(*text);
}

// Ends the shell and everything it started.
void end_shell_tree(const NativeManager& manager, const NativeShellRecord& record) {
  (void)kill_process_tree(manager, "shutdown_tree", std::to_string(record.pid), {record.pid},
                          "readiness failure", unix_millis());
  (void)terminate_shell(manager, record.id);
}

// The checks before the loop are what make it valid to dereference the port and the pattern inside
// it. They also reject a bad probe at once instead of at the deadline.
Result<void> wait_ready(const NativeManager& manager, const NativeShellRecord& record,
                        const ShellspecReadiness& probe) {
  const auto deadline = Clock::now() + readiness_timeout(probe.timeout);
  auto failed = [&]() -> Result<void> {
    return fail("shellspec '" + record.spec_id + "' failed readiness (" + probe.type + ")");
  };
  std::optional<regex::Regex> pattern;
  if (probe.type == "tcp_port") {
    if (!probe.port) return failed();
  } else if (probe.type == "stdout_regex") {
    if (!probe.pattern) return failed();
    auto compiled = compile_pattern(*probe.pattern);
    if (!compiled) return fail(compiled.error());
    pattern = std::move(*compiled);
  } else {
    return fail("unsupported readiness probe '" + probe.type + "'");
  }
  for (;;) {
    // Tested before the attempt, so a zero timeout fails without probing at all.
    if (Clock::now() >= deadline) return failed();
    // A compiled pattern exists only for stdout_regex, so its presence also selects the kind of
    // probe.
    auto ready = pattern ? try_regex(manager, record, *pattern) : try_tcp(probe.host, *probe.port, deadline);
    if (!ready) return fail(ready.error());
    if (*ready) return {};
    std::this_thread::sleep_for(kAttemptPause);
  }
}

}  // namespace

// Zero, negative, infinite and NaN values all give the default of 30 seconds.
std::chrono::nanoseconds readiness_timeout(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::seconds(30);
  if (seconds < std::ldexp(1.0, -31)) return std::chrono::nanoseconds(0);
  // The clamp keeps the conversion in range: 1e9 seconds become 1e18 ns, below the int64 limit of
  // about 9.2e18. A value of 1.5 gives 1,500,000,000 ns.
  const double clamped = std::min(seconds, kLongestTimeout);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(clamped * 1e9)));
}

Result<NativeShellRecord> spawn_native_shell(const NativeManager& manager, ShellspecEntry entry,
                                             std::optional<std::string> log_dir, ShellspecSpawnOptions options) {
  if (!entry.autostart) return fail("shellspec '" + entry.id + "' has autostart=false");
  EnvMap env = entry.env;
  for (const auto& [name, value] : options.env) env[name] = value;
  Json ui = entry.ui;
  lay_over(ui, options.ui);
  Json debug = entry.debug;
  lay_over(debug, options.debug);

  NativeSpawnRequest request;
  request.command = entry.command;
  request.label = options.label.value_or(entry.id);
  request.spec_id = options.spec_id.value_or(entry.id);
  request.subgroups = options.subgroups.value_or(entry.subgroups);
  request.cwd = entry.cwd;
  request.log_dir = std::move(log_dir);
  // Copied here and moved into the extras below, so this order matters. The request's copy reaches
  // the child; the other is recorded as the overrides.
  request.env = env;
  request.window = options.window;
  SpawnExtras extras;
  extras.parent_shell_id = options.parent_shell_id;
  extras.env_overrides = std::move(env);
  extras.ui = std::move(ui);
  extras.debug = std::move(debug);
  extras.log_codecs = entry.log_codecs;

  // Holds the error for an unknown backend until a branch replaces it. Names must match exactly.
  Result<NativeShellRecord> spawned = fail("unsupported native shellspec backend '" + entry.backend + "'");
  if (entry.backend == "proc") {
    spawned = spawn_proc_shell(manager, std::move(request), std::move(extras));
  } else if (entry.backend == "pipe") {
    spawned = spawn_pipe_shell(manager, std::move(request), std::move(extras));
  } else if (entry.backend == "pty") {
    // Case and surrounding blanks do not count: " Raw " selects raw, and an empty mode selects
    // interactive.
    const std::string mode = ascii_lower(trim(entry.pty_mode));
    if (mode == "raw") {
      request.interactive = false;
    } else if (mode.empty() || mode == "cooked" || mode == "interactive") {
      request.interactive = true;
    } else {
      return fail("unsupported native PTY mode '" + mode + "'");
    }
    spawned = spawn_pty_shell(manager, std::move(request), std::move(extras));
  }
  if (!spawned || !entry.readiness) return spawned;
  // A probe that failed, timed out or was refused ends the shell: nobody would own it otherwise.
  if (auto ready = wait_ready(manager, *spawned, *entry.readiness); !ready) {
    end_shell_tree(manager, *spawned);
    return fail(ready.error());
  }
  return spawned;
}

Result<NativeShellRecord> spawn_shell_from_spec(const NativeManager& manager, ShellspecEntry entry,
                                                ShellspecSpawnOptions options) {
  return spawn_native_shell(manager, std::move(entry), std::nullopt, std::move(options));
}

// An error stops the pass at that entry, and shells started before it keep running. A repeated id
// finds the shell its first entry started and is skipped while that one runs.
Result<std::vector<NativeShellRecord>> apply_shellspec(const NativeManager& manager,
                                                       const std::vector<ShellspecEntry>& entries, bool prune) {
  std::set<std::string> names;
  for (const auto& entry : entries) names.insert(entry.id);
  std::vector<NativeShellRecord> started;
  for (const auto& entry : entries) {
    if (!entry.autostart) continue;
    bool running = false;
    {
      // The lock covers only this scan. spawn_native_shell takes the same lock, so the block must
      // end before the spawn.
      auto table = manager.shells->lock(kManagerLockPoisoned);
      if (!table) return fail(table.error());
      for (const auto& [id, live] : (*table)->shells)
        if (live.record.spec_id == entry.id && live.record.status != VelmorNativeShellStatus::exited) running = true;
    }
    if (running) continue;
    auto spawned = spawn_native_shell(manager, entry, std::nullopt, {});
    if (!spawned) return fail(spawned.error());
    started.push_back(std::move(*spawned));
  }
  if (prune) {
    auto live = list_live_shells(manager);
    if (!live) return fail(live.error());
    for (const auto& record : *live) {
      // The names include entries with autostart=false, so turning autostart off does not end a
      // shell that is already running.
      if (names.contains(record.spec_id)) continue;
      if (auto ended = terminate_shell(manager, record.id); !ended) return fail(ended.error());
    }
  }
  return started;
}

}  // namespace zov::velmor
