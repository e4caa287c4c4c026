#pragma once
// A server started again on the port of one that runs (`scripts/start` again) takes the port over:
// its listeners share the port with the running server's (SO_REUSEPORT, which the kernel grants
// to the same user alone), and only then is the running one asked to stop, so no other user can
// listen on the port in between. Each server records its process for its port in the runtime
// directory.

#include <chrono>
#include <cstdint>

#include "zov/core/error.hpp"

namespace zov::server {

// Once this process's listeners hold `port`: the server the port's record names, if it still runs
// (its start time matches the record), is asked to stop (SIGTERM), and this returns once it has
// ended, failing when it has not within `patience`. Then this process is the port's record. Blocking.
Result<void> take_port_over(std::uint16_t port, std::chrono::seconds patience);

// At the stop: removes the port's record while it names this process. Blocking.
void forget_port_holder(std::uint16_t port);

}  // namespace zov::server
