#pragma once
// IP address, network and socket address values with strict literal parsing.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zov/core/error.hpp"

namespace zov {

class IpAddress {
 public:
  IpAddress() = default;  // 0.0.0.0

  // A bare literal: dotted decimal without leading zeros, or IPv6 text (with "::" and an
  // optional dotted tail). No brackets, zone index, port, prefix or white space.
  static Result<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::array<std::uint8_t, 4> bytes);
  static IpAddress v6(std::array<std::uint8_t, 16> bytes);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), v6_ ? 16u : 4u}; }

  // Dotted decimal, or IPv6 as RFC 5952 writes it, with "::ffff:a.b.c.d" for IPv4-mapped addresses.
  std::string to_string() const;

  // 127.0.0.0/8 or ::1; an IPv4-mapped address is not loopback until made canonical().
  bool is_loopback() const;
  bool is_unspecified() const;
  // ::ffff:a.b.c.d becomes a.b.c.d; every other address is returned unchanged.
  IpAddress canonical() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 uses the first four
};

struct IpNetwork {
  IpAddress address;  // host bits beyond the prefix are kept
  unsigned prefix;

  // "<literal>/<prefix length>"; the length is required, decimal, without leading zeros.
  static Result<IpNetwork> parse(std::string_view text);
  // Same family and same leading `prefix` bits.
  bool contains(const IpAddress& ip) const;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port;

  std::string to_string() const;  // "1.2.3.4:80", "[::1]:80"
};

}  // namespace zov
