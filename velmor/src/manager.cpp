#include "velmor/manager.hpp"

#include <chrono>

namespace zov::velmor {

EnvMap Manager::child_env() const {
  EnvMap out;
  for (const auto& [name, value] : settings_)
    if (name.starts_with("FRAMEWORK_SHELLS_")) out.emplace(name, value);
  return out;
}

Result<VelmorShutdownResult> Manager::shutdown_tree(const std::vector<int>& root_pids) {
  // Only processes this manager started may be signalled, and it has started none.
  if (!root_pids.empty()) return fail("no process with the given pids belongs to this manager");
  VelmorShutdownResult result;
  result.kind = "shutdown_tree";
  result.target = "all";
  return result;
}

Result<VelmorManager> init_native_manager(const EnvMap& env) { return std::make_shared<Manager>(env); }

}  // namespace zov::velmor
