#pragma once
// The velmor process manager: starts and records the system's processes and shuts their trees down.
// This build has no spawning yet, so the manager owns no process; its shutdown reports an empty tree.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zov/core/env.hpp"
#include "zov/core/error.hpp"

namespace zov::velmor {

struct ShutdownStats {
  std::uint64_t total = 0;
  std::uint64_t terminated = 0;
  std::uint64_t clean_exits = 0;
  std::uint64_t force_killed = 0;
  std::uint64_t errors = 0;
};

struct VelmorShutdownResult {
  bool ok = true;
  std::string kind;
  std::string target;
  std::uint64_t elapsed_ms = 0;
  std::vector<int> root_pids;
  ShutdownStats stats;
};

class Manager {
 public:
  explicit Manager(EnvMap settings) : settings_(std::move(settings)) {}

  // The FRAMEWORK_SHELLS_ settings every child receives.
  EnvMap child_env() const;

  // From now on no process may be started; the stop calls this before shutting the tree down.
  void stop_spawning() { spawning_stopped_ = true; }
  bool spawning_stopped() const { return spawning_stopped_; }

  // Terminates the given roots and their descendants; no roots means every process this manager started.
  Result<VelmorShutdownResult> shutdown_tree(const std::vector<int>& root_pids);

 private:
  EnvMap settings_;
  std::atomic<bool> spawning_stopped_{false};
};

// Shared handle: copies refer to the one manager.
using VelmorManager = std::shared_ptr<Manager>;

// Creates the manager from an environment map instead of the process environment.
Result<VelmorManager> init_native_manager(const EnvMap& env);

}  // namespace zov::velmor
