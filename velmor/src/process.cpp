#include "velmor/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zov/core/os_error.hpp"

namespace zov::velmor {
namespace {

bool proc_mounted() {
  struct stat st {};
  return ::stat("/proc", &st) == 0 && S_ISDIR(st.st_mode);
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The wall-clock second the system booted ("btime" in /proc/stat).
std::optional<std::uint64_t> boot_time_seconds() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("btime ")) return parse_number<std::uint64_t>(std::string_view(line).substr(6));
  return std::nullopt;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(std::int64_t pid) {
  // Plain reads: the process may vanish mid-read, which must be a miss, not an exception.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const auto close = text.rfind(") ");
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  // fields[0] is field 3 of the file (state), fields[1] field 4 (ppid), fields[2] and [3] fields 5
  // and 6 (process group, session), fields[19] field 22 (start time).
  if (fields.size() < 2 || fields[0].empty()) return std::nullopt;
  auto ppid = parse_number<std::int64_t>(fields[1]);
  if (!ppid) return std::nullopt;
  ProcStat stat;
  stat.pid = static_cast<std::int32_t>(pid);
  stat.ppid = *ppid;
  stat.state = fields[0][0];
  if (fields.size() > 3) {
    stat.pgrp = parse_number<std::int64_t>(fields[2]).value_or(0);
    stat.session = parse_number<std::int64_t>(fields[3]).value_or(0);
  }
  if (fields.size() > 19)
    if (auto start = parse_number<std::uint64_t>(fields[19])) stat.start_time = *start;
  return stat;
}

bool is_pid_alive(std::int64_t pid) {
  if (pid < 1 || pid > INT32_MAX) return false;
  if (proc_mounted()) {
    auto stat = read_proc_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool is_recorded_process_alive(std::int64_t pid, std::optional<std::uint64_t> start_time) {
  if (!is_pid_alive(pid)) return false;
  if (!proc_mounted()) return true;  // nothing to compare with
  // A record without a start time cannot prove the pid is still its process.
  if (!start_time) return false;
  auto stat = read_proc_stat(pid);
  return stat && stat->start_time == *start_time;
}

bool shell_launcher_may_run(std::string_view shell_id) {
  // "vlm_" then the millisecond, the launcher's pid and two sequence numbers, joined by "_".
  if (!shell_id.starts_with("vlm_")) return true;
  shell_id.remove_prefix(4);
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto next = shell_id.find('_', at);
    parts.push_back(shell_id.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  if (parts.size() != 4) return true;
  const auto made_ms = parse_number<std::uint64_t>(parts[0]);
  const auto pid = parse_number<std::int64_t>(parts[1]);
  if (!made_ms || !pid) return true;
  if (!is_pid_alive(*pid)) return false;
  if (!proc_mounted()) return true;
  auto stat = read_proc_stat(*pid);
  auto boot = boot_time_seconds();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!stat || !boot || ticks <= 0) return true;
  const std::uint64_t started_ms = *boot * 1000 + stat->start_time * 1000 / static_cast<std::uint64_t>(ticks);
  // The boot time has whole seconds only: a process that started within a second after the id
  // counts as its maker.
  return started_ms <= *made_ms + 1000;
}

Result<std::optional<ChildExit>> ChildProcess::try_wait() {
  if (exit_) return exit_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(os_error(errno));
  if (got == 0) return std::optional<ChildExit>{};
  exit_ = WIFEXITED(status) ? ChildExit{WEXITSTATUS(status)} : ChildExit{-1, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
  return exit_;
}

Result<void> ChildProcess::kill() {
  if (exit_) return {};
  if (::kill(pid_, SIGKILL) != 0) return fail(os_error(errno));
  return {};
}

void ChildProcess::kill_and_reap() {
  if (exit_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_ = ChildExit{-1, SIGKILL};
}

}  // namespace zov::velmor
