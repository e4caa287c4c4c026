/*
 * Checks the hashing, comparison and random helpers, using Python as an independent reference
 * where one exists. Hash inputs go to a Python child as hex arguments, and its printed lines are
 * compared by position with the local results. The failure paths of fill_random are reached by
 * forking a child whose seccomp filter makes getrandom fail, with the verdict carried back in the
 * exit code. Those two tests are skipped where such a filter cannot be installed.
 */
#include "zov/core/crypto.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "process.hpp"

namespace zov {
namespace {

// Process arguments end at the first NUL byte, so binary inputs have to travel as hex.
std::string hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

TEST(Crypto, ToHexIsLowercaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x01, 0x0A, 0x7F, 0x80, 0xAB, 0xFF};
  EXPECT_EQ(to_hex(bytes), "00010a7f80abff");
  EXPECT_EQ(to_hex({}), "");
}

TEST(Crypto, Sha256AndHmacAgreeWithPython) {
  struct Case {
    std::string key;
    std::string data;
  };
  // The keys lie around SHA-256's 64-byte block, where HMAC switches from padding the key to
  // hashing it. The 60000-byte input becomes 120000 hex digits, below Linux's 131072 bytes for a
  // single argument.
  const std::vector<Case> cases = {
      {"", ""},
      {"key", "The quick brown fox jumps over the lazy dog"},
      {"k", "abc"},
      {std::string(64, 'K'), "a key exactly one block long"},
      {std::string(65, 'K'), "a key longer than a block is hashed first"},
      {std::string(200, '\xAA'), std::string(50, '\xDD')},
      {std::string("\0\xFF\x80", 3), std::string("\0binary\0", 8)},
      {"secret", std::string(60000, 'x')},  // hex of it stays within one argument's limit
  };
  // Both keys are empty, but the first view has a null pointer and the second does not; the result
  // must not depend on that.
  EXPECT_EQ(hmac_sha256(std::string_view(), "abc"), hmac_sha256(std::string_view("k", 0), "abc"));
  std::vector<std::string> args;
  for (const auto& c : cases) {
    args.push_back(hex(c.key));
    args.push_back(hex(c.data));
  }
  const auto lines = testing::run_python(R"(
import hashlib, hmac, sys
args = sys.argv[1:]
for key, data in zip(args[0::2], args[1::2]):
    key, data = bytes.fromhex(key), bytes.fromhex(data)
    print(hashlib.sha256(data).hexdigest(), hmac.new(key, data, hashlib.sha256).hexdigest())
)",
                                         args);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sha256_hex(cases[i].data) + " " + to_hex(hmac_sha256(cases[i].key, cases[i].data)), lines[i])
        << "case " << i;
    EXPECT_EQ(to_hex(sha256(cases[i].data)), sha256_hex(cases[i].data));
  }
}

TEST(Crypto, SipHash13IsPythonsBytesHashWithSeedZero) {
  std::vector<std::string> inputs = {"a", "HEAD\xFF", std::string("\0\xFF", 2), std::string(7, 'x'),
                                     std::string(8, 'y'), std::string(9, 'z'), std::string(1000, '\x80')};
  // Lengths 1 to 39 cover every remainder modulo 8, the word size of SipHash, several times over.
  for (int n = 1; n < 40; ++n) inputs.push_back(std::string(static_cast<std::size_t>(n), static_cast<char>('a' + n % 26)));
  // Python's hash is a signed number; the mask turns it into the unsigned 64-bit value that
  // finish() is compared as.
  std::vector<std::string> argv{"/usr/bin/python3", "-c",
                                "import sys\n"
                                "for a in sys.argv[1:]: print(format(hash(bytes.fromhex(a)) & (2**64 - 1), '016x'))\n"};
  for (const auto& input : inputs) argv.push_back(hex(input));
  // Without a fixed seed, Python picks a new hash key for each run and the values could not be
  // compared.
  const auto result = testing::run_process(argv, std::vector<std::string>{"PYTHONHASHSEED=0"});
  ASSERT_EQ(result.exit_code, 0);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < result.output.size();) {
    const auto end = result.output.find('\n', at);
    lines.push_back(result.output.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Fed whole and fed in two pieces.
    SipHash13 whole;
    whole.update(inputs[i]);
    SipHash13 split;
    // The cut ranges from 0 to the full size, so either piece may be empty. Input 0 has one byte
    // and is cut at 0; input 3 has seven and is cut into 3 and 4, which leaves a partial word
    // between the calls.
    split.update(std::string_view(inputs[i]).substr(0, i % (inputs[i].size() + 1)));
    split.update(std::string_view(inputs[i]).substr(i % (inputs[i].size() + 1)));
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(whole.finish()));
    EXPECT_EQ(text, lines[i]) << "input " << i;
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(split.finish()));
    EXPECT_EQ(text, lines[i]) << "input " << i;
  }
}

