/*
 * Writes small app folders into a temporary tree, loads them as a registry and checks what comes
 * out. AppRoots owns the tree, so manifests, shellspec files and symlinks have to be in place
 * before load() or load_app_registry() runs. The AppManifest tests read the single app through
 * only_app(). The AppRegistry tests load several apps, or several roots, and check aliases,
 * duplicates, display order and file lookup through find_app(), by_dir and resolve_app_file(). A
 * bad manifest is expected to yield a record with service_errors, not a failed load.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "app_roots.hpp"
#include "apps/descriptors.hpp"
#include "apps/registry.hpp"
#include "process.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;
using test::AppRoots;

// The size check is non-fatal, so with no apps at(0) throws and ends the test. The manifest is
// returned by value because the registry it sits in dies with this function.
AppManifest only_app(AppRoots& roots) {
  auto registry = roots.load();
  EXPECT_EQ(registry.apps.size(), 1u);
  return registry.apps.at(0);
}

TEST(AppManifest, FieldsFromTheManifest) {
  AppRoots roots;
  // Nearly every text here is padded, blank or of the wrong type, to pin down trimming and
  // fallback in a single load.
  auto dir = roots.app("notes-dir", Json{{"id", "  notes "},
                                         {"id_aliases", {"memo", " memo ", "", 3}},
                                         {"name", "  "},
                                         {"description", " Notes app "},
                                         {"entrypoints", {{"backend_blueprint", " backend/main.py "}}},
                                         {"services", {{"path", "  "}, {"modules", {" a ", "", 1, "b"}}}},
                                         {"proxy_shell", Json::object()},
                                         {"icon_src", " icons/app.svg "},
                                         {"fullscreen", true},
                                         {"readiness_support", "pipe"},
                                         {"enabled", false},
                                         {"sio_service", {{"routes", Json::array()}}}});
  const AppManifest app = only_app(roots);
  EXPECT_EQ(app.id, "notes");
  EXPECT_EQ(app.id_aliases, std::vector<std::string>{"memo"});
  // The index in a message is the position in the manifest's own array, from 0: "" is entry 2 and
  // the number 3 is entry 3. The second "memo" counts as a duplicate because it is compared after
  // trimming.
  EXPECT_EQ(app.service_errors, (std::vector<std::string>{"duplicate app id alias 'memo'",
                                                           "manifest field 'id_aliases[2]' must not be empty",
                                                           "manifest field 'id_aliases[3]' must be a string"}));
  EXPECT_EQ(app.name, "");  // blanks give an empty name, not the id
  EXPECT_EQ(app.description, "Notes app");
  // A blank path counts as missing and gives the default, unlike the blank name above.
  EXPECT_EQ(app.services_path, "services");
  // Blank and non-string modules are dropped without a message; service_errors above holds alias
  // messages alone.
  EXPECT_EQ(app.service_modules, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(app.proxy_shell, Json::object());
  EXPECT_FALSE(app.framework_shell_ui);
  EXPECT_EQ(app.icon_src_raw, "icons/app.svg");
  EXPECT_TRUE(app.fullscreen);
  // The text "pipe" turns on the general flag as well as the pipe variant tested next.
  EXPECT_TRUE(app.readiness_support);
  EXPECT_TRUE(app_uses_pipe_readiness(app));
  EXPECT_FALSE(app.enabled);
  EXPECT_EQ(app.dir_name, "notes-dir");
  // Both sides are canonical, since the temporary directory may itself be reached through a
  // symlink.
  EXPECT_EQ(app.root_dir, fs::canonical(dir));
  EXPECT_EQ(app.manifest_path, fs::canonical(dir / "manifest.json"));
  EXPECT_EQ(app.source_kind, "builtin");
  EXPECT_EQ(app.source_root, fs::canonical(roots.root()));
  EXPECT_EQ(app.asset_base_url, "/apps/by-id/notes");
  // The manifest has no shellspec and the folder has no shellspec/app_worker.yaml, so no worker
  // shell is made up.
  EXPECT_TRUE(app.shells.empty());
  EXPECT_TRUE(app.raw.contains("sio_service"));
  EXPECT_EQ(backend_blueprint(app), "backend/main.py");
}

TEST(AppManifest, EmptyObjectTakesTheDefaults) {
  AppRoots roots;
  roots.app("plain", std::string("{}"));
  const AppManifest app = only_app(roots);
  // A missing id and a missing name both fall back to the folder name.
  EXPECT_EQ(app.id, "plain");
  EXPECT_EQ(app.name, "plain");
  EXPECT_TRUE(app.id_aliases.empty());
  EXPECT_EQ(app.description, "");
  EXPECT_EQ(app.services_path, "services");
  EXPECT_TRUE(app.enabled);
  EXPECT_FALSE(app.fullscreen);
  EXPECT_FALSE(app.readiness_support);
  EXPECT_TRUE(app.shells.empty());
  EXPECT_TRUE(app.service_errors.empty());
  // With the default shellspec file there is one worker shell.
  test::write_file(roots.root() / "plain" / "shellspec" / "app_worker.yaml", "shells: {}\n");
  // A fresh load is needed: the first manifest is a copy and does not see the file written since.
  const AppManifest with_file = only_app(roots);
  ASSERT_EQ(with_file.shells.size(), 1u);
  EXPECT_EQ(app_shell_json(with_file.shells[0]),
            (Json{{"ref", "shellspec/app_worker.yaml#app-worker"}, {"label", nullptr}, {"subgroup", "app-worker"},
                  {"wait_ready", true}, {"env", Json::object()}, {"ui", Json::object()}}));
}

TEST(AppManifest, WorkerShellRules) {
  struct Row {
    Json shellspec;
    // Whether shellspec/app_worker.yaml exists in the app folder when it is loaded.
    bool default_file;
    Json shell;  // the JSON form, or null for none
  };
  // The shell expected when the default file is used; the other expected shells differ from it in
  // where the spec comes from.
  const Json fallback = {{"ref", "shellspec/app_worker.yaml#app-worker"}, {"label", nullptr},  {"subgroup", "app-worker"},
                         {"wait_ready", true},  {"env", Json::object()}, {"ui", Json::object()}};
  // Builds the expected shell for a declared spec. The ref is erased first because an inline spec
  // must appear without one; for the key "ref" it is simply put back with the new value.
  auto with = [&](const char* key, Json value) {
    Json shell = fallback;
    shell.erase("ref");
    shell[key] = std::move(value);
    return shell;
  };
  // A text spec becomes a trimmed ref and an object becomes inline_spec. Anything unusable, such
  // as 5 or a shellspec that is itself a text, falls back to the default file if there is one and
  // otherwise gives no shell.
  const Row rows[] = {
      {{{"app_worker", " spec/w.yaml#main "}}, false, with("ref", "spec/w.yaml#main")},
      {{{"worker", "spec/w.yaml"}}, false, with("ref", "spec/w.yaml")},
      {{{"worker", {{"command", "x"}}}}, false, with("inline_spec", {{"command", "x"}})},
      // app_worker present (empty): worker is not consulted, the default file is.
      {{{"app_worker", ""}, {"worker", "spec/w.yaml"}}, true, fallback},
      {{{"app_worker", ""}, {"worker", "spec/w.yaml"}}, false, nullptr},
      {{{"app_worker", 5}}, true, fallback},
      {Json::object(), true, fallback},
      {"text", true, fallback},
      {nullptr, false, nullptr},
  };
  for (const auto& row : rows) {
    // Each row gets its own tree, so a default file written for one row cannot reach the next.
    AppRoots roots;
    roots.app("app", Json{{"shellspec", row.shellspec}});
    if (row.default_file) test::write_file(roots.root() / "app" / "shellspec" / "app_worker.yaml", "shells: {}\n");
    const AppManifest app = only_app(roots);
    if (row.shell.is_null()) {
      EXPECT_TRUE(app.shells.empty()) << row.shellspec;
    } else {
      ASSERT_EQ(app.shells.size(), 1u) << row.shellspec;
      EXPECT_EQ(app_shell_json(app.shells[0]), row.shell) << row.shellspec;
    }
  }
}

// A manifest that cannot be used still yields an app, named after its folder, with default values
// and exactly one service error. The rows cover bad encoding, bad JSON, a root that is not an
// object, and a refused readiness_support.
TEST(AppManifest, FallbackRecordsNameTheFailure) {
  struct Row {
    std::string text;
    std::string error;  // a regular expression over the one service error
  };
  // Stands for the manifest path inside the larger expressions. It admits no spaces, so the
  // temporary directory must not have one in its path.
  const std::string path = "[^ ]*/broken/manifest\\.json";
  const Row rows[] = {
      {"\xff\xfe{}", "manifest load failed: manifest load failed: " + path + ": stream did not contain valid UTF-8"},
      {"{\"id\": 1,}", "manifest load failed: manifest parse failed: " + path + ": .* at line 1 column \\d+"},
      {"[1, 2]", "manifest load failed: manifest root must be a JSON object"},
      {"\"text\"", "manifest load failed: manifest root must be a JSON object"},
      // The alias messages do not survive the failure.
      {R"({"id":"x","id_aliases":[1],"readiness_support":"true"})",
       "manifest load failed: readiness_support must be a boolean or \"pipe\""},
      {R"({"readiness_support":null})", "manifest load failed: readiness_support must be a boolean or \"pipe\""},
      {R"({"readiness_support":1})", "manifest load failed: readiness_support must be a boolean or \"pipe\""},
  };
  for (const auto& row : rows) {
    AppRoots roots;
    roots.app("broken", row.text);
    // With this file present an empty object would get a worker shell, so the empty shells below
    // are due to the failure and not to a missing file.
    test::write_file(roots.root() / "broken" / "shellspec" / "app_worker.yaml", "shells: {}\n");
    const AppManifest app = only_app(roots);
    EXPECT_EQ(app.id, "broken");
    EXPECT_EQ(app.name, "broken");
    EXPECT_TRUE(app.shells.empty());  // no default worker after a failure
    // Raw is emptied even for rows that are valid JSON, such as the one with the id "x", whose id
    // is dropped too.
    EXPECT_EQ(app.raw, Json::object());
    EXPECT_TRUE(app.enabled);
    EXPECT_FALSE(app.readiness_support);
    ASSERT_EQ(app.service_errors.size(), 1u) << row.text;
    // regex_match has to cover the whole message, so extra text before or after it fails the row.
    EXPECT_TRUE(std::regex_match(app.service_errors[0], std::regex(row.error))) << app.service_errors[0];
  }
  // Unreadable: the operating system's text after the path.
  AppRoots roots;
  auto dir = roots.app("broken", std::string("{}"));
  fs::remove(dir / "manifest.json");
  // A directory in the manifest's place makes reading fail for any user; removing permission bits
  // would not stop a test run as root.
  fs::create_directory(dir / "manifest.json");
  const AppManifest app = only_app(roots);
  ASSERT_EQ(app.service_errors.size(), 1u);
  EXPECT_TRUE(std::regex_match(app.service_errors[0],
                               std::regex("manifest load failed: manifest load failed: " + path + ": .*\\(os error \\d+\\)")))
      << app.service_errors[0];
}

