#include <gtest/gtest.h>

#include "proxy/page_rewrite.hpp"
#include "proxy/proxy_shell.hpp"
#include "proxy/proxy_shell_config.hpp"

namespace zov::server {
namespace {

Result<std::optional<ProxyShellConfig>> parse(const char* text) {
  return parse_proxy_shell_config(std::optional<Json>(Json::parse(text)));
}

TEST(ProxyShellConfig, AbsentOrDisabled) {
  EXPECT_FALSE(*parse_proxy_shell_config(std::nullopt));
  EXPECT_FALSE(*parse("true"));
  EXPECT_FALSE(*parse(R"({"enabled": false, "start_path": "/"})"));
  EXPECT_TRUE(*parse(R"({"enabled": "no", "start_path": "/", "health_path": "/h"})"));
}

TEST(ProxyShellConfig, Errors) {
  struct Row {
    const char* section;
    const char* message;
    const char* cause;
  };
  const Row rows[] = {
      {"{}", "proxy_shell.start_path is required and must be a non-empty string", "missing path"},
      {R"({"start_path": "  "})", "proxy_shell.start_path is required and must be a non-empty string", "path is empty"},
      {R"({"start_path": 7})", "proxy_shell.start_path is required and must be a non-empty string", "missing path"},
      {R"({"start_path": "/"})", "proxy_shell.health_path is required and must be a non-empty string", "missing path"},
      {R"({"start_path": "/", "health_path": "/h", "rewrite": []})", "proxy_shell.rewrite must be an object", ""},
      {R"({"start_path": "/", "health_path": "/h", "socketio": 1})", "proxy_shell.socketio must be an object", ""},
      {R"({"start_path": "/", "health_path": "/h", "rewrite": {"path_prefixes": ["/a", "b"]}})",
       "path list entries must start with '/'", ""},
      {R"({"start_path": "/", "health_path": "/h", "rewrite": {"css_root_paths": ["x"]}})",
       "path list entries must start with '/'", ""},
  };
  for (const auto& row : rows) {
    auto parsed = parse(row.section);
    ASSERT_FALSE(parsed) << row.section;
    EXPECT_EQ(parsed.error().message(), row.message) << row.section;
    if (*row.cause != 0) {
      EXPECT_EQ(parsed.error().chain().back(), row.cause) << row.section;
    }
  }
}

TEST(ProxyShellConfig, Normalised) {
  auto parsed = parse(R"({"start_path": "app", "health_path": " health ",
    "rewrite": {"path_prefixes": ["/a", 7, "  ", " /b "], "content_types": [" Text/HTML ", "", 3],
                "absolute_root_paths": "/single", "ws_template_marker": "  ", "ws_template_replacement": " x "},
    "socketio": {"inject_path": "yes", "namespace_marker": " io( "}})");
  ASSERT_TRUE(parsed && *parsed);
  const ProxyShellConfig& config = **parsed;
  EXPECT_EQ(config.start_path, "/app");
  EXPECT_EQ(config.health_path, "/health");
  EXPECT_TRUE(config.rewrite.enabled);
  EXPECT_EQ(config.rewrite.path_prefixes, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(config.rewrite.content_types, (std::vector<std::string>{"text/html"}));
  EXPECT_TRUE(config.rewrite.absolute_root_paths.empty());
  EXPECT_FALSE(config.rewrite.ws_template_marker);
  EXPECT_EQ(config.rewrite.ws_template_replacement, "x");
  EXPECT_FALSE(config.socketio.inject_path);
  EXPECT_FALSE(config.socketio.enabled);
  EXPECT_EQ(config.socketio.namespace_marker, "io(");

  auto empty_rewrite = parse(R"({"start_path": "/", "health_path": "/h", "rewrite": {}})");
  EXPECT_TRUE((*empty_rewrite)->rewrite.enabled);
  auto no_rewrite = parse(R"({"start_path": "/", "health_path": "/h"})");
  EXPECT_FALSE((*no_rewrite)->rewrite.enabled);
}

TEST(ProxyShellConfig, Descriptor) {
  auto parsed = parse(R"({"start_path": "/", "health_path": "/healthz"})");
  EXPECT_EQ(to_compact(build_proxy_shell_descriptor("notes", **parsed)),
            R"({"health_path":"/healthz","health_url":"/api/app/notes/proxy/healthz","proxy_prefix":"/api/app/notes/proxy",)"
            R"("start_path":"/","start_url":"/api/app/notes/proxy/"})");
}

TEST(ProxyShell, NormalizeSubpath) {
  EXPECT_EQ(normalize_proxy_subpath(""), "/");
  EXPECT_EQ(normalize_proxy_subpath("  "), "/");
  EXPECT_EQ(normalize_proxy_subpath("a/b"), "/a/b");
  EXPECT_EQ(normalize_proxy_subpath("//a/b "), "/a/b ");
}

ProxyShellConfig rewriting(std::vector<std::string> roots, std::vector<std::string> css = {}) {
  ProxyShellConfig config;
  config.rewrite.enabled = true;
  config.rewrite.content_types = {"text/html", "javascript"};
  config.rewrite.absolute_root_paths = std::move(roots);
  config.rewrite.css_root_paths = std::move(css);
  return config;
}

TEST(PageRewrite, ShouldRewrite) {
  ProxyShellConfig config = rewriting({});
  EXPECT_TRUE(should_rewrite_proxied_body("/x", "text/html; charset=utf-8", config));
  EXPECT_TRUE(should_rewrite_proxied_body("/x", "Application/JavaScript", config));
  EXPECT_FALSE(should_rewrite_proxied_body("/x", "", config));
  EXPECT_FALSE(should_rewrite_proxied_body("/x", "image/png", config));
  config.rewrite.path_prefixes = {"/ui/"};
  EXPECT_TRUE(should_rewrite_proxied_body("/ui/index.html", "text/html", config));
  EXPECT_FALSE(should_rewrite_proxied_body("/other.html", "text/html", config));
  EXPECT_FALSE(should_rewrite_proxied_body("/UI/index.html", "text/html", config));
  config.rewrite.enabled = false;
  EXPECT_FALSE(should_rewrite_proxied_body("/ui/index.html", "text/html", config));
  config.rewrite.enabled = true;
  config.rewrite.content_types.clear();
  EXPECT_FALSE(should_rewrite_proxied_body("/ui/index.html", "text/html", config));
}

TEST(PageRewrite, Table) {
  struct Row {
    std::vector<std::string> roots;
    std::vector<std::string> css;
    std::string in;
    std::string out;
  };
  const std::string P = "/api/app/notes/proxy";
  const std::vector<Row> rows = {
      {{"/static/", "/api/"}, {"/fonts/"},
       "src='/static/a.js' fetch('/api/items') fetch('/api/app/x') url( '/fonts/f.woff')",
       "src='" + P + "/static/a.js' fetch('" + P + "/api/items') fetch('/api/app/x') url('" + P + "/fonts/f.woff')"},
      {{"/static/"}, {}, "src=/static/a.js `/static/b` \"/static/c\"",
       "src=/static/a.js `" + P + "/static/b` \"" + P + "/static/c\""},
      {{"/assets/", "/assets/img/"}, {}, "'/assets/img/x.png'", "'" + P + "/assets/img/x.png'"},
      {{"/static/", "/"}, {}, "'/static/a' '/b'", "'" + P + P + "/static/a' '" + P + "/b'"},
      {{"/api/"}, {}, "'/api/app/other/proxy/x' '/api/apps'", "'/api/app/other/proxy/x' '" + P + "/api/apps'"},
      {{}, {"/fonts/"}, "url(/fonts/a.woff) URL(/fonts/b.woff) url(`/fonts/c`", "url(" + P + "/fonts/a.woff) URL(/fonts/b.woff) url(`/fonts/c`"},
      {{"/a$1/"}, {}, "'/a$1/x'", "'" + P + "/a$1/x'"},
      {{"/a.b/"}, {}, "'/aXb/'", "'/aXb/'"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(rewrite_proxied_text(row.in, "notes", rewriting(row.roots, row.css)), row.out) << row.in;
  }
  // A "$" in the prefix stands for itself.
  EXPECT_EQ(rewrite_proxied_text("'/s/x'", "a$0b", rewriting({"/s/"})), "'/api/app/a$0b/proxy/s/x'");
}

TEST(PageRewrite, TemplatesAndSocketIoInjection) {
  ProxyShellConfig config = rewriting({});
  config.rewrite.ws_template_marker = "__WS__";
  EXPECT_EQ(rewrite_proxied_text("u='__WS__'", "notes", config), "u='__WS__'");
  config.rewrite.ws_template_replacement = "{proxy_prefix}/ws";
  EXPECT_EQ(rewrite_proxied_text("u='__WS__' v='__WS__'", "notes", config),
            "u='/api/app/notes/proxy/ws' v='/api/app/notes/proxy/ws'");

  config.socketio = {true, true, "io("};
  const std::string page = "const s = io(\n  { transports: ['websocket'] });\nio(";
  const std::string once = rewrite_proxied_text(page, "notes", config);
  EXPECT_EQ(once, "const s = io(\n      path: '/api/app/notes/proxy/socket.io',\n  { transports: ['websocket'] });\nio(");
  EXPECT_EQ(rewrite_proxied_text(once, "notes", config), once);
  config.socketio.inject_path = false;
  EXPECT_EQ(rewrite_proxied_text(page, "notes", config), page);
}

}  // namespace
}  // namespace zov::server
