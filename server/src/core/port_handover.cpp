/*
 * Hands a port from a running server to one started after it, by way of a small JSON record per
 * port that names the holder by pid and start time. The newcomer can signal the holder to share
 * the port, and once its own listeners are bound it takes over: it stops the holder, waits for its
 * end and writes its own record. In the holder, PortSharing answers the sharing signal and later
 * tries to close the port to others again; its handlers and stop() are serialized by one mutex.
 */
#include "core/port_handover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/listeners.hpp"
#include "core/log_targets.hpp"
#include "core/zov_paths.hpp"
#include "velmor/process.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/json.hpp"
#include "zov/core/json_file.hpp"
#include "zov/core/log.hpp"
#include "zov/core/os_error.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecordLimit = 4096;
constexpr auto kPoll = std::chrono::milliseconds(50);

// The start time tells the recorded process from a later one that was given the same pid.
struct Holder {
  std::int64_t pid = 0;
  std::uint64_t start_time = 0;
};

// Only in a runtime directory of this user's own: another user's could swap the records around.
Result<fs::path> record_of(std::uint16_t port) {
  auto dir = own_runtime_dir();
  if (!dir) return fail("the server's record of its port requires a runtime directory of the user's own", dir.error());
  return *dir / ("server-" + std::to_string(port) + ".json");
}

// Only a record this user alone could have written names a process to signal.
std::optional<Holder> read_holder(const fs::path& file) {
  // lstat, so a symbolic link is judged itself and fails the regular-file test. 0022 is the write
  // bits of group and others: mode 0644 passes, while 0664 leaves 0020 and is refused.
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 0022) != 0)
    return std::nullopt;
  auto text = read_file(file, kRecordLimit);
  if (!text) return std::nullopt;
  const Json record = Json::parse(*text, nullptr, false);
  if (!record.is_object() || !record.contains("pid") || !record["pid"].is_number_integer() ||
      !record.contains("startTime") || !record["startTime"].is_number_unsigned())
    return std::nullopt;
  return Holder{record["pid"].get<std::int64_t>(), record["startTime"].get<std::uint64_t>()};
}

// Never 0 or -1, which a signal would take for a group or for every process.
bool runs(const Holder& holder) {
  return holder.pid > 1 && velmor::is_recorded_process_alive(holder.pid, holder.start_time);
}

// The server the port's record names, while it runs.
std::optional<Holder> running_holder(std::uint16_t port) {
  const auto file = record_of(port);
  if (!file) return std::nullopt;
  auto holder = read_holder(*file);
  // Its own pid is skipped, or take_port_over would send SIGTERM to this very process and wait for
  // its end.
  if (!holder || holder->pid == ::getpid() || !runs(*holder)) return std::nullopt;
  return holder;
}

}  // namespace

bool ask_to_share_port(std::uint16_t port) {
  const auto holder = running_holder(port);
  if (!holder) return false;
  log::info(kServerLog, "asking the server running on the port to share it", {{"port", port}, {"pid", holder->pid}});
  // Success means the signal was sent, not that the port is shared yet: the holder does that
  // later, in a handler on its io_context, so a bind tried at once can still fail.
  return ::kill(static_cast<pid_t>(holder->pid), SIGUSR2) == 0;
}

PortSharing::PortSharing(asio::io_context& io, std::vector<int> fds, std::uint16_t port, std::vector<IpAddress> held,
                         std::chrono::seconds patience)
    : fds_(std::move(fds)), port_(port), held_(std::move(held)), patience_(patience), signals_(io), timer_(io) {
  boost::system::error_code ec;
  signals_.add(SIGUSR2, ec);
  if (ec) {
    log::warn(kServerLog, "failed to install the handler that shares the port with a server started again",
              {{"error", ec.message()}});
    return;
  }
  wait();
}

void PortSharing::wait() {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    std::lock_guard lock(mu_);
    // Cancelling cannot recall a handler already queued with success; it ends here, before
    // touching the descriptors.
    if (stopped_) return;
    if (auto shared = share_port(fds_, true); !shared) {
      log::warn(kServerLog, "failed to share the port with a server started again", {{"error", shared.error().chain_text()}});
    } else {
      log::info(kServerLog, "sharing the port with a server started again on it", {{"port", port_}});
      // Setting the expiry cancels a wait under way, so each new signal starts the time over: with
      // 30 s of patience, signals at 0 and 20 s let the sharing run until 50 s.
      timer_.expires_after(patience_);
      timer_.async_wait([this](const boost::system::error_code& waited) {
        if (!waited) keep_alone();
      });
    }
    // One wait serves one signal, so it is armed again, after a failed share too. async_wait does
    // not run its handler inline, so `mu_` can be held here without a deadlock.
    wait();
  });
}

void PortSharing::keep_alone() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (auto alone = keep_port_alone(fds_, port_, held_); !alone)
    log::warn(kServerLog, "the port stays open to this user's other programs that share ports",
              {{"port", port_}, {"error", alone.error().chain_text()}});
}

void PortSharing::stop() {
  // Handlers hold `mu_` while they use the descriptors, so once this has it none is midway. A
  // second call, as from the destructor, only repeats the cancelling.
  std::lock_guard lock(mu_);
  stopped_ = true;
  boost::system::error_code ec;
  signals_.cancel(ec);
  timer_.cancel();
}

Result<void> take_port_over(std::uint16_t port, std::chrono::seconds patience) {
  const auto file = record_of(port);
  if (!file) return fail(file.error());
  // Read before any signal goes out, so a failure here leaves the old server running.
  const auto self = velmor::read_proc_stat(::getpid());
  if (!self) return fail("failed to read this process's start time");
  const auto holder = running_holder(port);
  if (holder) {
    log::info(kServerLog, "taking the port over from the server running on it", {{"port", port}, {"pid", holder->pid}});
    if (::kill(static_cast<pid_t>(holder->pid), SIGTERM) != 0 && errno != ESRCH)
      return fail("failed to ask the server running on port " + std::to_string(port) + " to stop", os_error(errno));
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (runs(*holder)) {
      if (std::chrono::steady_clock::now() >= deadline)
        return fail("the server running on port " + std::to_string(port) + " (pid " + std::to_string(holder->pid) +
                    ") did not stop within " + std::to_string(patience.count()) + " s");
      std::this_thread::sleep_for(kPoll);
    }
  }
  // Written only after the holder has ended: its forget_port_holder reads the record and then
  // removes it, and a record written between those two steps would be lost.
  Json record = {{"pid", ::getpid()}, {"startTime", self->start_time}};
  if (auto written = write_json_file_atomic(*file, record); !written)
    return fail("failed to record the server for its port", written.error());
  return {};
}

void forget_port_holder(std::uint16_t port) {
  const auto file = record_of(port);
  if (!file) return;
  const auto holder = read_holder(*file);
  // Leaves a record that another server has written for the port in place.
  if (!holder || holder->pid != ::getpid()) return;
  std::error_code ec;
  fs::remove(*file, ec);
}

}  // namespace zov::server
