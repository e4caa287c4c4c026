#pragma once
// Starting shells on a pseudo-terminal, on pipes or as plain processes.

#include <optional>
#include <string>
#include <vector>

#include "velmor/manager.hpp"

namespace zov::velmor {

struct NativeSpawnRequest {
  std::vector<std::string> command;  // program first
  std::string label;
  std::string spec_id;
  std::vector<std::string> subgroups;
  std::optional<std::string> cwd;      // used unchanged; absent: the runtime's own
  std::optional<std::string> log_dir;  // absent: the runtime's logs folder
  EnvMap env;
  bool interactive = false;  // PTY only: false switches the terminal to raw mode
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
// The velmor variables with `env` over them.
EnvMap child_environment(const NativeManager& manager, const EnvMap& env);

Result<void> set_nonblocking(int fd);
Result<void> set_pty_raw_mode(int slave, bool interactive);

}  // namespace zov::velmor
