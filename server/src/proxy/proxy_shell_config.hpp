#pragma once
// The `proxy_shell` section of an app manifest: validated into a ProxyShellConfig, and the
// descriptor that tells the front end where the shell starts under the app's proxy prefix.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::server {

struct ProxyShellRewrite {
  bool enabled = false;
  std::vector<std::string> path_prefixes;
  std::vector<std::string> content_types;  // lower case, trimmed
  std::vector<std::string> absolute_root_paths;
  std::vector<std::string> css_root_paths;
  std::optional<std::string> ws_template_marker;
  std::optional<std::string> ws_template_replacement;
};

struct ProxyShellSocketIo {
  bool enabled = false;
  bool inject_path = false;
  std::optional<std::string> namespace_marker;
};

struct ProxyShellConfig {
  std::string start_path;
  std::string health_path;
  ProxyShellRewrite rewrite;
  ProxyShellSocketIo socketio;
};

// "/api/app/<manifest id>/proxy"
std::string proxy_prefix(std::string_view app_id);

// None: no enabled proxy shell (no section, or `enabled` false). Parses whole or fails.
Result<std::optional<ProxyShellConfig>> parse_proxy_shell_config(const std::optional<Json>& section);

// A required path: trimmed, "/" put in front when missing. "missing path" / "path is empty".
Result<std::string> read_proxy_path(const Json& object, std::string_view key);
// Strings only, trimmed, blanks dropped; each must begin with "/".
Result<std::vector<std::string>> read_proxy_path_list(const Json* value);

// proxy_prefix, start_path, health_path, start_url, health_url.
Json build_proxy_shell_descriptor(std::string_view app_id, const ProxyShellConfig& config);

}  // namespace zov::server
