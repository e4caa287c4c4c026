#pragma once
// The stored inputs of an app's bootstrap payload: the app's saved state and the framework's
// `debugFullStack` setting.

#include <string>

#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::server {

// The app's bootstrap payload (build_app_bootstrap_payload) from its saved state and the setting.
// Blocking: runs on the pool for blocking work. Fails only when the directory roots cannot be
// resolved; an unreadable store or settings file gives null state and a false flag.
Result<Json> load_app_bootstrap_payload(const std::string& app_id, const Json& descriptor);

}  // namespace zov::server
