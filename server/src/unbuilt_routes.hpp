#pragma once
// Route groups whose services are not part of this build yet. Each mounts its real paths and
// answers 501 with the JSON error shape, so clients see a clear refusal rather than a 404.

#include "zov/http/router.hpp"

namespace zov::server {

http::Router git_summary_router();
http::Router runtime_bridge_router();
http::Router app_proxy_router();

}  // namespace zov::server
