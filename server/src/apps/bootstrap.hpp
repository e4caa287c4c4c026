#pragma once
// What a page showing one app receives to start without further requests: the app's descriptor,
// its saved state and the key to save it under, and the two debug switches.

#include <string>

#include "zov/core/json.hpp"

namespace zov::server {

// {"app", "app_id", "debug_full_stack", "runtime_debug", "state", "state_key"}; the runtime-debug
// switch is read now. No other I/O; cannot fail.
Json build_app_bootstrap_payload(const std::string& app_id, const Json& descriptor, Json saved_state,
                                 bool debug_full_stack);

}  // namespace zov::server
