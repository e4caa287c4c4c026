#pragma once
// Starts an app's shells through velmor from its manifest's shellspec references. Synchronous: the
// start path runs it on the blocking pool. It neither looks for running shells nor waits for
// readiness nor records the app as running; its callers do.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/manifest.hpp"
#include "velmor/manager.hpp"
#include "zov/core/env.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::server {

struct LaunchedShell {
  std::string shell_id;
  std::string label;
  std::string entry_name;
  std::string subgroup;  // as the manifest wrote it
};

struct LaunchResult {
  std::string app_id;
  std::optional<std::uint16_t> port;  // never set by the launcher
  std::string shell_id;               // the primary shell: the first app worker, else the first shell
  std::optional<std::string> label;
  std::vector<LaunchedShell> shells;
  std::string source = "velmor_framework_native";
};

// Keys in declared order; absent `port` and `label` left out.
OrderedJson launch_result_json(const LaunchResult& result);

struct LaunchInputs {
  std::string project_root;
  std::string framework_url;
  std::uint16_t port = 0;  // the server's own
  EnvMap env_snapshot;
};

Result<LaunchResult> launch_app_shells(const std::optional<velmor::NativeManager>& manager, AppManifest app,
                                       const LaunchInputs& inputs);

// Appends the trimmed name unless it is empty or already listed.
void add_unique_subgroup(std::vector<std::string>& subgroups, std::string_view name);

}  // namespace zov::server
