// The app launcher against a real velmor manager, starting the Python test worker.

#include "apps/launcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

#include "app_roots.hpp"
#include "apps/registry.hpp"
#include "scoped_env.hpp"
#include "support.hpp"
#include "velmor/manager.hpp"
#include "velmor/process.hpp"
#include "velmor/terminate.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/log.hpp"
#include "checkout.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shellspec entry running the test worker with the given backend and extra environment.
Json worker_entry(const std::string& backend, Json env = Json::object()) {
  // Both command paths are fixed up front, the interpreter as an absolute path and the script
  // through checkout_file, so neither hangs on the entry's env.
  return Json{{"backend", backend}, {"command", Json::array({"/usr/bin/python3", zov::testing::checkout_file("tests/e2e/app_worker.py")})}, {"env", env}};
}

// gtest builds a new fixture for each test, so no test sees another's shells or app files. Tests
// edit the AppManifest that app() returns and pass it to launch().
class Launcher : public ::testing::Test {
 protected:
  // Ends the shells a test leaves running, also those of a launch that failed halfway. It runs
  // while manager_ and its directory still exist.
  void TearDown() override { (void)velmor::shutdown_all(manager_); }

  // An app whose directory holds the given shellspec files, with shells added by the test.
  AppManifest app(const std::string& id, const std::map<std::string, Json>& specs) {
    auto dir = roots_.app(id, Json{{"id", id}});
    // The text is JSON even where the name ends in .yaml, which works because YAML readers take
    // JSON of this kind. A name may hold a subdirectory, as in "shellspec/app_worker.yaml".
    for (const auto& [name, document] : specs) test::write_file(dir / name, document.dump(2));
    auto registry = roots_.load();
    // The caller gets a copy, since the registry is a local that ends here. Edits to the manifest
    // therefore reach launch() but neither the files nor a later load.
    return *find_app(registry, id);
  }

  // A ref is a path with an optional "#entry" part. Launches here that leave the entry out keep
  // the default subgroup and run the entry app-worker.
  static AppShell shell(std::string ref, std::string subgroup = "app-worker") {
    AppShell out;
    out.ref = std::move(ref);
    out.subgroup = std::move(subgroup);
    return out;
  }

  // The root, URL and port are constants that the environment test compares against, so changing
  // one means changing its expected strings. Only the snapshot varies.
  Result<LaunchResult> launch(const AppManifest& app, EnvMap snapshot = {}) {
    return launch_app_shells(manager_, app, LaunchInputs{"/project/root", "http://127.0.0.1:4321", 4321, std::move(snapshot)});
  }

  Json recorded_env(const fs::path& file) {
    // The file comes from the started worker, not from the launch call, so it may appear only
    // after launch() has returned.
    EXPECT_TRUE(velmor::test::wait_until([&] { return fs::exists(file); }));
    auto text = velmor::test::read_text(file);
    // Text that does not parse becomes a null Json, so the lookup yields null.
    return json_text::parse(text).value_or(Json())["env"];
  }

  // A listing that fails reads as an empty list.
  std::vector<velmor::NativeShellRecord> live() { return velmor::list_live_shells(manager_).value_or(std::vector<velmor::NativeShellRecord>{}); }

  velmor::test::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it; members are also destroyed in reverse
  // order, which ends the manager before its directory.
  velmor::NativeManager manager_ = velmor::test::make_manager(tmp_);
  test::AppRoots roots_;
};

