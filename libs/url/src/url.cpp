/*
 * Takes a URL apart into encoded fields, puts it together again and resolves references against a
 * base. parse cleans the text, reads the scheme and, for the special schemes, splits off the
 * authority, fragment and query before it resolves the path. join does not edit fields: it writes
 * a new absolute URL from parts of the base and the reference and hands it to parse, so both give
 * the same normal form. This relies on encoding leaving '%' alone, since parts of the base pass
 * through it again.
 */
#include "zov/url/url.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "zov/core/ip.hpp"
#include "zov/url/form.hpp"

namespace zov::url {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// An empty result also marks a scheme as not special; parse and join use it as that test.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The percent-encode sets of the standard, each a superset of the one before.
enum class EncodeSet { fragment, query, special_query, path, userinfo };

// '%' is in none of the sets, so existing escapes pass unchanged and encoding twice gives the same
// text.
bool encoded(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  const auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::fragment: return in(" \"<>`");
    case EncodeSet::query: return in(" \"#<>");
    case EncodeSet::special_query: return in(" \"#<>'");
    case EncodeSet::path: return in(" \"#<>?`{}");
    case EncodeSet::userinfo: return in(" \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (encoded(c, set)) {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// One part of a numeric IPv4 host: decimal, octal with a leading 0, or hex with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves no digits, and the loop then yields 0.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit = 0;
    if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Refuses "08": the leading zero selects octal, where 8 is no digit.
    if (digit >= radix) return std::nullopt;
    // The cap keeps long numbers from overflowing. It is above 2^32, the largest bound ipv4_host
    // compares with, and a capped value stays capped.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);  // large enough to refuse
  }
  return value;
}

// Tells whether a host must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." counts,
// and so does a last label of "0x" with no digits after it.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const auto dot = domain.find('.', start);
    // Without a further dot the count is larger than what is left, and substr cuts it to the end.
    labels.push_back(domain.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const auto last = labels.back();
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::ranges::all_of(last.substr(2), is_hex);
}

std::expected<std::string, std::string> ipv4_host(std::string_view domain) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = domain.find('.', start);
    parts.push_back(domain.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Failure("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return Failure("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Failure("invalid IPv4 address");
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return Failure("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  // Part i is byte i from the top, so the first shifts by 24 bits, the second by 16 and the third
  // by 8.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Eight hexadecimal pieces; the first longest run of two or more zero pieces becomes "::".
std::string ipv6_text(const IpAddress& address) {
  std::array<unsigned, 8> pieces{};
  const auto bytes = address.bytes();
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // An index of 8 means no run was found. Starting the length at 1 leaves a single zero piece
  // alone, and the strict comparison below keeps the first of equal runs.
  std::size_t best = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      // After another piece one ':' is already written, so one more completes the "::". For
      // 2001:db8::1 the run starts at piece 2 with length 5, and the loop goes on at piece 7.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", pieces[i]);
    out += hex;
    if (i < 7) out += ':';
  }
  return out + "]";
}

std::expected<std::string, std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return Failure("invalid IPv6 address");
    const auto address = IpAddress::parse(input.substr(1, input.size() - 2));
    if (!address || !address->is_v6()) return Failure("invalid IPv6 address");
    return ipv6_text(*address);
  }
  // Decoding comes before the checks, so an escaped delimiter such as "%2F" is refused like a
  // plain one, and a '%' that remains is refused too.
  std::string domain = percent_decode(input);
  for (auto& ch : domain) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return Failure("invalid international domain name");
    if (c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) {
      return Failure("invalid domain character");
    }
    if (c >= 'A' && c <= 'Z') ch = static_cast<char>(c - 'A' + 'a');
  }
  if (domain.empty()) return Failure("empty host");
  // There is no way back to a domain name: once the last label looks numeric, a bad address is an
  // error.
  if (ends_in_a_number(domain)) return ipv4_host(domain);
  return domain;
}

