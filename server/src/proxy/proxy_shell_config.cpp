/*
 * Turns the optional proxy_shell manifest section into a ProxyShellConfig and builds the URLs the
 * front end opens. Parsing is one pass: a missing, non-object or disabled section gives an empty
 * optional, a bad path or a wrongly typed sub-section gives an error, and no half-filled config is
 * returned. The small readers decide which input is tolerated and which fails. Paths come out
 * starting with "/", which the descriptor relies on when it joins them to the prefix.
 */
#include "proxy/proxy_shell_config.hpp"

#include "zov/core/text.hpp"

namespace zov::server {
namespace {

// A value of another type counts as missing, so the string "false" yields the fallback.
bool flag(const Json* value, bool fallback) { return value && value->is_boolean() ? value->get<bool>() : fallback; }

std::optional<std::string> trimmed_text(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view text = trim(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Elements that are blank or not strings are skipped without an error: ["a", 3, " ", " b "] gives
// "a" and "b".
std::vector<std::string> trimmed_strings(const Json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& element : *value)
    if (auto text = trimmed_text(&element)) out.push_back(std::move(*text));
  return out;
}

}  // namespace

std::string proxy_prefix(std::string_view app_id) { return "/api/app/" + std::string(app_id) + "/proxy"; }

Result<std::string> read_proxy_path(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return fail("missing path");
  const std::string_view text = trim(value->get_ref<const std::string&>());
  if (text.empty()) return fail("path is empty");
  return text.starts_with('/') ? std::string(text) : "/" + std::string(text);
}

// A missing or non-array value gives an empty list, not a failure. Unlike in read_proxy_path, a
// missing "/" is not repaired: " /a " becomes "/a", but "a" fails the whole list.
Result<std::vector<std::string>> read_proxy_path_list(const Json* value) {
  auto entries = trimmed_strings(value);
  for (const auto& entry : entries)
    if (!entry.starts_with('/')) return fail("path list entries must start with '/'");
  return entries;
}

Result<std::optional<ProxyShellConfig>> parse_proxy_shell_config(const std::optional<Json>& section) {
  if (!section || !section->is_object()) return std::optional<ProxyShellConfig>();
  const Json& object = *section;
  // Only a boolean false switches the shell off; without the key, or with another type there, it
  // stays on and both paths below are required.
  if (const Json* enabled = member(object, "enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>())
    return std::optional<ProxyShellConfig>();

  ProxyShellConfig config;
  auto start = read_proxy_path(object, "start_path");
  if (!start) return fail("proxy_shell.start_path is required and must be a non-empty string", start.error());
  config.start_path = std::move(*start);
  auto health = read_proxy_path(object, "health_path");
  if (!health) return fail("proxy_shell.health_path is required and must be a non-empty string", health.error());
  config.health_path = std::move(*health);

  if (const Json* rewrite = member(object, "rewrite")) {
    if (!rewrite->is_object()) return fail("proxy_shell.rewrite must be an object");
    ProxyShellRewrite& out = config.rewrite;
    // A rewrite section that is present is on unless it says false, so an empty object enables it
    // with empty lists; with no section the struct's default, false, stands.
    out.enabled = flag(member(*rewrite, "enabled"), true);
    auto prefixes = read_proxy_path_list(member(*rewrite, "path_prefixes"));
    if (!prefixes) return fail(prefixes.error());
    out.path_prefixes = std::move(*prefixes);
    for (auto& type : trimmed_strings(member(*rewrite, "content_types"))) out.content_types.push_back(ascii_lower(type));
    auto roots = read_proxy_path_list(member(*rewrite, "absolute_root_paths"));
    if (!roots) return fail(roots.error());
    out.absolute_root_paths = std::move(*roots);
    auto css = read_proxy_path_list(member(*rewrite, "css_root_paths"));
    if (!css) return fail(css.error());
    out.css_root_paths = std::move(*css);
    out.ws_template_marker = trimmed_text(member(*rewrite, "ws_template_marker"));
    out.ws_template_replacement = trimmed_text(member(*rewrite, "ws_template_replacement"));
  }
  if (const Json* socketio = member(object, "socketio")) {
    if (!socketio->is_object()) return fail("proxy_shell.socketio must be an object");
    config.socketio.enabled = flag(member(*socketio, "enabled"), false);
    config.socketio.inject_path = flag(member(*socketio, "inject_path"), false);
    config.socketio.namespace_marker = trimmed_text(member(*socketio, "namespace_marker"));
  }
  return std::optional<ProxyShellConfig>(std::move(config));
}

Json build_proxy_shell_descriptor(std::string_view app_id, const ProxyShellConfig& config) {
  const std::string prefix = proxy_prefix(app_id);
  Json descriptor = Json::object();
  descriptor["proxy_prefix"] = prefix;
  descriptor["start_path"] = config.start_path;
  descriptor["health_path"] = config.health_path;
  // For id "demo" and start path "/ui" this is "/api/app/demo/proxy/ui"; no separator is added.
  descriptor["start_url"] = prefix + config.start_path;
  descriptor["health_url"] = prefix + config.health_path;
  return descriptor;
}

}  // namespace zov::server