TEST(AppRegistry, AliasesAndIdsAcrossApps) {
  AppRoots roots;
  // The four aliases take four paths: "x" is another app's id, "y" is also claimed by b, "a" is
  // the app's own id, and "solo" is free.
  roots.app("a", Json{{"id", "a"}, {"name", "A"}, {"id_aliases", {"x", "y", "a", "solo"}}});
  roots.app("b", Json{{"id", "b"}, {"name", "B"}, {"id_aliases", {"y"}}});
  roots.app("x", Json{{"id", "x"}, {"name", "X"}});
  auto registry = roots.load();
  // Gives a copy of the app's messages. The id must exist, because the pointer is dereferenced
  // unchecked.
  const auto errors = [&](const char* id) { return find_app(registry, id)->service_errors; };
  // The messages come in the order of the alias text (a, x, y), not in the declared order x, y, a.
  EXPECT_EQ(errors("a"), (std::vector<std::string>{"app id alias 'a' conflicts with canonical app_id 'a'",
                                                   "app id alias 'x' conflicts with canonical app_id 'x'",
                                                   "app id alias 'y' is declared by multiple apps: a, b"}));
  EXPECT_EQ(errors("b"), std::vector<std::string>{"app id alias 'y' is declared by multiple apps: a, b"});
  EXPECT_TRUE(errors("x").empty());
  EXPECT_EQ(find_app(registry, "x")->id, "x");  // the id wins
  // An alias claimed twice leads to neither app; the first claimant gets no preference.
  EXPECT_EQ(find_app(registry, "y"), nullptr);
  EXPECT_EQ(find_app(registry, "solo")->id, "a");
  EXPECT_EQ(find_app(registry, "A"), nullptr);  // exact comparison
}

