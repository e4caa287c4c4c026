#pragma once
// The runtime-debug HTTP side: start-up set-up (token and connection file), the token gate, the
// three routes that list workers and relay status and eval calls over their pipes, and the
// server's own allocator statistics.

#include <cstdint>
#include <string>

#include "zov/core/error.hpp"
#include "zov/http/message.hpp"
#include "zov/http/router.hpp"

namespace zov::server {

inline constexpr std::size_t kRuntimeDebugBodyBytes = 262'144;

// When debugging is enabled: makes the token and writes "runtime-debug-<port>.json" (mode 0600)
// into the private runtime directory.
Result<void> init_runtime_debug(std::uint16_t port, const std::string& framework_url);

bool authorize_runtime_debug(const http::Headers& headers, std::string_view token);

http::Response runtime_debug_error_response(unsigned status, std::string_view code);

http::Router runtime_debug_routes();

}  // namespace zov::server