// Path segments of a special URL; "." and ".." (also percent-encoded) are resolved.
std::string parse_path(std::string_view input) {
  if (input.empty()) return "/";
  std::vector<std::string> segments;
  // Input that is not empty starts with a slash or backslash, because parse cuts the authority
  // there and has already removed the query and fragment.
  input.remove_prefix(1);
  for (;;) {
    const auto end = input.find_first_of("/\\");
    const auto segment = input.substr(0, end);
    const bool last = end == std::string_view::npos;
    // The lower-case copy is just for comparing, so "%2E%2e" counts as ".." while other segments
    // keep their case.
    std::string lowered(segment);
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e") {
      // At the root there is nothing to remove, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty one behind, which keeps the trailing slash: "/a/b/.."
      // becomes "/a/".
      if (last) segments.emplace_back();
    } else if (lowered == "." || lowered == "%2e") {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::path));
    }
    if (last) break;
    input.remove_prefix(end + 1);
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out.empty() ? "/" : out;
}

}  // namespace

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::to_string() const {
  std::string out = scheme + ":";
  // Without a host, as for the schemes parse does not take apart, the result is just the scheme,
  // ':' and the rest as kept.
  if (!host.empty()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Tabs and line breaks are dropped anywhere in the text, even inside the scheme or host. The
  // views below point into this copy.
  std::string text;
  for (const char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  Url url;
  std::size_t colon = 0;
  if (text.empty() || !is_alpha(text[0])) return Failure("relative URL without a base");
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':') return Failure("relative URL without a base");
  for (std::size_t i = 0; i < colon; ++i) url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (!default_port(url.scheme)) {
    url.path = rest;  // only special schemes are taken apart
    return url;
  }

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  // The slashes after the scheme are already skipped, however many there were, so the authority
  // starts here and runs to the first delimiter.
  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  // The last '@' ends the user info: in "a@b@c" the host is "c" and the user name becomes "a%40b".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto separator = userinfo.find(':');
    url.username = percent_encode(userinfo.substr(0, separator), EncodeSet::userinfo);
    if (separator != std::string_view::npos) url.password = percent_encode(userinfo.substr(separator + 1), EncodeSet::userinfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // Colons inside brackets belong to an IPv6 address. "[::1]:8080" splits at the colon after the
  // bracket.
  for (std::size_t i = 0, brackets = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') brackets = 1;
    if (authority[i] == ']') brackets = 0;
    if (authority[i] == ':' && !brackets) {
      host = authority.substr(0, i);
      port = authority.substr(i + 1);
      break;
    }
  }
  if (host.empty()) return Failure("empty host");
  // A colon with nothing after it counts as no port.
  if (port && !port->empty()) {
    std::uint32_t value = 0;
    for (const char c : *port) {
      if (!is_digit(c)) return Failure("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the value cannot overflow however long the port is.
      if (value > 65535) return Failure("invalid port number");
    }
    if (value != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(value);
  }
  auto parsed_host = parse_host(host);
  if (!parsed_host) return Failure(parsed_host.error());
  url.host = std::move(*parsed_host);

  // The fragment goes before the query, because a '?' after '#' belongs to the fragment: "/p#a?b"
  // has no query.
  const auto fragment_start = rest.find('#');
  if (fragment_start != std::string_view::npos) {
    url.fragment = percent_encode(rest.substr(fragment_start + 1), EncodeSet::fragment);
    rest = rest.substr(0, fragment_start);
  }
  const auto query_start = rest.find('?');
  if (query_start != std::string_view::npos) {
    url.query = percent_encode(rest.substr(query_start + 1), EncodeSet::special_query);
    rest = rest.substr(0, query_start);
  }
  url.path = parse_path(rest);
  return url;
}

namespace {

// The colon must come before any character a scheme cannot hold, so "a/b:c" is a relative path.
bool has_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return false;
  for (const char c : text) {
    if (c == ':') return true;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::expected<Url, std::string> join(const Url& base, std::string_view reference) {
  while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= 0x20) reference.remove_prefix(1);
  while (!reference.empty() && static_cast<unsigned char>(reference.back()) <= 0x20) reference.remove_suffix(1);
  std::string text;
  for (const char c : reference)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  std::string_view rest = text;
  if (has_scheme(text)) {
    const auto colon = text.find(':');
    std::string scheme = text.substr(0, colon);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string_view after = std::string_view(text).substr(colon + 1);
    // "http:path" on an http base is relative to it; a special URL with slashes is absolute.
    if (scheme != base.scheme || !default_port(scheme) || (!after.empty() && is_slash(after.front())))
      return parse(text);
    // With the base's scheme and no slash after the colon, the scheme is dropped: "http:page"
    // resolves like "page".
    rest = after;
  }
  Url origin = base;
  origin.path = "/";
  origin.query.reset();
  origin.fragment.reset();
  // Scheme, user info, host and port of the base. The path set above makes the text end in exactly
  // one "/", which is then cut off.
  std::string prefix = origin.to_string();
  prefix.pop_back();  // the "/" of the empty path

  // Must come before the single-slash test, which would take the new host for a path.
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) return parse(base.scheme + ":" + std::string(rest));
  if (!rest.empty() && is_slash(rest.front())) return parse(prefix + std::string(rest));
  Url whole = base;
  whole.fragment.reset();
  // An empty reference gives the base without its fragment.
  if (rest.empty()) return whole;
  if (rest.front() == '#') return parse(whole.to_string() + std::string(rest));
  if (rest.front() == '?') return parse(prefix + base.path + std::string(rest));
  const auto last_slash = base.path.rfind('/');
  // Keeps the last slash: "/a/b" with "c" gives "/a/c". Any "../" in the reference is resolved by
  // parse_path afterwards.
  const std::string directory = last_slash == std::string::npos ? "/" : base.path.substr(0, last_slash + 1);
  return parse(prefix + directory + std::string(rest));
}

}  // namespace zov::url
