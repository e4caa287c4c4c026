#pragma once
// Starting shells from shellspec entries, with their readiness wait, and applying whole documents.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "velmor/manager.hpp"
#include "velmor/shellspec.hpp"
#include "velmor/spawn.hpp"

namespace zov::velmor {

struct ShellspecSpawnOptions {
  std::optional<Json> ui;     // laid over the entry's, key by key
  std::optional<Json> debug;  // likewise
  std::optional<std::string> label;
  std::optional<std::string> spec_id;
  std::optional<std::vector<std::string>> subgroups;
  std::optional<std::string> parent_shell_id;
  EnvMap env;  // laid over the entry's
  std::optional<PtyWindow> window;  // a PTY entry's starting size
};

// Blocks through the readiness wait when the entry has a probe.
Result<NativeShellRecord> spawn_native_shell(const NativeManager& manager, ShellspecEntry entry,
                                             std::optional<std::string> log_dir, ShellspecSpawnOptions options);
Result<NativeShellRecord> spawn_shell_from_spec(const NativeManager& manager, ShellspecEntry entry,
                                                ShellspecSpawnOptions options);
// Starts every autostart entry not already running; with `prune`, ends live shells the entries do not name.
Result<std::vector<NativeShellRecord>> apply_shellspec(const NativeManager& manager,
                                                       const std::vector<ShellspecEntry>& entries, bool prune);

// 30 s for zero, negative, infinite or NaN; 0 below 2^-31 s.
std::chrono::nanoseconds readiness_timeout(double seconds);

}  // namespace zov::velmor
