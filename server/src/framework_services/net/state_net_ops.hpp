#pragma once
// /api/state: GET reads keys, POST writes one key (replacing or merging), DELETE removes keys.
// Keys come from the query's `key` pairs; the store work runs on the blocking pool.

#include "zov/http/router.hpp"

namespace zov::server {

http::Router state_router();

}  // namespace zov::server