TEST_F(Launcher, EnvironmentPlaceholdersAndRecord) {
  const fs::path env_file = tmp_.path() / "env.json";
  // Covers each kind of placeholder. FROM_ENV should come out as "4321|notes||snap": the empty
  // third field shows that APP_ID is reachable through ctx but not through env. Both ${free_port}
  // uses must give one port.
  Json entry = worker_entry("proc", {{"TEST_ENV_FILE", env_file.string()},
                                     {"ZV_APP_WORKER_PORT", "${free_port}"},
                                     {"SAME_PORT", "${free_port}"},
                                     {"FROM_CTX", "${ctx:APP_ID}|${PROJECT_ROOT}|${BACKEND_MODULE_PATH}"},
                                     {"FROM_ENV", "${env:ZV_PORT}|${ZV_APP_ID}|${env:APP_ID}|${FROM_SNAPSHOT}"},
                                     {"ZV_PIPE_NAME", "alpha; beta"},
                                     {"ZV_PIPE_NAMES", "beta,gamma,"}});
  entry["subgroups"] = {"own", "notes"};
  AppManifest manifest = app("notes", {{"shellspec/app_worker.yaml", {{"shells", {{"app-worker", entry}}}}}});
  // The blanks around the path must be dropped, as the expected module path has none. The file is
  // created because fs::canonical, used in the comparison below, throws on a missing path.
  manifest.entrypoints = {{"backend_blueprint", " backend/main.py "}};
  test::write_file(manifest.root_dir / "backend" / "main.py", "");
  manifest.framework_shell_ui = Json{{"group", "apps"}, {"icon", "base"}};
  AppShell worker = shell("shellspec/app_worker.yaml", " app-worker ");
  // Scalars become text and null becomes an empty string, while the list and the object are left
  // out. The last two lose to the launcher: ZV_PORT arrives as 4321 and ZOV_RUNTIME_DEBUG as "0",
  // despite the "1" given here.
  worker.env = {{"NULL", nullptr}, {"BOOL", true}, {"NUM", 1.5}, {"INT", 7}, {"TEXT", "t"}, {"LIST", {1}},
                {"OBJ", {{"a", 1}}}, {"ZV_PORT", "overridden"}, {"ZOV_RUNTIME_DEBUG", "1"}};
  // The shell's ui is laid over the framework's: icon "mine" replaces "base", and group "apps"
  // stays because the shell does not set it.
  worker.ui = {{"icon", "mine"}};
  manifest.shells = {worker};

  auto result = launch(manifest, {{"ZOV_RUNTIME_DEBUG", "true"}, {"FROM_SNAPSHOT", "snap"}});
  ASSERT_TRUE(result) << result.error().report();
  const Json env = recorded_env(env_file);
  EXPECT_EQ(env["NULL"], "");
  EXPECT_EQ(env["BOOL"], "true");
  EXPECT_EQ(env["NUM"], "1.5");
  EXPECT_EQ(env["INT"], "7");
  EXPECT_EQ(env["TEXT"], "t");
  EXPECT_FALSE(env.contains("LIST"));
  EXPECT_FALSE(env.contains("OBJ"));
  EXPECT_EQ(env["ZV_APP_ID"], "notes");
  EXPECT_EQ(env["ZV_FRAMEWORK_URL"], "http://127.0.0.1:4321");
  EXPECT_EQ(env["ZV_PORT"], "4321");
  EXPECT_EQ(env["ZOV_RUNTIME_DEBUG"], "0");  // "true" is not exactly "1"
  EXPECT_EQ(env["FROM_CTX"], "notes|/project/root|" + fs::canonical(manifest.root_dir / "backend" / "main.py").string());
  EXPECT_EQ(env["FROM_ENV"], "4321|notes||snap");
  // The number is chosen at launch, so the two values can only be compared with each other.
  EXPECT_EQ(env["ZV_APP_WORKER_PORT"], env["SAME_PORT"]);
  EXPECT_FALSE(env.contains("BACKEND_MODULE_PATH"));  // placeholders only
  EXPECT_FALSE(env.contains("APP_ID"));

  ASSERT_EQ(result->shells.size(), 1u);
  EXPECT_EQ(result->shells[0].subgroup, " app-worker ");  // as written
  // The entry was found with the blanks around the subgroup ignored, although the result keeps
  // them.
  EXPECT_EQ(result->shells[0].entry_name, "app-worker");
  EXPECT_EQ(result->label, "app-worker:notes");
  // Comparing the compact text pins the order of the members as well as their values. The shell id
  // is spliced in because it is new on each run.
  EXPECT_EQ(to_compact(launch_result_json(*result)),
            R"({"app_id":"notes","shell_id":")" + result->shell_id +
                R"(","label":"app-worker:notes","shells":[{"shell_id":")" + result->shell_id +
                R"(","label":"app-worker:notes","entry_name":"app-worker","subgroup":" app-worker "}],"source":"velmor_framework_native"})");

  auto record = velmor::get_shell_record(manager_, result->shell_id);
  // Two layers are checked before the double dereference: the lookup may fail, or succeed without
  // a record.
  ASSERT_TRUE(record && *record);
  const auto& shell_record = **record;
  EXPECT_EQ(shell_record.spec_id, "app:notes:app-worker");
  // The order is the app id, app-worker, the entry's own list, then ZV_PIPE_NAME and
  // ZV_PIPE_NAMES, split at both ";" and ",". The repeated "notes" and "beta" appear once, and the
  // trailing comma adds no empty name.
  EXPECT_EQ(shell_record.subgroups, (std::vector<std::string>{"notes", "app-worker", "own", "alpha", "beta", "gamma"}));
  EXPECT_EQ(shell_record.ui, (Json{{"group", "apps"}, {"icon", "mine"}}));
  EXPECT_TRUE(shell_record.is_app_worker);
  EXPECT_EQ(shell_record.app_id, "notes");
  EXPECT_EQ(shell_record.env_overrides.at("ZV_APP_ID"), "notes");
}

