#pragma once
// The app's native shells: one manager over the worker's own velmor runtime, confining the app to
// the shells its labels own, with output readers, log drainers, spawning from shellspec files with
// an output-marker readiness wait, input, resize, termination and removal.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "code_zov/values/service_value.hpp"
#include "velmor/manager.hpp"
#include "velmor/spawn.hpp"
#include "zov/core/env.hpp"
#include "zov/core/error.hpp"
#include "zov/core/fd.hpp"

namespace zov::worker {

using velmor::NativeShellRecord;

inline constexpr std::size_t kMaxReaders = 8;
inline constexpr std::size_t kMaxDrainers = 64;
inline constexpr std::uint64_t kStdinFrameLimit = 33'554'432;
// How long one wait for a shell's output lasts, and the same in nanoseconds for read_shell_output.
inline constexpr auto kStep = std::chrono::milliseconds(100);
inline constexpr std::uint32_t kStepNanos = 100'000'000;

// The labels the app owns: its drawer terminals and its intelligence shells.
bool is_owned_label(std::string_view label);
bool is_drawer_terminal_label(std::string_view label);

// Whether this worker's runtime runs the shell (its live table holds it).
Result<bool> in_live_table(const velmor::NativeManager& manager, const std::string& id);

// The record as the app sees it: id, label, backend, pid, stdout_log, exit_code, status,
// env_overrides, command; nil for no record.
ServiceValue record_dictionary(const std::optional<NativeShellRecord>& record);

struct IntelligenceReader {
  IntelligenceReader(std::string id, Fd wait) : shell_id(std::move(id)), wait_fd(std::move(wait)) {}
  const std::string shell_id;
  // Readable when the shell's output has bytes or has ended; closed with the reader.
  const Fd wait_fd;
  std::atomic<bool> closed{false};
  std::atomic<bool> busy{false};
};

struct LogDrainer {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<std::atomic<bool>> finished;
};

struct ShellSpawnRequest {
  std::string path;  // the shellspec file, as the operating system takes it
  std::string entry;
  std::map<std::string, std::string> ctx;
  std::string label;
  std::string spec_id;
  bool wait_ready = false;
  std::optional<std::vector<std::string>> subgroups;
  std::optional<velmor::PtyWindow> window;  // a terminal's starting size
};

class NativeShellManager {
 public:
  // The runtime is created on first use from `environment()`: the process environment by default.
  // Its children are the user's programs; `hub_token` is what its peer presents to the server's hub.
  explicit NativeShellManager(std::function<EnvMap()> environment = env_snapshot,
                              std::optional<std::string> hub_token = std::nullopt);
  ~NativeShellManager();
  NativeShellManager(const NativeShellManager&) = delete;
  NativeShellManager& operator=(const NativeShellManager&) = delete;

  // The runtime, created once and kept for the manager's life: a reference, not a copy of its handles.
  Result<std::reference_wrapper<const velmor::NativeManager>> manager_handle();

  // Lookups.
  Result<std::optional<NativeShellRecord>> get_owned_shell(const std::string& id);
  Result<std::optional<NativeShellRecord>> find(const std::string& label);
  Result<std::vector<NativeShellRecord>> list();
  Result<bool> is_live(const std::string& id);
  // What the marks of a terminal's prompt tell (velmor::PromptMarks); none for another shell.
  Result<std::optional<velmor::PromptState>> prompt(const std::string& id);

  // Output readers and log drainers.
  Result<std::uint64_t> subscribe(const std::string& id);
  // Waits in steps for the output's bytes, never empty; fails once the shell has ended and nothing
  // is left, or the reader is closed.
  Result<std::string> read(std::uint64_t token);
  // Without waiting: the output's bytes, none when nothing is ready; fails once the shell has ended
  // and nothing is left. The wait descriptor tells when to read again.
  Result<std::optional<std::string>> read_now(std::uint64_t token);
  Result<int> wait_fd(std::uint64_t token);
  void unsubscribe(std::uint64_t token);
  Result<void> release(std::uint64_t token);
  Result<void> start_log_drainer(const std::string& id);

  // Spawning.
  Result<NativeShellRecord> spawn(const ShellSpawnRequest& request);

  // Input, resize, termination, removal.
  Result<void> write(const std::string& id, std::string_view bytes);
  // False, nothing written, when the write could wait (see velmor::write_shell_input_now) or the
  // shell is not a running pipe shell the app owns; `write` then writes or gives the reason.
  Result<bool> write_now(const std::string& id, std::string_view bytes);
  Result<void> resize(const std::string& id, std::uint16_t cols, std::uint16_t rows);
  Result<void> terminate(const std::string& id);
  Result<bool> remove(const std::string& id);

  // Final: refuses further work, closes the readers and waits for the drainer threads.
  void shutdown();

 private:
  void sweep_drainers_locked();
  // The token's reader; an unknown token is a closed reader.
  Result<std::shared_ptr<IntelligenceReader>> find_reader(std::uint64_t token);
  // The reader's next bytes, one read at a time per reader: `wait` waits in steps for them, else none
  // when nothing is ready.
  Result<std::optional<std::string>> take(IntelligenceReader& reader, bool wait);

  std::function<EnvMap()> environment_;
  std::optional<std::string> hub_token_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex runtime_mu_;
  std::optional<velmor::NativeManager> runtime_;
  std::mutex readers_mu_;  // taken before drainers_mu_
  std::map<std::uint64_t, std::shared_ptr<IntelligenceReader>> readers_;
  std::atomic<std::uint64_t> next_token_{0};
  std::mutex drainers_mu_;
  std::map<std::string, LogDrainer> drainers_;
};

}  // namespace zov::worker
