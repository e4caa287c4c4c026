/*
 * Turns an app's manifest into live shells, one spawn per declared shell, in manifest order. For
 * each shell the code splits its reference into file and entry, reads that YAML document, builds
 * the launch environment, expands the entry against it and hands the result to the velmor manager.
 * The first worker spawned becomes the primary shell, which later non-worker shells take as
 * parent, so the order of the manifest's shells matters. The first error ends the launch and is
 * returned instead of a result.
 */
#include "apps/launcher.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "apps/descriptors.hpp"
#include "core/connection_auth.hpp"
#include "core/log_targets.hpp"
#include "pipe/runtime_debug_pipe.hpp"
#include "velmor/shellspec.hpp"
#include "velmor/shellspec_spawn.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/log.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The size limit given to read_file for one shellspec, 16 MiB.
constexpr std::size_t kMaxShellspecBytes = 16 * 1024 * 1024;

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// An absolute path replaces the directory.
fs::path join_onto(const fs::path& dir, std::string_view relative) { return dir / fs::path(relative); }

// White space around the subgroup is ignored here, though LaunchedShell reports the subgroup
// untrimmed.
bool is_worker(const AppShell& shell) { return trim(shell.subgroup) == kWorkerSubgroup; }

// Strings go in without JSON quotes and null becomes an empty value; numbers take their compact
// JSON form. Arrays and objects are filtered out by the caller, so they do not reach the last
// line.
std::string env_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return value.get<std::string>();
  return to_compact(value);
}

struct ShellspecRef {
  std::string path;
  std::string entry;
};

// "specs/a.yaml # web" gives path "specs/a.yaml" and entry "web". With no "#", or nothing after
// it, the entry is kWorkerSubgroup, and "#web" fails because its path is empty.
Result<ShellspecRef> split_ref(std::string_view ref) {
  const auto hash = ref.find('#');
  ShellspecRef out{std::string(trim(ref.substr(0, hash))), ""};
  if (out.path.empty()) return fail("shellspec ref is missing a path");
  if (hash != std::string_view::npos) out.entry = std::string(trim(ref.substr(hash + 1)));
  if (out.entry.empty()) out.entry = kWorkerSubgroup;
  return out;
}

Result<Json> read_shellspec(const fs::path& file) {
  const std::string shown = path_to_lossy_string(file);
  auto text = read_file(file, kMaxShellspecBytes);
  // Only the last link of the error chain is kept, so the message names the file once, in the
  // prefix added here.
  if (!text) return fail("failed to read shellspec " + shown, Error(text.error().chain().back()));
  auto document = velmor::shellspec_yaml_to_json(*text);
  if (!document) return fail("failed to parse shellspec " + shown, document.error());
  return std::move(*document);
}

