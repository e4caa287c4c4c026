#pragma once
// A server started again on the port of one that runs (`scripts/start` again) takes the port over:
// its listeners share the port with the running server's (SO_REUSEPORT, which the kernel grants
// to the same user alone), and only then is the running one asked to stop, so no other user can
// listen on the port in between. Outside a takeover a server keeps its port to itself, so no other
// program of the user's binds beside it either: the one that runs shares it when a server started
// again asks it to. Each server records its process for its port in the runtime directory.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "zov/async/asio.hpp"
#include "zov/core/error.hpp"
#include "zov/core/ip.hpp"

namespace zov::server {

// When the port's record names a server that runs, asks it to share its port (SIGUSR2): a server
// started again asks this when it cannot bind the port. Whether it asked. Blocking.
bool ask_to_share_port(std::uint16_t port);

// The running server's side of it: from construction on, SIGUSR2 makes the port's listeners `fds`
// (on the addresses `held`) share the port for `patience`, after which, should this server still
// run, they keep it to themselves again.
class PortSharing {
 public:
  PortSharing(asio::io_context& io, std::vector<int> fds, std::uint16_t port, std::vector<IpAddress> held,
              std::chrono::seconds patience);
  ~PortSharing() { stop(); }
  PortSharing(const PortSharing&) = delete;
  PortSharing& operator=(const PortSharing&) = delete;
  // At the stop, before the listeners close: their descriptors are not touched after it.
  void stop();

 private:
  void wait();
  void keep_alone();

  const std::vector<int> fds_;
  const std::uint16_t port_;
  const std::vector<IpAddress> held_;
  const std::chrono::seconds patience_;
  asio::signal_set signals_;
  asio::steady_timer timer_;
  std::mutex mu_;
  bool stopped_ = false;
};

// Once this process's listeners hold `port`: the server the port's record names, if it still runs
// (its start time matches the record), is asked to stop (SIGTERM), and this returns once it has
// ended, failing when it has not within `patience`. Then this process is the port's record. Blocking.
Result<void> take_port_over(std::uint16_t port, std::chrono::seconds patience);

// At the stop: removes the port's record while it names this process. Blocking.
void forget_port_holder(std::uint16_t port);

}  // namespace zov::server
