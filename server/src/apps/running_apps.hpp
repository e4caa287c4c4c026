#pragma once
// The two runtime tables about apps, keyed by canonical app id: which app has a worker running
// (and where), and the readiness each app last reported. Names from callers (ids or aliases, maybe
// with white space around them) are resolved through a registry copy before a table is touched.
// Lock order: the readiness table before the running-app table; neither is held across a wait.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "apps/apps_event.hpp"
#include "apps/registry.hpp"
#include "apps/running_app_records.hpp"
#include "velmor/manager.hpp"
#include "zov/async/asio.hpp"
#include "zov/async/broadcast.hpp"
#include "zov/core/json.hpp"

namespace zov::server {

struct ServerState;

using RunningAppTable = std::unordered_map<std::string, RunningApp>;
// Each record a JSON object holding at least `app_id` and `status`.
using ReadinessTable = std::unordered_map<std::string, Json>;

std::optional<RunningApp> running_app_for(const ServerState& state, std::string_view name);

// Removes the app's entry unless `expected_shell_id` is given and the entry holds another shell;
// true when an entry was removed.
bool remove_running_app(const ServerState& state, std::string_view name,
                        const std::optional<std::string>& expected_shell_id);

// Stores the record under the app's canonical id (rewriting its `app_id`) unless the table holds a
// strictly newer entry; a record of an app the registry does not know is dropped.
void upsert_running_app(const ServerState& state, RunningApp record);

// Swaps in a table of these records; they must carry canonical ids already.
void replace_running_apps(const ServerState& state, std::vector<RunningApp> records);

// Inserts in order, a later record replacing an earlier one of the same app.
void insert_running_apps(std::vector<RunningApp> records, RunningAppTable& table);

// Copies sorted by app id in byte order.
std::vector<RunningApp> list_running_apps(const ServerState& state);
std::set<std::string> running_app_ids(const ServerState& state);

// Where the server's velmor manager records its shells: the manager's own runtime (velmor's default
// base directory is not below the server's cache root); without a manager, velmor_shells_dirs. None
// when neither can be resolved.
std::optional<VelmorShellsDirs> app_worker_dirs(const std::optional<velmor::NativeManager>& manager);

// The running workers velmor's shell records show, mapped to the registry's apps (an app the
// registry does not know is dropped), the newest per app; sorted by app id. Blocking.
std::vector<RunningApp> scan_running_apps(const AppRegistry& registry, const VelmorShellsDirs& dirs);

struct ShellWaitClosed {};
struct ShellWaitTimedOut {};
using AwaitedShell = std::variant<RunningApp, ShellWaitClosed, ShellWaitTimedOut>;

// Until the app's running entry holds `shell_id`: checks, then rechecks after every event (or lag)
// of `events`, which the caller subscribed before the launch it waits for.
asio::awaitable<AwaitedShell> await_running_shell(const ServerState& state, std::string name, std::string shell_id,
                                                  async::Receiver<AppsEvent>& events,
                                                  std::chrono::steady_clock::time_point deadline);

}  // namespace zov::server
