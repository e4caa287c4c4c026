#pragma once
// The hub's log routes under /api/framework_shells/logs: tails, windows and raw ranges. None of
// them asks for the token.

#include "velmor/host_state.hpp"
#include "zov/http/handler.hpp"

namespace zov::velmor {

http::Handler handle_log_tail(NativeHostState state);
http::Handler handle_log_window(NativeHostState state);
http::Handler handle_log_raw(NativeHostState state);

}  // namespace zov::velmor
