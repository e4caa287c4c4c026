#include "apps/bootstrap.hpp"

#include "pipe/runtime_debug_pipe.hpp"

namespace zov::server {

Json build_app_bootstrap_payload(const std::string& app_id, const Json& descriptor, Json saved_state,
                                 bool debug_full_stack) {
  return Json{{"app", descriptor},
              {"app_id", app_id},
              {"debug_full_stack", debug_full_stack},
              {"runtime_debug", runtime_debug_env_enabled()},
              {"state", std::move(saved_state)},
              {"state_key", "app_state:" + app_id}};
}

}  // namespace zov::server
