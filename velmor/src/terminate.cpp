#include "velmor/terminate.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "zov/core/os_error.hpp"

namespace zov::velmor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kTermGrace = std::chrono::seconds(2);
constexpr auto kKillGrace = std::chrono::seconds(1);

constexpr const char* kTreeNote = "Velmor native tree shutdown terminates manager-owned roots and descendants";
constexpr const char* kAllNote = "Velmor native all shutdown terminates manager-owned roots and descendants";
constexpr const char* kGroupNote = "Velmor native group shutdown terminates matching ZEZ roots and descendants";

constexpr int kMaxFreezePasses = 64;
constexpr auto kStopWait = std::chrono::milliseconds(500);
constexpr auto kStopPoll = std::chrono::milliseconds(1);

struct ProcEntry {
  std::int64_t ppid;
  std::uint64_t start_time;
  std::int64_t pgrp;
  std::int64_t session;
};

using ProcessTable = std::map<std::int64_t, ProcEntry>;

ProcessTable read_process_table() {
  ProcessTable table;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return table;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::int64_t pid = 0;
    auto [end, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_ec != std::errc() || end != name.data() + name.size()) continue;
    auto stat = read_proc_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') continue;
    table[pid] = {stat->ppid, stat->start_time, stat->pgrp, stat->session};
  }
  return table;
}

// The pid is alive and is still the process seen at the scan.
bool still_same(std::int64_t pid, std::optional<std::uint64_t> start_time) {
  if (!is_pid_alive(pid)) return false;
  if (!start_time) return true;
  auto stat = read_proc_stat(pid);
  return !stat || stat->start_time == *start_time;
}

// 0 when delivered, else the errno; a pid that now names another process counts as gone (ESRCH).
int signal_process(std::int64_t pid, std::optional<std::uint64_t> start_time, int sig) {
  if (!still_same(pid, start_time)) return ESRCH;
  return ::kill(static_cast<pid_t>(pid), sig) == 0 ? 0 : errno;
}

// This process and its ancestors: never signalled.
std::set<std::int64_t> protected_pids(const ProcessTable& table) {
  std::set<std::int64_t> pids;
  for (std::int64_t pid = ::getpid(); pid > 0 && pids.insert(pid).second;) {
    auto it = table.find(pid);
    if (it == table.end()) break;
    pid = it->second.ppid;
  }
  return pids;
}

// A process of a shell, as seen when it was stopped.
struct ShellProcess {
  std::int64_t pid;
  std::optional<std::uint64_t> start_time;
};

struct ShellKill {
  std::vector<ShellProcess> signalled;  // the root among them
  int root_error = 0;                   // why the root could not be signalled (ESRCH: it is gone)
};

// SIGSTOP takes effect when the process next leaves the kernel: until then it may still finish a
// fork. Waits until each has stopped, or is gone (a process in uninterruptible sleep may not stop
// in time; it is killed all the same).
void wait_stopped(const std::map<std::int64_t, std::optional<std::uint64_t>>& processes) {
  const auto deadline = Clock::now() + kStopWait;
  for (const auto& [pid, start] : processes) {
    for (;;) {
      auto stat = read_proc_stat(pid);
      if (!stat || (start && stat->start_time != *start) || std::string_view("TtZX").contains(stat->state)) break;
      if (Clock::now() >= deadline) return;
      std::this_thread::sleep_for(kStopPoll);
    }
  }
}

// Ends every process of a shell with SIGKILL: the root, its descendants, and, when the root leads
// a process group or a session other than this process's, every member of those and their
// descendants. They are stopped first, pass after pass until a scan finds nobody new, so none of
// them can start a process that escapes between the scan and the kill.
ShellKill kill_shell_processes(std::int64_t root, std::optional<std::uint64_t> root_start) {
  const auto guarded = protected_pids(read_process_table());
  if (guarded.contains(root)) return {{}, EPERM};
  if (const int error = signal_process(root, root_start, SIGSTOP); error != 0) return {{}, error};
  std::map<std::int64_t, std::optional<std::uint64_t>> stopped{{root, root_start}};
  wait_stopped(stopped);
  bool leads_group = false;
  bool leads_session = false;
  for (int pass = 0; pass < kMaxFreezePasses; ++pass) {
    // Read after the stops of the pass before, so it holds whatever they started until then.
    const auto table = read_process_table();
    if (auto it = table.find(root); it != table.end()) {
      leads_group = it->second.pgrp == root && root != ::getpgrp();
      leads_session = it->second.session == root && root != ::getsid(0);
    }
    std::set<std::int64_t> members{root};
    for (const auto& [pid, entry] : table)
      if ((leads_group && entry.pgrp == root) || (leads_session && entry.session == root)) members.insert(pid);
    for (bool added = true; added;) {
      added = false;
      for (const auto& [pid, entry] : table)
        if (!members.contains(pid) && members.contains(entry.ppid)) added = members.insert(pid).second || added;
    }
    std::map<std::int64_t, std::optional<std::uint64_t>> found;
    for (auto pid : members) {
      if (stopped.contains(pid) || guarded.contains(pid)) continue;
      const std::optional<std::uint64_t> start = table.at(pid).start_time;
      if (signal_process(pid, start, SIGSTOP) == 0) found.emplace(pid, start);
    }
    // Once every process found has stopped, a scan that finds nobody new is final.
    if (found.empty()) break;
    wait_stopped(found);
    stopped.merge(found);
  }
  for (const auto& [pid, start] : stopped)
    if (pid != root) (void)signal_process(pid, start, SIGKILL);
  // The stopped root still leads its group, so the number cannot name another group yet.
  if (leads_group) (void)::killpg(static_cast<pid_t>(root), SIGKILL);
  (void)signal_process(root, root_start, SIGKILL);
  ShellKill kill;
  for (const auto& [pid, start] : stopped) kill.signalled.push_back({pid, start});
  return kill;
}

