#pragma once
// The worker's table of live socket.io sockets, on which the app's socket operations act.
// The worker's web server replaces this placeholder.

#include "code_zov/values/service_value.hpp"
#include "zov/core/error.hpp"

namespace zov::worker {

struct NativeSocketRegistry {};

// One NativeSocketOp of the app (emit, join, leave, disconnect).
Result<void> socket_op(NativeSocketRegistry& registry, const ServiceValue& op);

}  // namespace zov::worker
