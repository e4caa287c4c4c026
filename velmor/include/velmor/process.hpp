#pragma once
// Process facts from /proc, and the handle of a child this runtime started.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "zov/core/error.hpp"

namespace zov::velmor {

struct ProcStat {
  std::int32_t pid = 0;
  std::int64_t ppid = 0;
  char state = '?';
  std::int64_t pgrp = 0;     // field 5
  std::int64_t session = 0;  // field 6
  std::uint64_t start_time = 0;  // field 22: clock ticks after boot; tells a reused pid apart
};

std::optional<ProcStat> read_proc_stat(std::int64_t pid);

// In 1..INT32_MAX and neither a zombie nor dead.
bool is_pid_alive(std::int64_t pid);

// Alive, and still the process that was recorded: a recorded start time must match.
bool is_recorded_process_alive(std::int64_t pid, std::optional<std::uint64_t> start_time);

// Whether the process that made `shell_id` may still run. A shell id names the pid of the runtime
// that made it and the millisecond it was made; a live process with that pid that started later is
// another one. Ids of another form cannot tell, and answer true.
bool shell_launcher_may_run(std::string_view shell_id);

// How a child ended: its exit status, or -1 when a signal ended it, and then that signal's number.
struct ChildExit {
  int code;
  int signal = 0;
};

// A started child. It is reaped once; after that its pid is never signalled again, since the
// kernel may hand the number to another process.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Without waiting: the exit once it happened (reaping the child), nothing while it runs.
  Result<std::optional<ChildExit>> try_wait();
  // SIGKILL to the child itself; nothing once it has been reaped.
  Result<void> kill();
  // Kills and reaps: for a child that must not outlive a failed spawn.
  void kill_and_reap();

 private:
  pid_t pid_;
  std::optional<ChildExit> exit_;
};

}  // namespace zov::velmor
