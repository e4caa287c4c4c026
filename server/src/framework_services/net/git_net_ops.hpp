#pragma once
// GET /api/git/summary: a short summary of the repository around a path, read on the blocking pool.

#include "zov/http/router.hpp"

namespace zov::server::framework {

http::Router git_summary_router();

}  // namespace zov::server::framework