template <class Pred>
void wait_until(Clock::duration limit, Pred done) {
  const auto deadline = Clock::now() + limit;
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
}

std::string join_pids(const std::vector<std::int64_t>& pids) {
  std::string out;
  for (auto pid : pids) out += (out.empty() ? "" : ",") + std::to_string(pid);
  return out;
}

bool all_gone(const std::vector<ShellProcess>& processes) {
  return std::none_of(processes.begin(), processes.end(), [](const auto& p) { return still_same(p.pid, p.start_time); });
}

bool owned_and_alive(const NativeShellRecord& record) {
  return record.status == VelmorNativeShellStatus::running && record.pid > 0 &&
         is_recorded_process_alive(record.pid, record.pid_start_time);
}

}  // namespace

Result<void> mark_shell_exited(const NativeManager& manager, const NativeShellRecord& record,
                               std::optional<std::int32_t> exit_code) {
  const NativeManagerOptions& options = manager.options;
  auto table = manager.shells->lock(kManagerLockPoisoned);
  if (!table) return fail(table.error());
  NativeShellRecord copy;
  bool held = true;
  if (auto it = (*table)->shells.find(record.id); it != (*table)->shells.end()) {
    auto& live = it->second.record;
    live.status = VelmorNativeShellStatus::exited;
    live.exit_code = exit_code;
    live.updated_at_ms = unix_millis();
    if (auto written = write_shell_record(live, it->second.record_path); !written) return written;
    copy = live;
  } else {
    // A record of an earlier run is rewritten without the lock, unless exits are recorded under it.
    if (!options.exit_event_under_lock) {
      table->unlock();
      held = false;
    }
    struct stat st {};
    if (options.skip_exit_without_record && ::stat(record.record_path.c_str(), &st) != 0) return {};
    copy = record;
    copy.status = VelmorNativeShellStatus::exited;
    copy.exit_code = exit_code;
    copy.updated_at_ms = unix_millis();
    if (auto written = write_shell_record(copy, copy.record_path); !written) return written;
  }
  if (held && !options.exit_event_under_lock) table->unlock();
  publish_shell_event(manager, NativeShellEventKind::Exited, copy);
  return {};
}

Result<bool> terminate_shell(const NativeManager& manager, const std::string& id) {
  SharedChild child;
  std::optional<std::uint64_t> start_time;
  {
    auto table = manager.shells->lock(kManagerLockPoisoned);
    if (!table) return fail(table.error());
    auto it = (*table)->shells.find(id);
    if (it != (*table)->shells.end()) {
      if (it->second.record.status == VelmorNativeShellStatus::exited) return true;
      child = it->second.child;
      start_time = it->second.record.pid_start_time;
    }
  }
  if (child) {
    ShellKill ended;
    {
      // Held while signalling: the reactor cannot reap the root, so its pid names it throughout.
      auto locked = child->lock(kChildLockPoisoned);
      if (!locked) return fail(locked.error());
      auto status = (*locked)->try_wait();
      if (!status) return fail(status.error());
      if (*status) return true;
      ended = kill_shell_processes((*locked)->pid(), start_time);
      if (ended.root_error != 0)
        if (auto killed = (*locked)->kill(); !killed) return fail(killed.error());
    }
    // The reactor records the root's exit; the rest of the tree is gone before the answer.
    wait_until(kKillGrace, [&] { return all_gone(ended.signalled); });
    return true;
  }

  auto found = get_shell_record(manager, id);
  if (!found) return fail(found.error());
  if (!*found) return false;
  const NativeShellRecord& record = **found;
  if (record.status == VelmorNativeShellStatus::exited) return true;
  const std::int64_t pid = record.pid;
  // A record of an earlier run: its pid is signalled only while it still names the recorded process.
  if (pid <= 0 || !is_recorded_process_alive(pid, record.pid_start_time)) {
    if (auto marked = mark_shell_exited(manager, record, std::nullopt); !marked) return fail(marked.error());
    return true;
  }
  auto ended = kill_shell_processes(pid, record.pid_start_time);
  if (ended.root_error != 0 && ended.root_error != ESRCH)
    return fail("failed to signal pid " + std::to_string(pid), os_error(ended.root_error));
  wait_until(kKillGrace, [&] { return all_gone(ended.signalled); });
  if (is_recorded_process_alive(pid, record.pid_start_time))
    return fail("native shell " + id + " pid " + std::to_string(pid) + " did not exit after signal 9");
  if (auto marked = mark_shell_exited(manager, record, -9); !marked) return fail(marked.error());
  return true;
}

