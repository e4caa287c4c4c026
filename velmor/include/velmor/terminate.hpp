#pragma once
// Ending shells: one shell by id, whole process trees, and the shutdown scopes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmor/manager.hpp"

namespace zov::velmor {

struct VelmorShutdownStats {
  std::uint64_t total = 0;
  std::uint64_t terminated = 0;
  std::uint64_t clean_exits = 0;
  std::uint64_t force_killed = 0;
  std::vector<std::string> errors;
};

struct VelmorShutdownResult {
  bool ok = true;
  std::string kind;
  std::string target;
  std::uint64_t started_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  std::uint64_t elapsed_ms = 0;
  std::vector<std::int64_t> root_pids;
  VelmorShutdownStats stats;
  std::vector<std::string> events;
  std::optional<std::string> note;
};

// Ends the shell's root, its descendants and the group or session it leads (not this process's).
// True: ended now or earlier; false: no shell has this id.
Result<bool> terminate_shell(const NativeManager& manager, const std::string& id);

// SIGTERM deepest first, a 2 s grace period, SIGKILL for survivors; only roots owned by this
// manager are used.
Result<VelmorShutdownResult> kill_process_tree(const NativeManager& manager, const std::string& kind,
                                               const std::string& target, const std::vector<std::int64_t>& roots,
                                               const std::string& note, std::uint64_t started_at_ms);

// No roots: every running shell of this manager.
Result<VelmorShutdownResult> shutdown_tree(const NativeManager& manager, const std::vector<std::int64_t>& root_pids);
Result<VelmorShutdownResult> shutdown_all(const NativeManager& manager);
// The owner's stop: shutdown_tree's own roots, and the running shells of earlier runs whose
// launcher is gone, which nobody else would ever end.
Result<VelmorShutdownResult> shutdown_at_stop(const NativeManager& manager);
Result<VelmorShutdownResult> shutdown_group(const NativeManager& manager, const std::string& app_id);

Result<void> mark_shell_exited(const NativeManager& manager, const NativeShellRecord& record,
                               std::optional<std::int32_t> exit_code);

Json serialize_shutdown_result(const VelmorShutdownResult& result);

}  // namespace zov::velmor