TEST(AppRegistry, DuplicateIdsSkippedFoldersAndRootsTwice) {
  AppRoots roots;
  // The last argument picks the root, so the same folder name and id exist in root 0 and root 1.
  auto first = roots.app("notes", Json{{"id", "notes"}}, 0);
  auto second = roots.app("notes", Json{{"id", "notes"}}, 1);
  // A leading underscore hides a folder while a leading dot does not: "dotted" is in the expected
  // ids and "hidden" is not.
  roots.app("_hidden", Json{{"id", "hidden"}}, 0);
  roots.app(".dotted", Json{{"id", "dotted"}}, 0);
  // A folder without a manifest and a plain file directly in the root must not turn into apps.
  fs::create_directories(roots.root(0) / "no-manifest");
  test::write_file(roots.root(0) / "file.json", "{}");
  auto registry = roots.load(2);
  std::vector<std::string> ids;
  for (const auto& app : registry.apps) ids.push_back(app.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"dotted", "notes"}));
  // The app from the earlier root is kept, and the message about the ignored one is attached to
  // it, since the ignored one has no record of its own.
  EXPECT_EQ(find_app(registry, "notes")->service_errors,
            std::vector<std::string>{"duplicate app_id 'notes' ignored from " +
                                     fs::canonical(second / "manifest.json").string() + " (already loaded from " +
                                     fs::canonical(first / "manifest.json").string() + ")"});
  EXPECT_EQ(find_app(registry, "notes")->source_kind, "builtin");

  // The same root listed twice: every app of the second listing is a duplicate of the first.
  auto twice = load_app_registry({{"builtin", roots.root(0)}, {"user_local", roots.root(0)}, {"extra_2", "/no/such/root"}});
  // The root that does not exist adds nothing and does not stop the load.
  ASSERT_EQ(twice.apps.size(), 2u);
  EXPECT_EQ(find_app(twice, "notes")->service_errors.size(), 1u);
  EXPECT_EQ(find_app(twice, "dotted")->service_errors.size(), 1u);
}

