/*
 * Resizes a native shell's PTY and removes a finished shell with its files, finding either by id
 * in the manager's shared table. An unknown id gives false, not an error. Removal takes the child,
 * output and subscription locks while holding the table lock, so code needing the table together
 * with one of them must lock the table first to avoid a deadlock.
 */
#include "velmor/shell_control.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"

namespace zov::velmor {
namespace fs = std::filesystem;

Result<bool> resize_native_pty(const NativeManager& manager, const std::string& id, std::uint16_t cols,
                               std::uint16_t rows) {
  std::shared_ptr<Fd> handle;
  {
    auto table = manager.shells->lock(kManagerLockPoisoned);
    if (!table) return fail(table.error());
    auto it = (*table)->shells.find(id);
    if (it == (*table)->shells.end()) return false;
    if (!it->second.resize_handle) return fail("native shell " + id + " does not expose PTY resize");
    handle = it->second.resize_handle;
  }
  // Outside the lock, on a reference of our own: a removal meanwhile cannot close the descriptor.
  const winsize size{rows, cols, 0, 0};
  // On a change of size the kernel sends SIGWINCH to the terminal's foreground process group.
  if (::ioctl(handle->get(), TIOCSWINSZ, &size) != 0) return fail("failed to resize native PTY", os_error(errno));
  return true;
}

Result<bool> remove_native_shell(const NativeManager& manager, const std::string& id) {
  if (!manager.options.shell_removal) return fail("native shell removal is not enabled in this runtime");
  // Held to the end: no spawn, listing, input or exit recording comes between the steps.
  auto table = manager.shells->lock(kManagerLockPoisoned);
  if (!table) return fail(table.error());
  auto it = (*table)->shells.find(id);
  if (it == (*table)->shells.end()) return false;
  if (it->second.record.status == VelmorNativeShellStatus::running)
    return fail("refusing to remove running native shell " + id);
  {
    // A status other than running is not enough: the child must also be reaped, and this is
    // settled before any file is deleted.
    auto child = it->second.child->lock(kChildLockPoisoned);
    if (!child) return fail(child.error());
    auto exited = (*child)->try_wait();
    if (!exited) return fail(exited.error());
    if (!*exited) return fail("refusing to remove unreaped native shell " + id);
  }
  // A copy, since erasing the table entry destroys the original while the event at the end still
  // needs it.
  const NativeShellRecord record = it->second.record;
  std::vector<fs::path> files = shell_log_files(record);
  // Added last, so a log that cannot be removed leaves the record file in place.
  files.push_back(record.record_path);
  // A failure leaves what was deleted deleted; a later call skips those as missing.
  for (const auto& file : files)
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return fail("remove " + path_to_lossy_string(file), os_error(errno));
  (*table)->shells.erase(it);
  {
    auto owned = manager.async_output->lock(kAsyncOutputLockPoisoned);
    if (!owned) return fail(owned.error());
    (*owned)->erase(id);
  }
  auto registry = manager.subscriptions->lock(kSubscriptionsLockPoisoned);
  if (!registry) return fail(registry.error());
  lower_subscriber_count(manager.subscriber_count, take_shell_subscriptions(**registry, id));
  // Sent once the files, table entry, output and subscriptions are gone, with the table and
  // registry locks still held.
  publish_shell_event(manager, NativeShellEventKind::Removed, record);
  return true;
}

}  // namespace zov::velmor
