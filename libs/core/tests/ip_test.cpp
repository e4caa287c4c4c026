/*
 * Checks the parsing, printing and classification of IP addresses, networks and socket addresses.
 * Most of the tables are run through Python's ipaddress module as an independent judge: the
 * literals go in as arguments, one line comes back for each, and line i is compared with entry i.
 * The remaining tests use fixed expectations for behaviour that is this library's own, such as
 * exact error messages, the host bits a network keeps and the brackets around IPv6 in a socket
 * address.
 */
#include "zov/core/ip.hpp"

#include <gtest/gtest.h>

#include "process.hpp"

namespace zov {
namespace {

// Literals on which this parser and Python's ipaddress agree.
const std::vector<std::string> kAccepted = {
    "0.0.0.0",
    "127.0.0.1",
    "255.255.255.255",
    "1.2.3.4",
    "10.0.0.1",
    "100.64.0.0",
    "::",
    "::1",
    "1::",
    "::ffff:1.2.3.4",
    "::FFFF:1.2.3.4",
    "::ffff:7f00:1",
    "2001:DB8::1",
    "2001:db8:0:0:0:0:2:1",
    "2001:0db8:0000:0000:0000:ff00:0042:8329",
    "1:2:3:4:5:6:7:8",
    "1:2:3:4:5:6:7::",
    "::2:3:4:5:6:7:8",
    "1:2:3:4:5:6:1.2.3.4",
    "::1.2.3.4",
    "::2:3",
    "0:0:0:0:0:0:0:0",
    "fe80::1",
    "1:0:0:1:0:0:0:1",
    "1:0:0:1:0:0:1:1",
    "1:0:1:0:1:0:1:0",
    "64:ff9b::1.2.3.4",
    "::ffff:0:1.2.3.4",
    "1::2:0:0:3",
    "abcd:EF01::0",
    "0::0",
    "1:0::",
};

// Near misses: wrong group counts, leading zeros, stray blanks, and text that belongs to a network
// or socket address. Python has to refuse every entry too; literals on which the two differ cannot
// go here.
const std::vector<std::string> kRefused = {
    "",
    " ",
    "1",
    "1.2.3",
    "1.2.3.4.5",
    "01.2.3.4",
    "1.2.3.04",
    "1.2.3.00",
    "256.1.1.1",
    "1.2.3.1000",
    "1.2.3.-1",
    "1.2.3.4 ",
    " 1.2.3.4",
    "1.2.3.4\n",
    "1..3.4",
    ".1.2.3",
    "1.2.3.",
    "0x1.2.3.4",
    "1.2.3.4:80",
    "1.2.3.4%eth0",
    "+1.2.3.4",
    "\xD9\xA1.2.3.4",
    "[::1]",
    "::1/128",
    "1.2.3.4/8",
    ":",
    ":::",
    "1:::2",
    "1::2::3",
    ":1",
    "1:",
    ":1::",
    "::1:",
    "1:2:3:4:5:6:7",
    "1:2:3:4:5:6:7:8:9",
    "1:2:3:4:5:6:7:8::",
    "::1:2:3:4:5:6:7:8",
    "12345::",
    "g::",
    "::1.2.3",
    "::1.2.3.04",
    "::1.2.3.256",
    "1.2.3.4::",
    "::1.2.3.4:5",
    "::1.2.3.4.5",
    "1:2:3:4:5:6:7:1.2.3.4",
    "1:2:3:4:5:6:1.2.3.4:8",
    "::1 ",
    "\t::1",
    ":: 1",
    "::1\n",
    "[::1]:80",
};

TEST(IpAddress, ParsesLikePythonAndPrintsTheStandardForm) {
  std::vector<std::string> literals = kAccepted;
  // Accepted literals come first, so an index below kAccepted.size() tells which verdict to
  // expect.
  literals.insert(literals.end(), kRefused.begin(), kRefused.end());
  // Per literal: "ok <str()> <inet_ntop>" or "err".
  const auto lines = testing::run_python(R"(
import ipaddress, socket, sys
for text in sys.argv[1:]:
    try:
        ip = ipaddress.ip_address(text)
    except ValueError:
        print('err')
        continue
    family = socket.AF_INET if ip.version == 4 else socket.AF_INET6
    print('ok', ip, socket.inet_ntop(family, ip.packed))
)",
                                         literals);
  // The loop below pairs lines with literals by index, so a script that stopped early must end the
  // test here.
  ASSERT_EQ(lines.size(), literals.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& text = literals[i];
    const bool accepted = i < kAccepted.size();
    // The table itself is checked against the installed Python first, so a disagreement there is
    // not mistaken for a parser failure.
    ASSERT_EQ(lines[i] != "err", accepted) << "python disagrees on '" << text << "'";
    const auto parsed = IpAddress::parse(text);
    ASSERT_EQ(parsed.has_value(), accepted) << "'" << text << "'";
    if (!parsed) {
      EXPECT_EQ(parsed.error().message(), "invalid IP address syntax");
      continue;
    }
    const auto python_str = lines[i].substr(3, lines[i].find(' ', 3) - 3);
    const auto python_ntop = lines[i].substr(lines[i].rfind(' ') + 1);
    // Python 3.11 prints IPv4-mapped addresses in hex groups; the dotted form is the standard one.
    const bool mapped = parsed->is_v6() && parsed->canonical().is_v4();
    // The inet_ntop form is the reference for mapped addresses only. For the rest it is str(),
    // which keeps hex groups for an address such as ::1.2.3.4.
    EXPECT_EQ(parsed->to_string(), mapped ? python_ntop : python_str) << text;
    // Printing and parsing again must give an equal address, family included.
    EXPECT_EQ(IpAddress::parse(parsed->to_string()), parsed) << text;
  }
}

TEST(IpAddress, RefusesWhatPythonAccepts) {
  // A % suffix is refused whether a name, a number or nothing follows it, with the same message as
  // any other malformed address.
  for (const std::string text : {"fe80::1%eth0", "fe80::1%1", "::1%", "ff02::1%lo"}) {
    const auto parsed = IpAddress::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), "invalid IP address syntax");
  }
}

