#pragma once
// /api/settings (GET reads, POST replaces the whole object) and /api/android/config (the one
// member Android clients read).

#include "zov/http/router.hpp"

namespace zov::server {

http::Router settings_routes();

}  // namespace zov::server
