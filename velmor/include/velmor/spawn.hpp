#pragma once
// Starting shells on a pseudo-terminal, on pipes or as plain processes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmor/manager.hpp"

namespace zov::velmor {

// A PTY's window size; both counts are 1 or more.
struct PtyWindow {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

struct NativeSpawnRequest {
  std::vector<std::string> command;  // program first
  std::string label;
  std::string spec_id;
  std::vector<std::string> subgroups;
  std::optional<std::string> cwd;      // used unchanged; absent: the runtime's own
  std::optional<std::string> log_dir;  // absent: the runtime's logs folder
  EnvMap env;
  bool interactive = false;  // PTY only: false switches the terminal to raw mode
  // PTY only: the size the terminal starts at, so the shell never reads a size of 0 x 0; absent: the
  // kernel's, which is none.
  std::optional<PtyWindow> window;
};

// Record-only data.
struct SpawnExtras {
  std::optional<std::string> parent_shell_id;
  EnvMap env_overrides;
  Json ui = Json::object();
  Json debug = Json::object();
  Json log_codecs = Json::object();
};

Result<NativeShellRecord> spawn_pty_shell(const NativeManager& manager, NativeSpawnRequest request, SpawnExtras extras);
Result<NativeShellRecord> spawn_pipe_shell(const NativeManager& manager, NativeSpawnRequest request, SpawnExtras extras);
Result<NativeShellRecord> spawn_proc_shell(const NativeManager& manager, NativeSpawnRequest request, SpawnExtras extras);

// The hub's create route: the request's env is recorded as the overrides.
Result<NativeShellRecord> create_pty_shell(const NativeManager& manager, NativeSpawnRequest request);
Result<NativeShellRecord> create_pipe_shell(const NativeManager& manager, NativeSpawnRequest request);
Result<NativeShellRecord> create_proc_shell(const NativeManager& manager, NativeSpawnRequest request);

// "vlm_<ms>_<pid>_<process sequence>_<manager sequence>"
Result<std::string> new_shell_id(const NativeManager& manager);
// The velmor variables (none for a runtime of user_children) with `env` over them, never the run secret.
EnvMap child_environment(const NativeManager& manager, const EnvMap& env);

Result<void> set_nonblocking(int fd);
Result<void> set_pty_raw_mode(int slave, bool interactive);

}  // namespace zov::velmor