TEST(IpAddress, FamiliesAndBytes) {
  const auto v4 = IpAddress::v4({1, 2, 3, 4});
  EXPECT_TRUE(v4.is_v4());
  EXPECT_FALSE(v4.is_v6());
  EXPECT_EQ(std::vector(v4.bytes().begin(), v4.bytes().end()), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(IpAddress::parse("1.2.3.4"), v4);
  EXPECT_EQ(IpAddress(), IpAddress::v4({0, 0, 0, 0}));

  // The IPv4-mapped layout is ten zero bytes, two 0xff bytes, then the four IPv4 bytes. The groups
  // 102:304 spell the same bytes 1, 2, 3, 4.
  const auto mapped = IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4});
  EXPECT_TRUE(mapped.is_v6());
  EXPECT_EQ(mapped.bytes().size(), 16u);
  EXPECT_EQ(IpAddress::parse("::ffff:102:304"), mapped);
  EXPECT_NE(mapped, v4);  // same host, different family
  EXPECT_EQ(mapped.canonical(), v4);
}

TEST(IpAddress, Classification) {
  struct Case {
    const char* text;
    bool loopback;
    bool unspecified;
    const char* canonical;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, "127.0.0.1"},
      {"127.255.0.9", true, false, "127.255.0.9"},
      {"128.0.0.1", false, false, "128.0.0.1"},
      {"0.0.0.0", false, true, "0.0.0.0"},
      {"::1", true, false, "::1"},
      {"::", false, true, "::"},
      {"::2", false, false, "::2"},
      {"::ffff:127.0.0.1", false, false, "127.0.0.1"},
      {"::ffff:0.0.0.0", false, false, "0.0.0.0"},
      {"::127.0.0.1", false, false, "::7f00:1"},
      {"::ffff:0:127.0.0.1", false, false, "::ffff:0:7f00:1"},
      {"fe80::1", false, false, "fe80::1"},
  };
  for (const auto& c : cases) {
    const auto ip = IpAddress::parse(c.text);
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(ip->is_loopback(), c.loopback) << c.text;
    EXPECT_EQ(ip->is_unspecified(), c.unspecified) << c.text;
    EXPECT_EQ(ip->canonical().to_string(), c.canonical) << c.text;
  }
}

