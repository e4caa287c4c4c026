#pragma once
// Two operations on the shells of this manager's table: setting a PTY's window size, and taking a
// finished shell out of the runtime together with its files.

#include <cstdint>
#include <string>

#include "velmor/manager.hpp"

namespace zov::velmor {

// Sets the window size of a PTY shell (rows and columns as given, no pixel sizes), also after the
// shell exited while it is in the table. False: no live shell has this id.
Result<bool> resize_native_pty(const NativeManager& manager, const std::string& id, std::uint16_t cols,
                               std::uint16_t rows);

// Only with the manager's shell_removal option. Removes an exited, reaped shell: deletes its logs,
// their reset markers, its I/O metadata log and its meta.json (missing ones skipped), drops it from
// the table, the async-output table and the subscriptions, and sends Removed, all under the manager
// lock. False: no live shell has this id (a shell known only from its record file stays).
Result<bool> remove_native_shell(const NativeManager& manager, const std::string& id);

}  // namespace zov::velmor