// The order of the shells matters here: only those listed after the worker get it as their parent.
TEST_F(Launcher, RefsLabelsAndParents) {
  const Json spec = {{"shells",
                      {{"app-worker", worker_entry("proc")},
                       {"a#b", worker_entry("proc")},
                       {"side", worker_entry("proc")}}}};
  AppManifest manifest = app("multi", {{"spec.yaml", spec}});
  AppShell before = shell("spec.yaml#side", "sidecar");
  // The blanks around the path are ignored, and a blank part after "#" counts as no entry, which
  // gives app-worker.
  AppShell worker = shell(" spec.yaml #  ");
  // The ref is split at its first "#", so the path is spec.yaml and the entry is "a#b".
  AppShell hashes = shell("spec.yaml#a#b", "helper");
  hashes.label = "custom label";
  // An absolute path must work like one relative to the app's directory and reach the same entry.
  AppShell absolute = shell((manifest.root_dir / "spec.yaml").string() + "#side", "tail");
  manifest.shells = {before, worker, hashes, absolute};
  auto result = launch(manifest);
  ASSERT_TRUE(result) << result.error().report();
  ASSERT_EQ(result->shells.size(), 4u);
  std::vector<std::string> entries, labels;
  for (const auto& launched : result->shells) {
    entries.push_back(launched.entry_name);
    labels.push_back(launched.label);
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"side", "app-worker", "a#b", "side"}));
  // A label set on the shell wins. Otherwise the worker gets "app-worker:" and the app id, and
  // other shells get "app-shell:", the app id and the entry name.
  EXPECT_EQ(labels, (std::vector<std::string>{"app-shell:multi:side", "app-worker:multi", "custom label",
                                              "app-shell:multi:side"}));
  // The worker is the primary shell even though it is listed second.
  EXPECT_EQ(result->shell_id, result->shells[1].shell_id);
  auto parent_of = [&](std::size_t i) { return (*velmor::get_shell_record(manager_, result->shells[i].shell_id))->parent_shell_id; };
  EXPECT_FALSE(parent_of(0));  // listed before the worker
  EXPECT_FALSE(parent_of(1));
  EXPECT_EQ(parent_of(2), result->shells[1].shell_id);
  EXPECT_EQ(parent_of(3), result->shells[1].shell_id);

  // Only non-worker shells: the first is primary and the label is left out.
  AppManifest helpers = app("helpers", {{"spec.yaml", spec}});
  // The same entry may be launched twice; only the subgroups differ.
  helpers.shells = {shell("spec.yaml#side", "one"), shell("spec.yaml#side", "two")};
  auto only = launch(helpers);
  ASSERT_TRUE(only) << only.error().report();
  EXPECT_EQ(only->shell_id, only->shells[0].shell_id);
  EXPECT_FALSE(launch_result_json(*only).contains("label"));
}