Result<VelmorShutdownResult> kill_process_tree(const NativeManager& manager, const std::string& kind,
                                               const std::string& target, const std::vector<std::int64_t>& roots,
                                               const std::string& note, std::uint64_t started_at_ms) {
  auto listed = list_shells(manager);
  if (!listed) return fail(listed.error());
  std::vector<NativeShellRecord> owned;
  for (auto& record : *listed)
    if (owned_and_alive(record)) owned.push_back(std::move(record));

  VelmorShutdownResult result;
  result.kind = kind;
  result.target = target;
  result.note = note;
  result.started_at_ms = started_at_ms;
  for (auto pid : roots)
    if (pid > 0) result.root_pids.push_back(pid);
  std::sort(result.root_pids.begin(), result.root_pids.end());
  result.root_pids.erase(std::unique(result.root_pids.begin(), result.root_pids.end()), result.root_pids.end());

  const auto table = read_process_table();
  auto start_of = [&](std::int64_t pid) -> std::optional<std::uint64_t> {
    auto it = table.find(pid);
    return it == table.end() ? std::nullopt : std::optional(it->second.start_time);
  };

  const std::set<std::int64_t> guarded = protected_pids(table);

  std::set<std::int64_t> targets(result.root_pids.begin(), result.root_pids.end());
  for (bool added = true; added;) {
    added = false;
    for (const auto& [pid, entry] : table)
      if (!targets.contains(pid) && targets.contains(entry.ppid)) added = targets.insert(pid).second || added;
  }
  const std::set<std::int64_t> root_set(result.root_pids.begin(), result.root_pids.end());
  auto depth = [&](std::int64_t pid) {
    std::size_t d = 0;
    std::set<std::int64_t> seen;
    while (!root_set.contains(pid) && seen.insert(pid).second) {
      auto it = table.find(pid);
      if (it == table.end()) break;
      pid = it->second.ppid;
      ++d;
    }
    return d;
  };
  std::vector<std::pair<std::size_t, std::int64_t>> ordered;
  for (auto pid : targets) ordered.emplace_back(depth(pid), pid);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });

  std::vector<std::int64_t> signal_list;
  for (const auto& [d, pid] : ordered) {
    if (guarded.contains(pid)) {
      result.events.push_back("skipped protected pid " + std::to_string(pid));
    } else {
      signal_list.push_back(pid);
    }
  }
  result.stats.total = signal_list.size();

  auto signal_error = [&](std::int64_t pid) {
    result.stats.errors.push_back("pid " + std::to_string(pid) + ": failed to signal pid " + std::to_string(pid));
  };
  std::vector<std::int64_t> termed;
  for (auto pid : signal_list) {
    if (!still_same(pid, start_of(pid))) {
      result.events.push_back("pid " + std::to_string(pid) + " already exited");
      continue;
    }
    const int err = signal_process(pid, start_of(pid), SIGTERM);
    if (err == 0) {
      ++result.stats.terminated;
      termed.push_back(pid);
      result.events.push_back("sent SIGTERM to pid " + std::to_string(pid));
    } else if (err == ESRCH) {
      result.events.push_back("pid " + std::to_string(pid) + " exited before SIGTERM");
    } else {
      signal_error(pid);
    }
  }
  auto any_alive = [&](const std::vector<std::int64_t>& pids) {
    return std::any_of(pids.begin(), pids.end(), [&](auto pid) { return still_same(pid, start_of(pid)); });
  };
  if (!termed.empty()) wait_until(kTermGrace, [&] { return !any_alive(termed); });
  std::vector<std::int64_t> survivors;
  for (auto pid : termed)
    if (still_same(pid, start_of(pid))) survivors.push_back(pid);
  result.stats.clean_exits = termed.size() - survivors.size();
  for (auto pid : survivors) {
    const int err = signal_process(pid, start_of(pid), SIGKILL);
    if (err == 0) {
      ++result.stats.force_killed;
      result.events.push_back("sent SIGKILL to pid " + std::to_string(pid));
    } else if (err == ESRCH) {
      result.events.push_back("pid " + std::to_string(pid) + " exited before SIGKILL");
    } else {
      signal_error(pid);
    }
  }
  if (!survivors.empty()) wait_until(kKillGrace, [&] { return !any_alive(survivors); });

  const std::set<std::int64_t> signalled(signal_list.begin(), signal_list.end());
  const std::set<std::int64_t> killed(survivors.begin(), survivors.end());
  for (const auto& record : owned) {
    if (!signalled.contains(record.pid) || is_recorded_process_alive(record.pid, record.pid_start_time)) continue;
    if (auto marked = mark_shell_exited(manager, record, killed.contains(record.pid) ? -9 : -15); !marked)
      result.stats.errors.push_back(record.id + ": failed to mark exited: " + marked.error().message());
  }

  result.ended_at_ms = unix_millis();
  result.elapsed_ms = result.ended_at_ms > result.started_at_ms ? result.ended_at_ms - result.started_at_ms : 0;
  result.ok = result.stats.errors.empty();
  return result;
}

