#include "proxy/upstream_url.hpp"

#include "zov/url/url.hpp"

namespace zov::server {

std::optional<std::string> rebase_upstream_url(std::string_view base, std::string_view path,
                                               std::optional<std::string_view> query, bool websocket) {
  auto url = url::parse(base);
  if (!url || !url->port_or_default()) return std::nullopt;  // only special schemes are taken apart
  if (websocket) {
    url->scheme = url->scheme == "https" ? "wss" : "ws";
    url::Url scheme_only;
    scheme_only.scheme = url->scheme;
    if (url->port && url->port == scheme_only.port_or_default()) url->port.reset();
  }
  // The path goes through the parser as a path only: "?" and "#" in it are data.
  std::string encoded_path = path.starts_with('/') || path.starts_with('\\') ? "" : "/";
  for (const char c : path) {
    if (c == '?') {
      encoded_path += "%3F";
    } else if (c == '#') {
      encoded_path += "%23";
    } else {
      encoded_path += c;
    }
  }
  url::Url origin = *url;
  origin.path = "/";
  origin.query.reset();
  origin.fragment.reset();
  std::string text = origin.to_string();
  text.pop_back();  // the "/" of the empty path
  auto rebased = url::parse(text + encoded_path);
  if (!rebased) return std::nullopt;
  if (query && !query->empty()) rebased->query = std::string(*query);
  rebased->fragment = url->fragment;
  return rebased->to_string();
}

}  // namespace zov::server