TEST(IpNetwork, ParsesAndContainsLikePython) {
  struct Case {
    const char* network;
    const char* address;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.255.255.255"},
      {"10.0.0.0/8", "11.0.0.0"},
      {"10.1.2.3/8", "10.9.9.9"},
      {"0.0.0.0/0", "255.255.255.255"},
      {"1.2.3.4/32", "1.2.3.4"},
      {"1.2.3.4/32", "1.2.3.5"},
      {"192.168.0.0/23", "192.168.1.255"},
      {"192.168.0.0/23", "192.168.2.0"},
      {"172.16.0.0/12", "172.31.255.255"},
      {"172.16.0.0/12", "172.32.0.0"},
      {"::/0", "::1"},
      {"::/0", "1.2.3.4"},
      {"0.0.0.0/0", "::1"},
      {"0.0.0.0/0", "::ffff:1.2.3.4"},
      {"::ffff:0:0/96", "::ffff:1.2.3.4"},
      {"2001:db8::/33", "2001:db8:7fff::1"},
      {"2001:db8::/33", "2001:db8:8000::"},
      {"fe80::/10", "febf::1"},
      {"fe80::/10", "fec0::"},
      {"::1/128", "::1"},
      {"::1/127", "::"},
      {"fe80::1234/64", "fe80::1"},
  };
  // Flattened to network, address, network, address; the script pairs them up again with its two
  // slices.
  std::vector<std::string> args;
  for (const auto& c : cases) {
    args.push_back(c.network);
    args.push_back(c.address);
  }
  const auto lines = testing::run_python(R"(
import ipaddress, sys
args = sys.argv[1:]
for network, address in zip(args[0::2], args[1::2]):
    net = ipaddress.ip_network(network, strict=False)
    print(net.prefixlen, int(ipaddress.ip_address(address) in net))
)",
                                         args);
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto network = IpNetwork::parse(cases[i].network);
    ASSERT_TRUE(network) << cases[i].network;
    const auto address = IpAddress::parse(cases[i].address);
    ASSERT_TRUE(address) << cases[i].address;
    // Rebuilds the script's line, such as "8 1" for a /8 that holds the address, so prefix and
    // membership are compared together.
    EXPECT_EQ(std::to_string(network->prefix) + " " + (network->contains(*address) ? "1" : "0"), lines[i])
        << cases[i].network << " contains " << cases[i].address;
  }
}

TEST(IpNetwork, KeepsHostBits) {
  const auto network = IpNetwork::parse("10.1.2.3/8");
  ASSERT_TRUE(network);
  EXPECT_EQ(network->address.to_string(), "10.1.2.3");
  EXPECT_EQ(network->prefix, 8u);
}

TEST(IpNetwork, RefusesMalformedText) {
  // Python refuses all of these too, except the netmask form and prefixes with leading zeros.
  const char* refused[] = {
      "10.0.0.0",     "10.0.0.0/",          "/8",          "10.0.0.0/33",   "::/129",
      "10.0.0.0/-1",  "10.0.0.0/+8",        "10.0.0.0/8 ", "10.0.0.0/ 8",   " 10.0.0.0/8",
      "10.0.0.0/8/8", "10.0.0.0/255.0.0.0", "10.0.0.0/08", "::/0128",       "::/00",
      "[::1]/128",    "fe80::1%eth0/64",    "10.0.0/8",    "10.0.0.0/1000", "10.0.0.0/99999999999999999999",
  };
  for (const char* text : refused) EXPECT_FALSE(IpNetwork::parse(text)) << text;
  // The message tells which half was wrong: a bad prefix is a network error, while a bad address
  // before the slash keeps the address parser's own message.
  EXPECT_EQ(IpNetwork::parse("10.0.0.0/33").error().message(), "invalid IP network syntax");
  EXPECT_EQ(IpNetwork::parse("10.0.0/8").error().message(), "invalid IP address syntax");
}

TEST(SocketAddress, Text) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    const char* text;
  };
  // IPv6 text is bracketed so that the port's colon cannot be read as part of the address. A
  // mapped address keeps its IPv6 form here and is not reduced to IPv4.
  const Case cases[] = {
      {"1.2.3.4", 80, "1.2.3.4:80"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"::1", 80, "[::1]:80"},
      {"::ffff:1.2.3.4", 65535, "[::ffff:1.2.3.4]:65535"},
      {"2001:DB8::1", 8443, "[2001:db8::1]:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ((SocketAddress{*IpAddress::parse(c.ip), c.port}.to_string()), c.text);
}

}  // namespace
}  // namespace zov
