#pragma once
// Randomness, hashes and MACs (OpenSSL 3 and getrandom), and constant-time comparison for secrets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zov/core/error.hpp"

namespace zov {

// Fills `out` from the kernel's CSPRNG (getrandom, or /dev/urandom on kernels without it).
Result<void> fill_random(std::span<std::uint8_t> out);

// Lowercase hex of `nbytes` fresh random bytes (2 * nbytes characters).
Result<std::string> random_hex(std::size_t nbytes);

std::string to_hex(std::span<const std::uint8_t> bytes);

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data);

// SipHash-1-3 with a 128-bit key, fed in pieces: the hash Python's hash() gives bytes (with the
// key zero under PYTHONHASHSEED=0). Not for secrets: the key protects tables, not data.
class SipHash13 {
 public:
  explicit SipHash13(const std::array<std::uint8_t, 16>& key = {});
  SipHash13(const SipHash13&) = delete;
  SipHash13& operator=(const SipHash13&) = delete;
  ~SipHash13();
  void update(std::string_view bytes);
  // The 64-bit value (the hash's eight bytes read little-endian); the hasher is spent.
  std::uint64_t finish();

 private:
  void* ctx_;  // EVP_MAC_CTX
};

// Compares without revealing where the texts differ; texts of different lengths are unequal.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zov
