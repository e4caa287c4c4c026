#include "proxy/page_rewrite.hpp"

#include <algorithm>
#include <vector>

#include "zov/core/text.hpp"
#include "zov/regex/regex.hpp"

namespace zov::server {
namespace {

// Every non-overlapping match, left to right, replaced by what `replacement` makes of it. A pattern
// that does not compile, or a match limit, leaves the text as it was.
template <class Replacement>
std::string replace_all(const std::string& text, const std::string& pattern, Replacement replacement) {
  auto regex = regex::Regex::compile(pattern);
  if (!regex) return text;
  regex::Matcher matcher(*regex);
  std::string out;
  std::size_t copied = 0;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto found = matcher.find(text, at);
    if (!found) return text;
    if (!*found) break;
    const regex::Span whole = **found;
    out.append(text, copied, whole.start - copied);
    out += replacement(matcher, text);
    copied = whole.end;
    at = whole.end > whole.start ? whole.end : whole.end + 1;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string group_text(const regex::Matcher& matcher, const std::string& text, std::uint32_t index) {
  auto span = matcher.group(index);
  return span ? text.substr(span->start, span->end - span->start) : std::string();
}

std::vector<std::string> root_list(const std::vector<std::string>& configured) {
  std::vector<std::string> roots;
  auto add = [&](const std::string& root) {
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  };
  for (const char* first : {"/api/", "/ws/"})
    if (std::find(configured.begin(), configured.end(), first) != configured.end()) add(first);
  for (const auto& root : configured) add(root);
  return roots;
}

void replace_plain(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + from.size())) {
    out.append(text, copied, at - copied);
    out += to;
    copied = at + from.size();
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

}  // namespace

bool should_rewrite_proxied_body(std::string_view subpath, std::string_view content_type,
                                 const ProxyShellConfig& config) {
  const ProxyShellRewrite& rewrite = config.rewrite;
  if (!rewrite.enabled || rewrite.content_types.empty()) return false;
  const std::string type = ascii_lower(content_type);
  const bool typed = std::any_of(rewrite.content_types.begin(), rewrite.content_types.end(),
                                 [&](const std::string& entry) { return type.find(entry) != std::string::npos; });
  if (!typed) return false;
  if (rewrite.path_prefixes.empty()) return true;
  return std::any_of(rewrite.path_prefixes.begin(), rewrite.path_prefixes.end(),
                     [&](const std::string& prefix) { return subpath.starts_with(prefix); });
}

std::string rewrite_proxied_text(std::string_view input, std::string_view app_id, const ProxyShellConfig& config) {
  const std::string prefix = proxy_prefix(app_id);
  std::string text(input);
  for (const auto& root : root_list(config.rewrite.absolute_root_paths)) {
    std::string pattern = "(?<q>['\"`])" + regex::escape(root);
    if (root == "/api/") pattern += "(?!app/)";
    text = replace_all(text, pattern, [&](const regex::Matcher& matcher, const std::string& subject) {
      return group_text(matcher, subject, 1) + prefix + root;
    });
  }
  for (const auto& root : config.rewrite.css_root_paths) {
    const std::string pattern = "url\\(\\s*(['\"]?)" + regex::escape(root);
    text = replace_all(text, pattern, [&](const regex::Matcher& matcher, const std::string& subject) {
      return "url(" + group_text(matcher, subject, 1) + prefix + root;
    });
  }
  const auto& marker = config.rewrite.ws_template_marker;
  const auto& replacement = config.rewrite.ws_template_replacement;
  if (marker && replacement) {
    std::string filled = *replacement;
    replace_plain(filled, "{proxy_prefix}", prefix);
    replace_plain(text, *marker, filled);
  }
  const ProxyShellSocketIo& socketio = config.socketio;
  if (socketio.enabled && socketio.inject_path && socketio.namespace_marker) {
    const std::string snippet = "path: '" + prefix + "/socket.io'";
    const std::string& namespace_marker = *socketio.namespace_marker;
    const auto at = text.find(namespace_marker);
    if (text.find(snippet) == std::string::npos && at != std::string::npos)
      text.insert(at + namespace_marker.size(), "\n      " + snippet + ",");
  }
  return text;
}

}  // namespace zov::server
