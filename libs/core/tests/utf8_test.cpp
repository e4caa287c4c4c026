#include "zov/core/utf8.hpp"

#include <gtest/gtest.h>

#include <random>

#include "process.hpp"
#include "zov/core/crypto.hpp"

namespace zov {
namespace {

std::string hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// For each hex-encoded input Python prints "<valid 0|1> <hex of the replace-decoded UTF-8> <first
// error>", the error being "-", or its start and either its length or "end" when the bytes run out.
constexpr const char* kOracle = R"(
import sys
for arg in sys.argv[1:]:
    data = bytes.fromhex(arg)
    try:
        data.decode('utf-8')
        valid, error = 1, '-'
    except UnicodeDecodeError as e:
        valid = 0
        error = f"{e.start}:{'end' if e.reason == 'unexpected end of data' else e.end - e.start}"
    print(valid, data.decode('utf-8', 'replace').encode('utf-8').hex(), error)
)";

std::string first_error(std::string_view bytes) {
  auto error = find_utf8_error(bytes);
  if (!error) return "-";
  return std::to_string(error->valid_up_to) + ":" + (error->error_len ? std::to_string(*error->error_len) : "end");
}

void expect_same_as_python(const std::vector<std::string>& inputs) {
  std::vector<std::string> args;
  for (const auto& input : inputs) args.push_back(hex(input));
  const auto lines = testing::run_python(kOracle, args);
  ASSERT_EQ(lines.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string ours = std::to_string(is_valid_utf8(inputs[i]) ? 1 : 0) + " " + hex(utf8_lossy(inputs[i])) +
                             " " + first_error(inputs[i]);
    EXPECT_EQ(ours, lines[i]) << "input " << args[i];
  }
}

TEST(Utf8, AgreesWithPythonOnEdgeCases) {
  expect_same_as_python({
      "",
      "plain ascii",
      std::string("nul\0inside", 10),
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",  // 2, 3 and 4 byte characters
      "\xEF\xBF\xBD",                               // U+FFFD itself
      "\xF4\x8F\xBF\xBF",                           // U+10FFFF, the last code point
      "\xF4\x90\x80\x80",                           // beyond U+10FFFF
      "\xF5\x80\x80\x80",                           // lead byte never used
      "\xFF\xFE",
      "\x80",  // lone continuation
      "\xBF\x80\xBF",
      "\xC0\xAF",  // overlong '/'
      "\xC1\xBF",
      "\xE0\x80\xAF",  // overlong three-byte
      "\xE0\x9F\xBF",
      "\xF0\x80\x80\xAF",  // overlong four-byte
      "\xF0\x8F\xBF\xBF",
      "\xED\xA0\x80",              // surrogate U+D800
      "\xED\xBF\xBF",              // surrogate U+DFFF
      "\xED\x9F\xBF",              // U+D7FF, just below
      "\xED\xA0\x80\xED\xB0\x80",  // CESU-8 pair
      "\xC3",                      // truncated at the end
      "\xE2\x82",
      "\xF0\x9F\x98",
      "\xF0\x9F",
      "a\xE2\x82z",  // truncated in the middle
      "\xF0\x9F\x98"
      "a\xF0\x9F",
      "\xE2\x82\xE2\x82\xAC",  // truncated, then a valid character
      "\xC3\xC3\xA9",
      "\xF1\x80\x80\x80\x80",  // valid, then a stray continuation
      "\xE1\x80\xC0\x80",
  });
}

TEST(Utf8, AgreesWithPythonOnRandomBytes) {
  // Bytes drawn mostly from lead and continuation ranges, where the decoding decisions are.
  static constexpr unsigned char alphabet[] = {'a',  0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                               0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                               0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> length(1, 12);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1);
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (std::size_t n = length(rng); n > 0; --n) s.push_back(static_cast<char>(alphabet[pick(rng)]));
    inputs.push_back(std::move(s));
  }
  expect_same_as_python(inputs);
}

}  // namespace
}  // namespace zov
