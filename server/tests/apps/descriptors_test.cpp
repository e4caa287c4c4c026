#include "apps/descriptors.hpp"

#include <gtest/gtest.h>

#include "app_roots.hpp"

namespace zov::server {
namespace {

using test::AppRoots;

TEST(AppDescriptors, KeysAreWrittenInByteOrder) {
  AppRoots roots;
  roots.app("notes", Json{{"id", "notes"}, {"id_aliases", {3}}});
  auto registry = roots.load();
  const auto descriptor = to_compact(build_app_descriptor(registry.apps[0]));
  // The text itself, not the parsed object, keeps the order.
  std::vector<std::string> in_text;
  for (std::size_t at = 0; (at = descriptor.find("\":", at)) != std::string::npos; ++at) {
    const auto start = descriptor.rfind('"', at - 1);
    const std::string key = descriptor.substr(start + 1, at - start - 1);
    if (descriptor[start - 1] == '{' || descriptor[start - 1] == ',') in_text.push_back(key);
  }
  const std::vector<std::string> top = {"__service_errors__", "_dir", "asset_base_url", "description", "enabled",
                                        "entrypoints", "framework_shell_ui", "frontend_preparation", "fullscreen",
                                        "icon_emoji", "icon_src", "icon_src_raw", "icon_text", "id", "manifest_path",
                                        "name", "proxy_shell", "readiness_support", "root_dir", "service_modules",
                                        "services_path", "shells", "sidebar_state", "source_kind", "source_root"};
  EXPECT_EQ(in_text, top);
  auto sorted = top;
  std::ranges::sort(sorted);
  EXPECT_EQ(top, sorted);

  const auto entry = to_compact(build_app_catalog_entry(registry.apps[0], true));
  EXPECT_TRUE(entry.starts_with(R"({"_dir":"notes","asset_base_url":"/apps/by-id/notes","backend_required":false,)"))
      << entry;
}

TEST(AppDescriptors, OptionalPartsAndRawMembers) {
  AppRoots roots;
  roots.app("a", Json{{"id", "a"}, {"frontend_preparation", 1}, {"sidebar_state", "open"}});
  roots.app("b", Json{{"id", "b"},
                      {"frontend_preparation", true},
                      {"sidebar_state", {{"width", 3}}},
                      {"framework_shell_ui", {{"icon", "x"}}},
                      {"proxy_shell", {{"port", 1}}}});
  auto registry = roots.load();
  const Json a = build_app_descriptor(*find_app(registry, "a"));
  EXPECT_FALSE(a.contains("__service_errors__"));
  EXPECT_EQ(a["frontend_preparation"], false);
  EXPECT_EQ(a["sidebar_state"], nullptr);
  EXPECT_EQ(a["framework_shell_ui"], nullptr);
  EXPECT_EQ(a["proxy_shell"], nullptr);
  EXPECT_EQ(a["shells"], Json::array());
  const Json b = build_app_descriptor(*find_app(registry, "b"));
  EXPECT_EQ(b["frontend_preparation"], true);
  EXPECT_EQ(b["sidebar_state"], (Json{{"width", 3}}));
  EXPECT_EQ(b["framework_shell_ui"], (Json{{"icon", "x"}}));
  EXPECT_EQ(b["proxy_shell"], (Json{{"port", 1}}));
  EXPECT_FALSE(b.contains("id_aliases"));
  EXPECT_FALSE(b.contains("raw"));
}

TEST(AppDescriptors, IconUrls) {
  struct Row {
    std::string id, icon, url;
  };
  const Row rows[] = {
      {"notes", "icons/app.svg", "/apps/by-id/notes/icons/app.svg"},
      {"notes", "  icons/app.svg  ", "/apps/by-id/notes/icons/app.svg"},
      {"notes", "", ""},
      {"notes", "   ", ""},
      {"notes", "http://host/i.png", "http://host/i.png"},
      {"notes", "https://host/i.png", "https://host/i.png"},
      {"notes", "HTTP://host/i.png", "/apps/by-id/notes/HTTP://host/i.png"},
      {"notes", "/static/i.png", "/static/i.png"},
      {"notes", "//cdn/i.png", "//cdn/i.png"},
      {"notes/", "i.png", "/apps/by-id/notes/i.png"},
  };
  for (const auto& row : rows) {
    AppManifest app;
    app.id = row.id;
    app.asset_base_url = "/apps/by-id/" + row.id;
    app.icon_src_raw = row.icon;
    EXPECT_EQ(app_icon_url(app), row.url) << row.icon;
  }
}

TEST(AppDescriptors, BackendRequiredAndReadinessInCatalogEntries) {
  struct Row {
    Json manifest;
    bool running;
    bool backend_required;
    Json readiness;
  };
  const Json starting = {{"app_id", "x"}, {"status", "starting"}};
  const Row rows[] = {
      {{{"id", "x"}}, true, false, nullptr},
      {{{"id", "x"}, {"readiness_support", true}}, true, false, nullptr},
      {{{"id", "x"}, {"readiness_support", true}, {"entrypoints", {{"backend_blueprint", " main.py "}}}}, true, true, starting},
      {{{"id", "x"}, {"readiness_support", "pipe"}, {"entrypoints", {{"backend_blueprint", "main.py"}}}}, true, true, starting},
      {{{"id", "x"}, {"readiness_support", true}, {"entrypoints", {{"backend_blueprint", "main.py"}}}}, false, true, nullptr},
      {{{"id", "x"}, {"entrypoints", {{"backend_blueprint", "main.py"}}}}, true, true, nullptr},
      {{{"id", "x"}, {"readiness_support", true}, {"entrypoints", {{"backend_blueprint", "  "}}}}, true, false, nullptr},
      {{{"id", "x"}, {"readiness_support", true}, {"entrypoints", {{"backend_blueprint", 5}}}}, true, false, nullptr},
      {{{"id", "x"}, {"readiness_support", true}, {"backend_blueprint", "main.py"}}, true, false, nullptr},
  };
  for (const auto& row : rows) {
    AppRoots roots;
    roots.app("x", row.manifest);
    auto registry = roots.load();
    const Json entry = build_app_catalog_entry(registry.apps[0], row.running);
    EXPECT_EQ(entry["backend_required"], row.backend_required) << row.manifest;
    EXPECT_EQ(entry["readiness"], row.readiness) << row.manifest;
    EXPECT_EQ(entry["running"], row.running);
    EXPECT_EQ(entry["embed_url"], "/app/x?embed=1");
    EXPECT_EQ(entry["launch_url"], "/app/x");
    const auto listed = map_app_catalog_entries(registry, row.running ? std::set<std::string>{"x"} : std::set<std::string>{});
    EXPECT_EQ(listed.at(0), entry);
  }
}

TEST(AppDescriptors, DisplayFieldsReplaceOnlyTheirOwnKeys) {
  AppRoots roots;
  roots.app("notes-dir", Json{{"id", "notes"}, {"id_aliases", {"memo"}}, {"name", "Notes"}, {"icon_src", "i.svg"}});
  auto registry = roots.load();
  Json target = {{"name", "old"}, {"port", 7}};
  add_app_display_fields(registry, "memo", target);
  EXPECT_EQ(target, (Json{{"_dir", "notes-dir"},
                          {"asset_base_url", "/apps/by-id/notes"},
                          {"icon_emoji", ""},
                          {"icon_src", "/apps/by-id/notes/i.svg"},
                          {"icon_text", ""},
                          {"name", "Notes"},
                          {"port", 7},
                          {"source_kind", "builtin"}}));
  Json untouched = {{"name", "old"}};
  add_app_display_fields(registry, "nobody", untouched);
  EXPECT_EQ(untouched, (Json{{"name", "old"}}));
}

}  // namespace
}  // namespace zov::server
