// Input, terminal resize, termination and removal of the app's shells, and the manager's shutdown.

#include "velmor/shell_control.hpp"

#include <algorithm>

#include "code_zov/debug_text.hpp"
#include "code_zov/shells/native_shell_manager.hpp"
#include "velmor/output.hpp"
#include "velmor/process.hpp"
#include "velmor/terminate.hpp"

namespace zov::worker {
namespace {

constexpr const char* kTreeNote = "Velmor native tree shutdown terminates manager-owned roots and descendants";

}  // namespace

Result<void> NativeShellManager::write(const std::string& id, std::string_view bytes) {
  auto live = is_live(id);
  if (!live) return fail(live.error());
  if (!*live) return fail("intelligence pipe is not locally owned/live");
  if (bytes.size() > kStdinFrameLimit) return fail("intelligence write exceeds frame limit");
  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  auto written = velmor::write_shell_input(*manager, id, bytes);
  if (!written) return fail(written.error());
  if (!*written) return fail("native stdin unavailable");
  return {};
}

Result<bool> NativeShellManager::write_now(const std::string& id, std::string_view bytes) {
  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  auto record = velmor::get_shell_record(*manager, id);
  if (!record) return fail(record.error());
  if (!*record || !is_owned_label((*record)->label) || (*record)->backend != "pipe" ||
      (*record)->status != velmor::VelmorNativeShellStatus::running)
    return false;
  return velmor::write_shell_input_now(*manager, id, bytes);
}

Result<void> NativeShellManager::resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0) return fail("invalid terminal resize");
  auto live = is_live(id);
  if (!live) return fail(live.error());
  if (!*live) return fail("invalid terminal resize");
  auto owned = get_owned_shell(id);
  if (!owned) return fail(owned.error());
  if (!*owned || (*owned)->backend != "pty") return fail("not a terminal");
  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  auto resized = velmor::resize_native_pty(*manager, id, cols, rows);
  if (!resized) return fail(resized.error());
  if (!*resized) return fail("terminal resize unavailable");
  return {};
}

Result<void> NativeShellManager::terminate(const std::string& id) {
  auto owned = get_owned_shell(id);
  if (!owned) return fail(owned.error());
  if (!*owned) return fail("unknown intelligence shell");
  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  const NativeShellRecord& record = **owned;
  if (record.status == velmor::VelmorNativeShellStatus::exited) return {};
  if (record.pid == 0) return fail("invalid intelligence child PID");
  const auto pid = static_cast<std::int64_t>(record.pid);
  auto here = in_live_table(*manager, id);
  if (!here) return fail(here.error());
  // A pipe shell an earlier worker left is outside this runtime's live table, yet the app's own: its
  // tree is ended directly while its pid is still the recorded process.
  if (!*here && !velmor::is_recorded_process_alive(pid, record.pid_start_time))
    return fail("intelligence shutdown failed: " +
                debug_list({"pid " + std::to_string(pid) + " is not the recorded process"}));
  auto report = *here ? velmor::shutdown_tree(*manager, {pid})
                      : velmor::kill_process_tree(*manager, "shutdown_tree", std::to_string(pid), {pid}, kTreeNote,
                                                  velmor::unix_millis());
  if (!report) return fail(report.error());
  if (report->ok) return {};
  return fail("intelligence shutdown failed: " + debug_list(report->stats.errors));
}

Result<bool> NativeShellManager::remove(const std::string& id) {
  auto manager = manager_handle();
  if (!manager) return fail(manager.error());
  auto record = velmor::get_shell_record(*manager, id);
  if (!record) return fail(record.error());
  if (!*record) return true;
  if (!is_owned_label((*record)->label) || (*record)->backend != "pty") return fail("not a drawer terminal");
  auto here = in_live_table(*manager, id);
  if (!here) return fail(here.error());
  if (!*here) {
    if ((*record)->status == velmor::VelmorNativeShellStatus::exited) return true;
    return fail("terminal is not locally owned");
  }
  if (auto ended = terminate(id); !ended) return fail(ended.error());
  {
    std::lock_guard lock(drainers_mu_);
    if (auto it = drainers_.find(id); it != drainers_.end()) {
      LogDrainer drainer = std::move(it->second);
      drainers_.erase(it);
      drainer.stop_requested->store(true);
      drainer.thread.join();
    }
  }
  return velmor::remove_native_shell(*manager, id);
}

void NativeShellManager::shutdown() {
  if (stopping_->exchange(true)) return;
  {
    std::lock_guard lock(readers_mu_);
    for (auto& [token, reader] : readers_) reader->closed.store(true);
  }
  std::lock_guard lock(drainers_mu_);
  for (auto& [id, drainer] : drainers_) drainer.thread.join();
  drainers_.clear();
}

}  // namespace zov::worker