// Python itself supplies the expected order, so the lower-casing has to agree with str.lower()
// beyond ASCII. For instance "İstanbul" lowers to an i followed by a combining dot and sorts after
// "istanbul", while "Straße" keeps its ß and sorts after "STRASSE".
TEST(AppRegistry, DisplayOrderIsPythonsSortedByLowerCasedNameThenId) {
  const std::vector<std::pair<std::string, std::string>> apps = {
      {"beta", "b"},          {"Alpha", "a"},       {"alpha", "A2"},      {"Ärger", "u1"},  {"ärger", "u0"},
      {"Zebra", "z"},         {"ΣΊΣΥΦΟΣ", "greek"}, {"σίσυφος", "greek2"}, {"İstanbul", "tr"}, {"istanbul", "tr2"},
      {"Straße", "de"},       {"STRASSE", "de2"},   {"émile", "fr"},      {"Émile", "FR"},   {"", "empty"},
      {"日本", "jp"},         {"ǅemal", "dz"},      {"ǆemal", "dz2"},     {"KELVIN", "k1"},  {"\u212aelvin", "k2"},
  };
  AppRoots roots;
  std::vector<std::string> args;
  // "émile"/"fr" and "Émile"/"FR" are equal in both keys, so their order rests on the scan. They
  // sit in app12 and app13, which scan in the same order as the Python arguments; moving them to
  // app9 and app10 would break that.
  for (std::size_t i = 0; i < apps.size(); ++i) {
    roots.app("app" + std::to_string(i), Json{{"id", apps[i].second}, {"name", apps[i].first}});
    // The pair travels as one JSON argument, which keeps an empty name and non-ASCII text intact.
    args.push_back(Json::array({apps[i].first, apps[i].second}).dump());
  }
  const auto expected = testing::run_python(R"(
import json, sys
apps = [json.loads(arg) for arg in sys.argv[1:]]
for name, app_id in sorted(apps, key=lambda a: (a[0].lower(), a[1].lower())):
    print(app_id)
)",
                                            args);
  auto registry = roots.load();
  std::vector<std::string> ids;
  for (const auto& app : registry.apps) ids.push_back(app.id);
  EXPECT_EQ(ids, std::vector<std::string>(expected.begin(), expected.end()));
}

