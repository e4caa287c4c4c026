#pragma once
// GET /api/run-targets/{ticket}/tunnel: a WebSocket bridged to a TCP connection to 127.0.0.1 and
// the ticket's port. Bytes pass unchanged as binary messages; the ticket is the credential, and
// opening a tunnel renews its route.

#include <cstdint>
#include <memory>

#include "framework_services/run_targets/run_target_registry.hpp"
#include "zov/http/message.hpp"
#include "zov/http/router.hpp"
#include "zov/http/takeover.hpp"

namespace zov::server::run_targets {

inline constexpr std::size_t kTunnelMessageMax = 1024 * 1024;
inline constexpr std::size_t kTunnelReadBuffer = 64 * 1024;

http::Handler run_target_tunnel_handler(std::shared_ptr<RunTargetRegistry> registry);

// One tunnel on a switched connection, until either side ends.
asio::awaitable<void> run_target_tunnel(std::unique_ptr<http::Takeover> connection, std::uint16_t port);

}  // namespace zov::server::run_targets