// The pipe names of ZV_PIPE_NAME then ZV_PIPE_NAMES, split at ";" and ",".
std::vector<std::string> pipe_names(const EnvMap& env) {
  std::vector<std::string> names;
  for (const char* variable : {"ZV_PIPE_NAME", "ZV_PIPE_NAMES"}) {
    auto it = env.find(variable);
    if (it == env.end()) continue;
    std::string_view rest = it->second;
    // Each piece is added before the test for a further separator, so the last name, which has
    // none after it, is kept. "a;b, a" gives a and b; empty pieces and repeats are dropped by
    // add_unique_subgroup.
    for (;;) {
      const auto cut = rest.find_first_of(";,");
      add_unique_subgroup(names, rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return names;
}

}  // namespace

OrderedJson launch_result_json(const LaunchResult& result) {
  OrderedJson out = OrderedJson::object();
  out["app_id"] = result.app_id;
  if (result.port) out["port"] = *result.port;
  out["shell_id"] = result.shell_id;
  if (result.label) out["label"] = *result.label;
  OrderedJson shells = OrderedJson::array();
  for (const auto& shell : result.shells) {
    OrderedJson item = OrderedJson::object();
    item["shell_id"] = shell.shell_id;
    item["label"] = shell.label;
    item["entry_name"] = shell.entry_name;
    item["subgroup"] = shell.subgroup;
    shells.push_back(std::move(item));
  }
  out["shells"] = std::move(shells);
  out["source"] = result.source;
  return out;
}

// Names compare by exact bytes after trimming, and the list keeps the order in which names first
// came.
void add_unique_subgroup(std::vector<std::string>& subgroups, std::string_view name) {
  std::string trimmed(trim(name));
  if (trimmed.empty() || std::find(subgroups.begin(), subgroups.end(), trimmed) != subgroups.end()) return;
  subgroups.push_back(std::move(trimmed));
}

// Every shell is checked, parsed and spawned in one pass, so a bad reference in the second shell
// is found only after the first has been spawned.
Result<LaunchResult> launch_app_shells(const std::optional<velmor::NativeManager>& manager, AppManifest app,
                                       const LaunchInputs& inputs) {
  const auto launch_start = Clock::now();
  const bool timing = runtime_debug_env_enabled();
  if (timing) log::info(kLauncherLog, "startup_timing", {{"app_id", app.id}, {"phase", "launch.requested"}});
  if (!manager) return fail("Velmor native manager is unavailable");

  std::map<std::string, std::string> context{{"APP_ID", app.id}, {"PROJECT_ROOT", inputs.project_root}};
  if (auto blueprint = backend_blueprint(app)) {
    const fs::path joined = join_onto(app.root_dir, *blueprint);
    std::error_code ec;
    // The error_code form does not throw when the blueprint cannot be resolved; the joined path is
    // then used as it stands.
    const fs::path canonical = fs::canonical(joined, ec);
    context["BACKEND_MODULE_PATH"] = path_to_lossy_string(ec ? joined : canonical);
  }
  const bool pipe_readiness = app_uses_pipe_readiness(app);
  const EnvMap process_env = env_snapshot();

  LaunchResult result;
  result.app_id = app.id;
  std::optional<std::pair<std::string, std::string>> primary;  // id and label
  for (const auto& shell : app.shells) {
    if (!shell.ref) {
      return fail(fmt::format(
          "app '{}' declares an inline shellspec; ZOV server launch currently requires a shellspec ref", app.id));
    }
    auto ref = split_ref(*shell.ref);
    if (!ref) return fail(ref.error());
    auto document = read_shellspec(join_onto(app.root_dir, ref->path));
    if (!document) return fail(document.error());

    // The manifest's variables go in first and the server's own after them, so a manifest that
    // sets ZV_PORT or ZV_APP_ID has its value replaced.
    EnvMap launch_env;
    for (const auto& [name, value] : shell.env.items())
      if (!value.is_array() && !value.is_object()) launch_env[name] = env_text(value);
    launch_env["ZV_APP_ID"] = app.id;
    launch_env["ZV_FRAMEWORK_URL"] = inputs.framework_url;
    launch_env["ZV_PORT"] = std::to_string(inputs.port);
    auto debug = inputs.env_snapshot.find("ZOV_RUNTIME_DEBUG");
    // Only the exact text "1" in the caller's snapshot turns this on; "true" or an absent variable
    // gives "0".
    launch_env["ZOV_RUNTIME_DEBUG"] = debug != inputs.env_snapshot.end() && debug->second == "1" ? "1" : "0";

    velmor::ShellspecContext placeholders;
    placeholders.ctx = context;
    // Later layers win: the process environment, then the caller's snapshot, then launch_env. A
    // name set in all three expands to the launch_env value.
    placeholders.env = process_env;
    for (const auto& [name, value] : inputs.env_snapshot) placeholders.env[name] = value;
    for (const auto& [name, value] : launch_env) placeholders.env[name] = value;
    auto entry = velmor::parse_shellspec_with_context(*document, ref->entry, placeholders);
    if (!entry) return fail(entry.error());

    const bool worker = is_worker(shell);
    // Checked before the spawn, so a worker with the wrong backend is refused without being
    // started.
    if (pipe_readiness && worker && entry->backend != "pipe") return fail("pipe readiness requires a pipe app-worker shell");
    const std::string label = shell.label ? *shell.label
                              : worker    ? "app-worker:" + app.id
                                          : fmt::format("app-shell:{}:{}", app.id, ref->entry);
    std::optional<std::string> parent;
    // A worker gets no parent, and neither does another shell listed before the first worker. For
    // the order panel, worker, tools only tools has one.
    if (!worker && primary) parent = primary->first;
    if (app.readiness_support && worker) entry->readiness.reset();  // the worker reports readiness itself

    const auto spawn_start = Clock::now();
    if (timing) {
      log::info(kLauncherLog, "startup_timing",
                {{"app_id", app.id}, {"entry", ref->entry}, {"phase", "spawn.begin"},
                 {"elapsed_ms", elapsed_ms(launch_start)}});
    }
    // The app id comes first, then the manifest's subgroup, the spec's own and, for a worker, its
    // pipe names.
    std::vector<std::string> subgroups;
    add_unique_subgroup(subgroups, app.id);
    add_unique_subgroup(subgroups, shell.subgroup);
    for (const auto& own : entry->subgroups) add_unique_subgroup(subgroups, own);
    if (worker)
      for (const auto& name : pipe_names(entry->env)) add_unique_subgroup(subgroups, name);

    // The shell's keys replace the app's at the top level only; a nested object is replaced whole,
    // not merged.
    Json ui = app.framework_shell_ui.value_or(Json::object());
    for (const auto& [key, value] : shell.ui.items()) ui[key] = value;

    velmor::ShellspecSpawnOptions options;
    if (!ui.empty()) options.ui = std::move(ui);
    options.label = label;
    options.spec_id = fmt::format("app:{}:{}", app.id, ref->entry);
    options.subgroups = std::move(subgroups);
    options.parent_shell_id = parent;
    // The worker token goes into this copy alone. launch_env, which fed the placeholders above,
    // does not hold it.
    options.env = launch_env;
    // The worker's own token: its port answers only the server's proxy, which adds it.
    if (worker) options.env[std::string(kWorkerTokenVariable)] = app_worker_token(manager->config.secret, app.id);
    auto spawned = velmor::spawn_shell_from_spec(*manager, *entry, std::move(options));
    if (!spawned) {
      return fail(fmt::format("failed to spawn app shell '{}' through velmor_framework native manager", ref->entry),
                  spawned.error());
    }
    // This time runs from just before this shell's spawn, while "spawn.begin" counts from the
    // start of the whole launch.
    if (timing) {
      log::info(kLauncherLog, "startup_timing",
                {{"app_id", app.id}, {"shell_id", spawned->id}, {"phase", "spawn.end"},
                 {"elapsed_ms", elapsed_ms(spawn_start)}});
    }
    if (worker && !primary) primary.emplace(spawned->id, spawned->label);
    result.shells.push_back({spawned->id, spawned->label, ref->entry, shell.subgroup});
  }

  if (primary) {
    result.shell_id = primary->first;
    result.label = primary->second;
  } else if (result.shells.empty()) {
    // Reached only when the manifest lists no shells, since each listed shell is either recorded
    // or ends the launch with an error.
    return fail("app has no launchable shellspec");
  } else {
    // Without a worker the first shell stands in as primary, and the result's label stays unset.
    result.shell_id = result.shells.front().shell_id;
  }
  return result;
}

}  // namespace zov::server
