#pragma once
// URLs as the WHATWG URL standard parses and writes them, for absolute URLs of the
// special schemes with a host (http, https, ws, wss, ftp); other schemes are kept as
// written after their scheme. Hosts are ASCII: a host with other characters is refused
// rather than converted to punycode.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zov::url {

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::string host;                  // serialized: a domain, a dotted IPv4 address or "[v6]"
  std::optional<std::uint16_t> port; // none when absent or the scheme's default
  std::string path;                  // "/" at least for the special schemes
  std::optional<std::string> query;  // without '?'
  std::optional<std::string> fragment;

  // The scheme's default port when none is written (80 for http).
  std::optional<std::uint16_t> port_or_default() const;
  // The href.
  std::string to_string() const;
};

// Parses an absolute URL. Failures are named as the url crate names them: "relative URL
// without a base", "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "invalid international domain name".
std::expected<Url, std::string> parse(std::string_view input);

// Parses `reference` against `base`, as a browser follows a link or a Location header: an
// absolute URL stands for itself, "//host/p" keeps the base's scheme, "/p" its origin, "?q" its
// path, "#f" everything but the fragment, and any other text replaces the base path's last segment.
std::expected<Url, std::string> join(const Url& base, std::string_view reference);

}  // namespace zov::url
