#include "zov/url/url.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "process.hpp"

// tests/url_fuzz.cpp
std::string check_url(std::string_view input);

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

// Node's URL parser (ada, WHATWG) writes the expectations: the href, or "!" when refused.
std::vector<std::string> node_hrefs(const std::vector<std::string>& inputs) {
  std::vector<std::string> argv{"/usr/bin/env", "node", "-e",
                                "for (const arg of process.argv.slice(1)) {"
                                "  const text = Buffer.from(arg, 'hex').toString('utf8');"
                                "  try { console.log(new URL(text).href); } catch (e) { console.log('!'); }"
                                "}"};
  for (const auto& input : inputs) argv.push_back(hex(input));
  const auto result = testing::run_process(argv);
  EXPECT_EQ(result.exit_code, 0);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < result.output.size()) {
    auto end = result.output.find('\n', start);
    lines.push_back(result.output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

const std::vector<std::string> kInputs = {
    "http://127.0.0.1:5173",        "http://localhost:5173",       "HTTP://LocalHost:5173/a/b?c#d",
    "http://[::1]:3000/",           "http://[0:0:0:0:0:0:0:1]:80/", "http://[::ffff:127.0.0.1]/",
    "http://[1:0:0:2:0:0:0:3]/",    "http://[1::]/",                "http://[::]/",
    "http://2130706433/",           "http://0x7f.1/",               "http://0177.0.0.1/",
    "http://127.1/",                "http://127.0.0.1./",           "http://0x7F000001:8080/x",
    "http://1.2.3.4.5/",            "http://256.0.0.1/",            "http://4294967296/",
    "http://4294967295/",           "http://1.2.3.0x/",             "http://08/",
    "http://09.1/",                 "http://foo.09/",               "http://example.com./",
    "http://user:pass@127.0.0.1/",  "http://user@127.0.0.1/",       "http://:pass@h/",
    "http://a@b@c/",                "http://@h/",                   "http://h:/",
    "http://h:65535/",              "http://h:65536/",              "http://h:8x/",
    "http://h:080/",                "http://h:80/",                 "https://h:443/",
    "https://h:80/",                "ws://h:80/",                   "wss://h:443/x",
    "ftp://h:21/",                  "http://",                      "http:///x",
    "http:/h/p",                    "http:h/p",                     "http:\\\\h\\a\\b",
    "  http://h/ \n",               "ht\ttp://h/",                  "http://h/a/./b/../c",
    "http://h/a/..",                "http://h/a/.",                 "http://h/a/%2e%2E/b",
    "http://h/a/.%2e",              "http://h/ a\"<>`{}|",          "http://h/?q= '\"<>#f \"<>`",
    "http://h/\xc3\xa9?\xc3\xa9#\xc3\xa9", "http://h/%zz%41",           "http://h%41/",
    "http://h%2F/",                 "http://h h/",                  "http://h<h/",
    "http://[::1/",                 "http://[::1]x/",               "http://[g::1]/",
    "http://[::1]:x/",              "/relative",                    "relative",
    "",                             "1http://h/",                   "http+x://h/",
    "mailto:x@y",                   "http://H.EXAMPLE.com/A",       "http://h/?",
    "http://h/#",                   "http://h?x",                   "http://h#x",
    "http://h/a?b?c#d#e",           "http://user%40:p%3A@h/",       "http://h/^",
};

TEST(Url, HrefsAgreeWithNode) {
  const auto expected = node_hrefs(kInputs);
  ASSERT_EQ(expected.size(), kInputs.size());
  for (std::size_t i = 0; i < kInputs.size(); ++i) {
    const auto url = parse(kInputs[i]);
    const std::string ours = url ? url->to_string() : "!";
    // Schemes other than the special ones are kept as written; only their acceptance counts.
    if (url && url->host.empty()) {
      EXPECT_NE(expected[i], "!") << kInputs[i];
      continue;
    }
    EXPECT_EQ(ours, expected[i]) << kInputs[i] << (url ? "" : " refused: " + url.error());
  }
}

TEST(Url, NamesItsFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"relative", "relative URL without a base"}, {"http://", "empty host"},
      {"http://h:99999/", "invalid port number"},  {"http://1.2.3.4.5/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},    {"http://h h/", "invalid domain character"},
      {"http://\xc3\xa9.com/", "invalid international domain name"},
  };
  for (const auto& [input, message] : cases) {
    const auto url = parse(input);
    ASSERT_FALSE(url) << input;
    EXPECT_EQ(url.error(), message) << input;
  }
}

TEST(Url, ReadsPortsAndHosts) {
  auto url = parse("http://0x7f000001/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, std::nullopt);
  EXPECT_EQ(url->port_or_default(), 80);
  url = parse("http://[::1]:5173");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 5173);
  EXPECT_EQ(url->path, "/");
}

// Node's `new URL(reference, base)` writes the expectations of join.
TEST(Url, JoinsReferencesAsNodeDoes) {
  const std::vector<std::string> bases = {"http://127.0.0.1:4100/a/b?q=1#f", "https://user:pw@h.test/dir/", "http://h/"};
  const std::vector<std::string> references = {
      "/x",       "x",           "./x",       "../x",          "../../../x",      "?y=2",          "#g",
      "",         "//other:81/p", "\\\\other/p", "http://else/p", "HTTPS://else:443/", "http:rel",  "https:rel",
      "ws://w/",  " /sp ace ",   "/a/%2e%2E/b", "x?y#z",       "mailto:a@b",      "/\\x",         "\\x",
  };
  std::vector<std::string> argv{"/usr/bin/env", "node", "-e",
                                "const a = process.argv.slice(1);"
                                "for (let i = 0; i < a.length; i += 2) {"
                                "  const ref = Buffer.from(a[i], 'hex').toString('utf8');"
                                "  const base = Buffer.from(a[i + 1], 'hex').toString('utf8');"
                                "  try { console.log(new URL(ref, base).href); } catch (e) { console.log('!'); }"
                                "}"};
  for (const auto& base : bases) {
    for (const auto& reference : references) {
      argv.push_back(hex(reference));
      argv.push_back(hex(base));
    }
  }
  const auto result = testing::run_process(argv);
  ASSERT_EQ(result.exit_code, 0);
  std::size_t line_start = 0;
  for (const auto& base_text : bases) {
    const auto base = parse(base_text);
    ASSERT_TRUE(base);
    for (const auto& reference : references) {
      const auto end = result.output.find('\n', line_start);
      ASSERT_NE(end, std::string::npos);
      const std::string expected = result.output.substr(line_start, end - line_start);
      line_start = end + 1;
      const auto joined = join(*base, reference);
      if (joined && joined->host.empty()) continue;  // other schemes are only kept as written
      EXPECT_EQ(joined ? joined->to_string() : "!", expected) << base_text << " + " << reference;
    }
  }
}

// The fuzz check over random mutations of the inputs above; deterministic.
TEST(Url, FuzzCheckHoldsOverRandomInputs) {
  std::mt19937 random(4242);
  const std::string bytes = ":/\\?#@[].%0123456789abcdefxX \t\n\x01\x7f\xc3\xa9\xff";
  for (int i = 0; i < 4000; ++i) {
    std::string text = kInputs[random() % kInputs.size()];
    for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
      const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
      switch (random() % 3) {
        case 0: text.insert(at, 1, bytes[random() % bytes.size()]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = bytes[random() % bytes.size()]; break;
      }
    }
    EXPECT_EQ(check_url(text), "") << hex(text);
  }
}

}  // namespace
}  // namespace zov::url
