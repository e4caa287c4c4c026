/*
 * Parses and prints IPv4 and IPv6 addresses and tests whether a network contains an address.
 * Parsing picks the family by the presence of a colon and turns the text into bytes in network
 * order, which the printing, classifying and matching code then works on. Both families share one
 * byte array, with v6_ telling which is held, so an IPv4 address and its IPv4-mapped IPv6 form
 * differ until canonical() brings them together.
 */
#include "zov/core/ip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace zov {
namespace {

constexpr std::string_view kBadAddress = "invalid IP address syntax";
constexpr std::string_view kBadNetwork = "invalid IP network syntax";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, no leading zeros, at most `max`.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  // Three digits at most also keeps value at 999 or below, so the sum can't overflow. A leading
  // zero is refused because some parsers read "010" as octal.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    // A dot must follow each of the first three octets and none may follow the fourth, so "1.2.3"
    // fails at i == 2 and "1.2.3.4.5" at i == 3.
    if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
    const auto octet = parse_decimal(text.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*octet);
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return out;
}

std::optional<std::uint16_t> parse_hex_group(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    unsigned digit;
    if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return static_cast<std::uint16_t>(value);
}

// Colon-separated groups on one side of "::"; a dotted IPv4 tail counts as two groups.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view text, bool tail_allowed) {
  std::vector<std::uint16_t> out;
  // An empty side is valid because "::1" has nothing before the gap and "1::" nothing after it. An
  // empty group between colons is still refused by parse_hex_group.
  if (text.empty()) return out;
  for (;;) {
    const auto colon = text.find(':');
    const auto part = text.substr(0, colon);
    if (colon == std::string_view::npos && tail_allowed && part.find('.') != std::string_view::npos) {
      const auto v4 = parse_v4(part);
      if (!v4) return std::nullopt;
      out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return out;
    }
    const auto group = parse_hex_group(part);
    if (!group || out.size() == 8) return std::nullopt;
    out.push_back(*group);
    if (colon == std::string_view::npos) return out;
    text = text.substr(colon + 1);
  }
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
  const auto gap = text.find("::");
  // Searching from gap + 1 also catches ":::", where the second match overlaps the first.
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
  const bool compressed = gap != std::string_view::npos;
  // A dotted tail has to end the whole address, so the part before "::" may not hold one.
  const auto head = parse_groups(text.substr(0, gap), !compressed);
  const auto tail = compressed ? parse_groups(text.substr(gap + 2), true) : std::vector<std::uint16_t>{};
  if (!head || !tail) return std::nullopt;
  const std::size_t given = head->size() + tail->size();
  // "::" stands for at least one zero group.
  if (compressed ? given > 7 : given != 8) return std::nullopt;

  // Head groups fill from the front and tail groups from the back; what lies between stays zero.
  // "2001:db8::1" puts two groups at 0 and 1 and one at 7. The count check above keeps both copies
  // inside the eight slots.
  std::array<std::uint16_t, 8> groups{};
  std::copy(head->begin(), head->end(), groups.begin());
  std::copy(tail->begin(), tail->end(), groups.end() - static_cast<std::ptrdiff_t>(tail->size()));
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return out;
}

bool is_v4_mapped(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) && b[10] == 0xFF && b[11] == 0xFF;
}

std::string v4_text(std::span<const std::uint8_t> b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

std::string v6_text(std::span<const std::uint8_t> b) {
  if (is_v4_mapped(b)) return "::ffff:" + v4_text(b.subspan(12));
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  // "::" replaces the longest run of two or more zero groups, the first of equal runs.
  std::size_t best = 8;
  // Starting at 1 means a lone zero group doesn't win, and best stays 8, an index the printing
  // loop doesn't reach. The strict comparison below keeps the first of equal runs.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - i > best_length) {
      best = i;
      best_length = end - i;
    }
    // A group that isn't zero leaves end equal to i, so at least one step is forced.
    i = std::max(end, i + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    // For 2001:db8:0:0:0:0:0:1, best is 2 and best_length 5. "::" is written, i jumps to 7, and
    // the last group adds no colon of its own because the text already ends in one.
    if (i == best) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

Result<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    if (const auto v4_bytes = parse_v4(text)) return v4(*v4_bytes);
  } else if (const auto v6_bytes = parse_v6(text)) {
    return v6(*v6_bytes);
  }
  return fail(std::string(kBadAddress));
}

// Sets no family flag: it relies on a new IpAddress being IPv4, while v6() sets v6_ itself.
IpAddress IpAddress::v4(std::array<std::uint8_t, 4> bytes) {
  IpAddress out;
  std::copy(bytes.begin(), bytes.end(), out.bytes_.begin());
  return out;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> bytes) {
  IpAddress out;
  out.v6_ = true;
  out.bytes_ = bytes;
  return out;
}

std::string IpAddress::to_string() const { return v6_ ? v6_text(bytes()) : v4_text(bytes()); }

bool IpAddress::is_loopback() const {
  if (!v6_) return bytes_[0] == 127;
  return std::all_of(bytes_.begin(), bytes_.end() - 1, [](auto x) { return x == 0; }) && bytes_[15] == 1;
}

bool IpAddress::is_unspecified() const {
  const auto b = bytes();
  return std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; });
}

IpAddress IpAddress::canonical() const {
  if (!v6_ || !is_v4_mapped(bytes())) return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

Result<IpNetwork> IpNetwork::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail(std::string(kBadNetwork));
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) return fail(address.error());
  const auto prefix = parse_decimal(text.substr(slash + 1), address->is_v4() ? 32 : 128);
  if (!prefix) return fail(std::string(kBadNetwork));
  return IpNetwork{*address, *prefix};
}

// Compares whole bytes first, then the leftover bits under a mask. Addresses of different families
// don't match, whatever the prefix.
bool IpNetwork::contains(const IpAddress& ip) const {
  if (ip.is_v4() != address.is_v4()) return false;
  const auto a = address.bytes();
  const auto b = ip.bytes();
  // Limits a prefix set by hand to the address width, so that whole can't run past the bytes.
  const std::size_t bits = std::min<std::size_t>(prefix, a.size() * 8);
  const std::size_t whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) return false;
  if (bits % 8 == 0) return true;
  // For /20, whole is 2 and 4 bits remain, giving the mask 0xF0 for the third byte. When no bits
  // remain the line above has returned, so a[whole] isn't read past the end for a full-length
  // prefix.
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
  return (a[whole] & mask) == (b[whole] & mask);
}

std::string SocketAddress::to_string() const {
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
}

}  // namespace zov
