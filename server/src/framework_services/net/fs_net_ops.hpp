#pragma once
// GET /api/browse: the older directory listing, confined to the home directory unless the query's
// `root` is "system" or "absolute".

#include "zov/http/router.hpp"

namespace zov::server {

http::Router fs_browse_router();

}  // namespace zov::server