TEST_F(Launcher, Refusals) {
  // The worker is on a pty here, which is what the last row needs to be refused under pipe
  // readiness.
  const Json spec = {{"shells", {{"app-worker", worker_entry("pty")}, {"side", worker_entry("proc")}}}};
  struct Row {
    const char* name;
    std::vector<AppShell> shells;
    std::string readiness;
    // It must match the whole report, causes included. A dot does not match a newline in
    // std::regex, hence the "(.|\n)*" where the parser's own text follows.
    std::string error;  // a regular expression over the report
  };
  AppShell inline_worker;
  inline_worker.subgroup = "app-worker";
  inline_worker.inline_spec = Json{{"command", "x"}};
  const Row rows[] = {
      {"none", {}, "", "app has no launchable shellspec"},
      {"inline", {inline_worker}, "", "app 'bad' declares an inline shellspec; ZOV server launch currently requires a shellspec ref"},
      {"no path", {shell("  #side")}, "", "shellspec ref is missing a path"},
      {"missing", {shell("nope.yaml")}, "", "failed to read shellspec .*/nope\\.yaml\n\nCaused by:\n    No such file.*"},
      {"not yaml", {shell("bad.yaml")}, "", "failed to parse shellspec .*/bad\\.yaml(.|\n)*"},
      {"no entry", {shell("spec.yaml#ghost")}, "", "shellspec id 'ghost' not found"},
      {"pty worker", {shell("spec.yaml")}, "pipe", "pipe readiness requires a pipe app-worker shell"},
  };
  for (const auto& row : rows) {
    // Each row starts from a freshly loaded manifest, so the readiness set for one row does not
    // carry over.
    AppManifest manifest = app("bad", {{"spec.yaml", spec}});
    test::write_file(manifest.root_dir / "bad.yaml", "shells: [unclosed\n");
    manifest.shells = row.shells;
    if (!row.readiness.empty()) {
      // Set by hand in both places, because the app's file on disk declares no readiness and has
      // already been loaded.
      manifest.raw["readiness_support"] = row.readiness;
      manifest.readiness_support = true;
    }
    auto result = launch(manifest);
    ASSERT_FALSE(result) << row.name;
    EXPECT_TRUE(std::regex_match(result.error().report(), std::regex(row.error))) << row.name << ": "
                                                                                  << result.error().report();
  }
  EXPECT_TRUE(live().empty());  // the pty worker under pipe readiness started nothing

  // The empty manifest has no shells either, so this also pins that the manager is checked first.
  EXPECT_EQ(launch_app_shells(std::nullopt, AppManifest{}, {}).error().message(), "Velmor native manager is unavailable");
}

// A launch is not undone when a later shell fails: the caller gets the error, and the worker
// started before it keeps running.
TEST_F(Launcher, ASecondShellThatFailsLeavesTheFirstRunning) {
  AppManifest manifest = app("partial", {{"spec.yaml", {{"shells", {{"app-worker", worker_entry("proc")}}}}}});
  manifest.shells = {shell("spec.yaml"), shell("gone.yaml#x", "helper")};
  auto result = launch(manifest);
  ASSERT_FALSE(result);
  // message() is the outermost text alone, so it ends with the path; report(), used above, adds
  // the causes.
  EXPECT_TRUE(result.error().message().starts_with("failed to read shellspec ")) << result.error().message();
  EXPECT_TRUE(result.error().message().ends_with("/gone.yaml"));
  auto shells = live();
  ASSERT_EQ(shells.size(), 1u);
  EXPECT_EQ(shells[0].label, "app-worker:partial");
  EXPECT_EQ(shells[0].status, velmor::VelmorNativeShellStatus::running);
}

TEST_F(Launcher, PipeReadinessWorkerDropsItsProbeAndTimingFollowsTheSwitch) {
  Json entry = worker_entry("pipe");
  // The launch succeeding shows that the probe was dropped.
  entry["readiness"] = {{"type", "tcp"}, {"port", 1}, {"timeout", 30}};  // would never pass
  AppManifest manifest = app("piped", {{"spec.yaml", {{"shells", {{"app-worker", entry}}}}}});
  manifest.raw["readiness_support"] = "pipe";
  manifest.readiness_support = true;
  manifest.shells = {shell("spec.yaml")};
  // Blanks and case around the switch are ignored, so " YES " turns the timing lines on and "0"
  // keeps them off.
  for (const char* flag : {"0", " YES "}) {
    // The switch is set in the process environment, since launch() is given an empty snapshot
    // here.
    testing::ScopedEnv env({}, {{"ZOV_RUNTIME_DEBUG", flag}});
    ::testing::internal::CaptureStdout();
    auto result = launch(manifest);
    // Log lines must be written out before the capture ends, or they would be missing from the
    // captured text.
    EXPECT_TRUE(log::flush(std::chrono::seconds(60)));
    const std::string logged = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << result.error().report();
    const bool on = std::string(flag) != "0";
    EXPECT_EQ(logged.find("phase=launch.requested") != std::string::npos, on) << logged;
    EXPECT_EQ(logged.find("phase=spawn.begin") != std::string::npos, on);
    EXPECT_EQ(logged.find("phase=spawn.end") != std::string::npos, on);
  }
}

}  // namespace
}  // namespace zov::server
