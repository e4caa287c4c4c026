#pragma once
// The hub's shell routes under /api/framework_shells: describe the hub, list, read, create, apply,
// terminate and shut down shells. Inputs are decoded before the token is checked.

#include "velmor/host_state.hpp"
#include "zov/http/router.hpp"

namespace zov::velmor {

http::Handler handle_runtime(NativeHostState state);
http::Handler handle_list_shells(NativeHostState state);
http::Handler handle_get_shell(NativeHostState state);
http::Handler handle_create_shell(NativeHostState state);
http::Handler handle_apply_shellspec(NativeHostState state);
http::Handler handle_terminate_shell(NativeHostState state);
http::Handler handle_shell_action(NativeHostState state);
http::Handler handle_app_shutdown(NativeHostState state);
http::Handler handle_shutdown(NativeHostState state);

}  // namespace zov::velmor