TEST(Crypto, ConstantTimeEqual) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"token", "token", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"token", "tokem", false},
      {"token", "Token", false},
      {"token", "token ", false},
      {"token", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Swapped as well, so that the shorter text is tried on both sides.
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal);
  }
}

TEST(Crypto, FillRandomFillsBuffersLargerThanOneKernelCall) {
  // getrandom hands out at most 32 MiB - 1 bytes per call.
  std::vector<std::uint8_t> buffer(33u << 20, 0);
  ASSERT_TRUE(fill_random(buffer));
  // The last window lies beyond what a first call can fill, so it would still be all zeros if
  // fill_random did not ask again. 4096 random bytes that are all zero are practically impossible.
  for (const std::size_t at : {std::size_t{0}, buffer.size() / 2, buffer.size() - 4096}) {
    const auto chunk = std::span(buffer).subspan(at, 4096);
    EXPECT_TRUE(std::any_of(chunk.begin(), chunk.end(), [](auto b) { return b != 0; })) << "offset " << at;
  }
  EXPECT_TRUE(fill_random({}));
}

// Exit code for a filter that could not be installed. It lies apart from the 0, 1 and 2 that the
// bodies return, and from 101, which means the filter did not take effect.
constexpr int kNoSeccomp = 100;

// Runs `body` in a child process in which getrandom(2) fails with `errnum`; returns the child's exit code.
int with_getrandom_failing(int errnum, int (*body)()) {
  // A seccomp filter cannot be taken off again, so it is confined to a child and the test process
  // keeps a working getrandom.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Loads the system call number; on getrandom the next statement returns the error, on any
    // other call the jump skips one statement and allows it.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(errnum)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The kernel lets an unprivileged process install a filter only after it has given up gaining
    // new privileges.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(kNoSeccomp);
    std::uint8_t probe;
    if (::getrandom(&probe, 1, 0) != -1 || errno != errnum) ::_exit(101);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which matches no expected code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Crypto, FillRandomFallsBackToUrandomWithoutGetrandom) {
  // The lambda captures nothing, as it must to convert to a plain function pointer. It returns 1
  // if the call failed and 2 if the buffer stayed zero.
  const int code = with_getrandom_failing(ENOSYS, [] {
    std::array<std::uint8_t, 4096> buffer{};
    if (!fill_random(buffer)) return 1;
    return std::any_of(buffer.begin(), buffer.end(), [](auto b) { return b != 0; }) ? 0 : 2;
  });
  if (code == kNoSeccomp) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(code, 0);
}

TEST(Crypto, FillRandomReportsOtherFailures) {
  // Unlike ENOSYS, EPERM does not mean the call is absent, so it has to surface as an error and
  // not lead to the fallback.
  const int code = with_getrandom_failing(EPERM, [] {
    std::array<std::uint8_t, 16> buffer{};
    const auto result = fill_random(buffer);
    if (result) return 1;
    return result.error().report() ==
                   "failed to get random bytes\n\nCaused by:\n    Operation not permitted (os error 1)"
               ? 0
               : 2;
  });
  if (code == kNoSeccomp) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(code, 0);
}

TEST(Crypto, RandomHexIsFreshLowercaseHex) {
  std::set<std::string> seen;
  for (const std::size_t n : {0, 1, 16, 32, 100}) {
    const auto text = random_hex(n);
    ASSERT_TRUE(text);
    // The argument counts bytes, not digits: 16 gives 32 characters, and 0 gives an empty text.
    EXPECT_EQ(text->size(), 2 * n);
    EXPECT_EQ(text->find_first_not_of("0123456789abcdef"), std::string::npos) << *text;
    if (n >= 16) {
      EXPECT_TRUE(seen.insert(*text).second);
    }
  }
  EXPECT_NE(*random_hex(16), *random_hex(16));
}

}  // namespace
}  // namespace zov