Result<VelmorShutdownResult> shutdown_tree(const NativeManager& manager, const std::vector<std::int64_t>& root_pids) {
  const std::uint64_t started = unix_millis();
  auto live = list_live_shells(manager);
  if (!live) return fail(live.error());
  std::vector<std::int64_t> owned;
  for (const auto& record : *live)
    if (owned_and_alive(record)) owned.push_back(record.pid);
  if (root_pids.empty()) {
    const std::string target = owned.empty() ? "all" : join_pids(owned);
    return kill_process_tree(manager, "shutdown_tree", target, owned, kTreeNote, started);
  }
  // Given pids are used only when they are shells of this manager: anything else is not ours to end.
  std::vector<std::int64_t> roots;
  std::vector<std::int64_t> refused;
  for (auto pid : root_pids) {
    if (pid <= 0) continue;
    (std::find(owned.begin(), owned.end(), pid) != owned.end() ? roots : refused).push_back(pid);
  }
  auto result = kill_process_tree(manager, "shutdown_tree", join_pids(root_pids), roots, kTreeNote, started);
  if (result)
    for (auto pid : refused) result->events.push_back("skipped pid " + std::to_string(pid) + " not owned by this manager");
  return result;
}

Result<VelmorShutdownResult> shutdown_at_stop(const NativeManager& manager) {
  const std::uint64_t started = unix_millis();
  auto listed = list_shells(manager);
  if (!listed) return fail(listed.error());
  std::vector<std::int64_t> roots;
  for (const auto& record : *listed)
    if (owned_and_alive(record) && (!record.adopted || !shell_launcher_may_run(record.id))) roots.push_back(record.pid);
  const std::string target = roots.empty() ? "all" : join_pids(roots);
  return kill_process_tree(manager, "shutdown_tree", target, roots, kTreeNote, started);
}

Result<VelmorShutdownResult> shutdown_all(const NativeManager& manager) {
  auto result = shutdown_tree(manager, {});
  if (!result) return result;
  result->kind = "shutdown_all";
  result->target = "all";
  result->note = kAllNote;
  return result;
}

Result<VelmorShutdownResult> shutdown_group(const NativeManager& manager, const std::string& app_id) {
  const std::uint64_t started = unix_millis();
  auto listed = list_shells(manager);
  if (!listed) return fail(listed.error());
  std::vector<std::int64_t> roots;
  for (const auto& record : *listed)
    if (owned_and_alive(record) && record.app_id == app_id) roots.push_back(record.pid);
  return kill_process_tree(manager, "shutdown_group", app_id, roots, kGroupNote, started);
}

Json serialize_shutdown_result(const VelmorShutdownResult& result) {
  Json stats = Json::object();
  stats["total"] = result.stats.total;
  stats["terminated"] = result.stats.terminated;
  stats["clean_exits"] = result.stats.clean_exits;
  stats["force_killed"] = result.stats.force_killed;
  stats["errors"] = result.stats.errors;
  Json out = Json::object();
  out["ok"] = result.ok;
  out["kind"] = result.kind;
  out["target"] = result.target;
  out["started_at_ms"] = result.started_at_ms;
  out["ended_at_ms"] = result.ended_at_ms;
  out["elapsed_ms"] = result.elapsed_ms;
  out["root_pids"] = result.root_pids;
  out["stats"] = std::move(stats);
  out["events"] = result.events;
  out["note"] = result.note ? Json(*result.note) : Json(nullptr);
  return out;
}

}  // namespace zov::velmor
