/*
 * Fills buffers with random bytes from the kernel and computes SHA-256, HMAC-SHA256 and
 * SipHash-1-3 through OpenSSL. The random functions report failure as a Result, while a failing
 * OpenSSL call ends the process, so the digest functions have no error to return. A SipHash13
 * object keeps one OpenSSL context from constructor to destructor: the constructor keys it, update
 * feeds it in order, and finish reads out the 64-bit result.
 */
#include "zov/core/crypto.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "zov/core/os_error.hpp"

namespace zov {
namespace {

// OpenSSL fails here only when its default provider is missing or memory is exhausted;
// neither leaves anything sensible to do.
[[noreturn]] void crypto_failure(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

Result<void> fill_from_urandom(std::span<std::uint8_t> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("failed to open /dev/urandom", os_error(errno));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A read of 0 bytes sets no errno, so EIO stands for the early end. The number is taken
      // before close, which may overwrite errno.
      const int err = n == 0 ? EIO : errno;
      ::close(fd);
      return fail("failed to read /dev/urandom", os_error(err));
    }
  }
  ::close(fd);
  return {};
}

}  // namespace

Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A large request may be served in parts, and any call may be interrupted by a signal.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == ENOSYS) {
      // Only the part still unfilled is handed on; the first `done` bytes are already random.
      return fill_from_urandom(out.subspan(done));
    } else {
      return fail("failed to get random bytes", os_error(errno));
    }
  }
  return {};
}

// The text has two characters per byte, so 16 bytes give 32. With nbytes 0 the fill loop never
// runs and the result is an empty string.
Result<std::string> random_hex(std::size_t nbytes) {
  std::vector<std::uint8_t> bytes(nbytes);
  if (auto filled = fill_random(bytes); !filled) return fail(filled.error());
  return to_hex(bytes);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    // High half first: 0x3f gives '3', then 'f'.
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out;
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 || length != out.size())
    crypto_failure("SHA-256");
  return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data) {
  std::array<std::uint8_t, 32> out;
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size(),
                &length) == nullptr ||
      length != out.size())
    crypto_failure("HMAC-SHA256");
  return out;
}

SipHash13::SipHash13(const std::array<std::uint8_t, 16>& key) {
  // Fetched once, on first use, and shared by all instances; it is never freed, so it outlives
  // every context made from it.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) crypto_failure("SipHash fetch");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) crypto_failure("SipHash context");
  // An 8-byte result, one round per message block and three final rounds; OpenSSL's own defaults
  // are 16, 2 and 4. The parameters point at these locals, which must therefore live until
  // EVP_MAC_init has read them.
  std::size_t size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) crypto_failure("SipHash init");
  ctx_ = ctx;
}

SipHash13::~SipHash13() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

void SipHash13::update(std::string_view bytes) {
  if (EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1)
    crypto_failure("SipHash update");
}

std::uint64_t SipHash13::finish() {
  unsigned char out[8];
  std::size_t length = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), out, &length, sizeof out) != 1 || length != 8)
    crypto_failure("SipHash final");
  std::uint64_t value = 0;
  // Reads the bytes as little-endian on any host: 01 02 followed by six zeros gives 0x0201, or
  // 513.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is not secret; the contents are.
  if (a.size() != b.size()) return false;
  // Looks at every byte whatever differs, where memcmp could stop at the first mismatch and so
  // show by its timing how much matched.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zov