TEST(AppRegistry, EqualNamesKeepScanOrderAndDirectoryNamesFindApps) {
  AppRoots roots;
  // Equal in both lower-cased keys: the scan order (directory names in byte order) stays.
  roots.app("z-dir", Json{{"id", "Same"}, {"name", "Same"}}, 0);
  // This folder is scanned before z-dir although it is created after it, so the tie below shows
  // scan order, not creation order.
  roots.app("a-dir", Json{{"id", "same"}, {"name", "same"}}, 0);
  roots.app("shared", Json{{"id", "first"}, {"name", "b"}}, 0);
  roots.app("shared", Json{{"id", "second"}, {"name", "a"}}, 1);
  auto registry = roots.load(2);
  std::vector<std::string> ids;
  for (const auto& app : registry.apps) ids.push_back(app.id);
  // The names sort as a, b, same, same. Root order plays no part: "second" comes from root 1 and
  // still leads.
  EXPECT_EQ(ids, (std::vector<std::string>{"second", "first", "same", "Same"}));
  // The first in display order owns a shared directory name.
  EXPECT_EQ(registry.apps[registry.by_dir.at("shared")].id, "second");
}

TEST(AppRegistry, AppFilesStayInsideTheAppDirectory) {
  AppRoots roots;
  // The folder name, id and alias all differ, so each way of naming the app is tested on its own.
  auto dir = roots.app("notes-assets", Json{{"id", "notes"}, {"id_aliases", {"memo"}}});
  test::write_file(dir / "ui" / "main.js", "main");
  test::write_file(roots.path() / "outside.txt", "secret");
  // The target exists, so refusing out.txt depends on where the link leads and not on a missing
  // file.
  fs::create_symlink(roots.path() / "outside.txt", dir / "out.txt");
  fs::create_symlink(dir / "ui" / "main.js", dir / "inside.js");
  auto registry = roots.load();
  struct Row {
    std::string name, relative;
    bool found;
  };
  // The empty path and "." give the app directory itself. A symlink is judged by its target:
  // inside.js passes and out.txt does not.
  const Row rows[] = {
      {"notes-assets", "ui/main.js", true}, {"notes", "ui/main.js", true}, {"memo", "ui/main.js", true},
      {"notes", "inside.js", true},         {"notes", "", true},           {"notes", ".", true},
      {"notes", "../outside.txt", false},   {"notes", "ui/../../outside.txt", false},
      {"notes", "out.txt", false},          {"notes", "missing.js", false}, {"notes", "/etc/passwd", false},
      {"nobody", "ui/main.js", false},
  };
  for (const auto& row : rows) {
    auto file = resolve_app_file(registry, row.name, row.relative);
    EXPECT_EQ(file.has_value(), row.found) << row.name << " " << row.relative;
    if (file) {
      // The result is compared with the canonical directory, so it has to come back with its links
      // resolved.
      EXPECT_TRUE(file->string().starts_with(fs::canonical(dir).string()));
    }
  }
  // The function that takes a directory must refuse to climb out by itself, without the registry
  // lookup in front of it.
  EXPECT_FALSE(resolve_app_relative_path(dir, "../outside.txt"));
  EXPECT_TRUE(fs::exists(roots.path() / "outside.txt"));
}

}  // namespace
}  // namespace zov::server
