#include "zov/url/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "zov/core/utf8.hpp"

namespace zov::url {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

// Python's urllib.parse.parse_qsl (blank values kept) writes the expectations, one
// line per query: the pairs as hex of "name=value" joined by spaces.
constexpr const char* kParseQsl = R"(
import sys
from urllib.parse import parse_qsl
for arg in sys.argv[1:]:
    text = bytes.fromhex(arg).decode('utf-8')
    pairs = parse_qsl(text, keep_blank_values=True)
    print(' '.join((k + '=' + v).encode('utf-8').hex() for k, v in pairs) or '-')
)";

TEST(FormUrlencoded, AgreesWithParseQsl) {
  const std::vector<std::string> queries = {
      "",          "a=1",       "a=1&b=2",   "a=1&a=2",     "a",          "a=",         "=1",
      "&&a=1&&",   "a=1=2",     "a+b=c+d",   "a%20b=%41",   "%zz=%4",     "%e2%82%ac=1", "%ff=1",
      "app_id=x",  "path=%2Ftmp%2Fa b", "x=%C3%A9&y=\xc3\xa9", "a=%",   "k=v;w=z",    "+=+",
  };
  std::vector<std::string> args;
  for (const auto& query : queries) args.push_back(hex(query));
  const auto lines = testing::run_python(kParseQsl, args);
  ASSERT_EQ(lines.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    std::string ours;
    for (const auto& [name, value] : parse_form_urlencoded(queries[i])) {
      ours += (ours.empty() ? "" : " ") + hex(name + "=" + value);
    }
    EXPECT_EQ(ours.empty() ? "-" : ours, lines[i]) << queries[i];
  }
}

TEST(FormUrlencoded, EncodesAPair) {
  struct Case {
    std::string_view name, value, encoded;
  };
  const Case cases[] = {
      {"log", "abc-123", "log=abc-123"},
      {"log", "a b", "log=a+b"},
      {"log", "*-._~", "log=*-._%7E"},
      {"log", "a/b?c&d=e+f%", "log=a%2Fb%3Fc%26d%3De%2Bf%25"},
      {"log", "\xc3\xa9\xff", "log=%C3%A9%FF"},
      {"log", "", "log="},
      {"a b", "x", "a+b=x"},
  };
  for (const auto& c : cases) {
    const auto encoded = form_urlencode_pair(c.name, c.value);
    EXPECT_EQ(encoded, c.encoded) << c.value;
    const auto decoded = parse_form_urlencoded(encoded);
    if (is_valid_utf8(c.value)) {
      ASSERT_EQ(decoded.size(), 1u);
      EXPECT_EQ(decoded[0], (std::pair<std::string, std::string>(c.name, c.value)));
    }
  }
}

TEST(PercentEncode, ASegmentKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string_view text, encoded;
  };
  const Case cases[] = {
      {"code_zov", "code_zov"},
      {"-._~", "-._~"},
      {"a b+c", "a%20b%2Bc"},
      {"../x/\"?<&>'", "..%2Fx%2F%22%3F%3C%26%3E%27"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
    EXPECT_EQ(percent_decode(percent_encode(c.text)), c.text) << c.text;
  }
}

}  // namespace
}  // namespace zov::url
