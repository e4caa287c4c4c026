#pragma once
// Finished shells kept for a bounded count and age per kind (RetentionLimits, velmor/config.hpp):
// the records and logs of the oldest go at start and whenever another shell of the kind is
// released. A running shell (by its recorded process, whichever runtime started it) is never touched.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmor/config.hpp"
#include "velmor/guarded.hpp"
#include "velmor/record.hpp"
#include "zov/core/error.hpp"

namespace zov::velmor {

class NativeManager;
struct ShellTable;

// A shell's kind: its label up to the first ':' ("app-worker", "code-editor-terminal"); empty for a
// shell without a label of its own.
std::string shell_kind(const NativeShellRecord& record);

// What pruning needs of a runtime; the reactor holds it without holding the manager.
struct Retention {
  RetentionLimits limits;
  std::filesystem::path metadata_dir;
  std::filesystem::path logs_dir;
  std::shared_ptr<Guarded<ShellTable>> shells;
  // Released entries of pruned shells leave the table too; false where the runtime's owner removes
  // its shells itself (NativeManagerOptions::shell_removal), which then keeps its entries.
  bool forget_released = true;
};

Retention retention_of(const NativeManager& manager);

// Removes the finished shells past the limits (of `kind` only, when given): their records and logs,
// and their released entries in the runtime's table. Shells the runtime holds unreleased, and those
// whose recorded process runs, stay. Without a kind, also the logs of spawns that never got a
// record and whose launcher has gone. The ids removed.
Result<std::vector<std::string>> prune_finished_shells(const Retention& retention,
                                                       const std::optional<std::string>& kind = std::nullopt);

}  // namespace zov::velmor
