#pragma once
// /api/bookmarks: GET lists, POST adds one, PUT replaces the list. Failures answer 200 with
// `error` and `ok` false, as the front end expects.

#include <memory>

#include "core/server_config.hpp"
#include "zov/http/router.hpp"

namespace zov::server {

http::Router bookmark_routes(std::shared_ptr<const ServerConfig> config);

}  // namespace zov::server
