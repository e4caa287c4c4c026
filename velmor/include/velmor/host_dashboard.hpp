#pragma once
// The hub's own pages and their probe.

#include "zov/http/handler.hpp"

namespace zov::velmor {

// {"ok":true,"data":{"backend":"velmor-native","status":"ok"}}
http::Handler handle_health();

}  // namespace zov::velmor
