/*
 * Checks who may reach the server, from the policy text up to the guard that wraps a request
 * handler. Policy documents are parsed and then applied to peer and local addresses, while
 * separate tables test the Host and Origin rules. The guard test joins these parts by sending
 * built requests through the guard on a private `io_context` and noting whether the inner handler
 * ran. Most tests are tables of inputs and expected results, and for address syntax the expected
 * results come from a Python process.
 */
#include <gtest/gtest.h>

#include "core/network_exposure.hpp"
#include "process.hpp"
#include "zov/core/json.hpp"
#include "scoped_env.hpp"

namespace zov::server {
namespace {

IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

// A gtest ASSERT cannot be used in a function that returns a value, so a failed parse is recorded
// with EXPECT and the caller goes on with a default policy.
NetworkExposurePolicy policy(std::string_view document) {
  auto parsed = parse_network_policy(document);
  EXPECT_TRUE(parsed) << document << ": " << (parsed ? "" : parsed.error().report());
  return parsed ? *parsed : NetworkExposurePolicy{};
}

struct DecisionCase {
  std::string_view document;
  std::string_view peer;
  // The address on which the server took the connection; `nullopt` means it is not known, and then
  // no `localAddresses` entry can match.
  std::optional<std::string_view> local;
  bool allowed;
};

TEST(NetworkExposure, Decisions) {
  const std::vector<DecisionCase> cases = {
      {"{}", "127.0.0.1", std::nullopt, true},
      {"{}", "127.5.6.7", std::nullopt, true},
      {"{}", "::1", std::nullopt, true},
      {"{}", "::ffff:127.0.0.1", std::nullopt, true},
      {"{}", "192.168.1.20", std::nullopt, false},
      {"[]", "192.168.1.20", std::nullopt, false},
      {R"({"allowAll":true})", "192.168.1.20", std::nullopt, true},
      {R"({"sourceNetworks":["10.0.0.0/8"]})", "10.1.2.3", std::nullopt, true},
      {R"({"sourceNetworks":["10.0.0.0/8"]})", "::ffff:10.1.2.3", std::nullopt, true},
      {R"({"sourceNetworks":["10.0.0.0/8"]})", "11.0.0.1", std::nullopt, false},
      {R"({"sourceNetworks":["10.1.2.3/8"]})", "10.200.0.1", std::nullopt, true},
      {R"({"sourceNetworks":["fd00::/8"]})", "fd12::1", std::nullopt, true},
      {R"({"sourceNetworks":["::/0"]})", "10.0.0.1", std::nullopt, false},
      {R"({"localAddresses":["192.168.1.5"]})", "8.8.8.8", "192.168.1.5", true},
      {R"({"localAddresses":["192.168.1.5"]})", "8.8.8.8", "192.168.1.6", false},
      {R"({"localAddresses":["192.168.1.5"]})", "8.8.8.8", "::ffff:192.168.1.5", true},
      {R"({"localAddresses":["192.168.1.5"]})", "8.8.8.8", std::nullopt, false},
      {R"([false, ["10.0.0.0/8"]])", "10.0.0.9", std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::optional<IpAddress> local;
    if (c.local) local = ip(*c.local);
    EXPECT_EQ(is_request_allowed(policy(c.document), ip(c.peer), local), c.allowed)
        << c.document << " peer " << c.peer;
  }
}

struct RefusalCase {
  std::string_view document;
  std::string message;
  std::string cause;  // empty: no cause
};

// Two kinds of refusal are told apart. A document of the wrong shape gives the common message,
// with the parser's reason as its cause. A well-formed document with a bad entry names that entry
// instead. Networks are checked before addresses, so when both are bad the network is reported.
// Columns count from 1 and point at the last character read: in {"allowall":true} the key's
// closing quote is character 11.
TEST(NetworkExposure, DocumentRefusals) {
  const std::string invalid = "ZOV_SERVER_NETWORK_POLICY must be a valid network policy object";
  const std::vector<RefusalCase> cases = {
      {"", invalid, "EOF while parsing a value at line 1 column 1"},
      {R"({"allowall":true})", invalid,
       "unknown field `allowall`, expected one of `allowAll`, `sourceNetworks`, `localAddresses` at line 1 column 11"},
      {R"({"allowAll":true,"allowAll":false})", invalid, "duplicate field `allowAll` at line 1 column 27"},
      {R"({"allowAll":"true"})", invalid, "invalid type: string \"true\", expected a boolean at line 1 column 18"},
      {R"({"allowAll":null})", invalid, "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"sourceNetworks":"10.0.0.0/8"})", invalid,
       "invalid type: string \"10.0.0.0/8\", expected a sequence at line 1 column 30"},
      {R"({"sourceNetworks":null})", invalid, "invalid type: null, expected a sequence at line 1 column 22"},
      {R"({"localAddresses":[1]})", invalid, "invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"(5)", invalid, "invalid type: integer `5`, expected struct NetworkExposurePolicyDocument at line 1 column 1"},
      {R"([true,[],[],1])", invalid, "trailing characters at line 1 column 13"},
      {R"({} {})", invalid, "trailing characters at line 1 column 4"},
      {R"({"sourceNetworks":["10.0.0.1"]})", "invalid source network in ZOV_SERVER_NETWORK_POLICY: 10.0.0.1", ""},
      {R"({"sourceNetworks":["10.0.0.0/33"]})", "invalid source network in ZOV_SERVER_NETWORK_POLICY: 10.0.0.0/33", ""},
      {R"({"sourceNetworks":[" 10.0.0.0/8"]})", "invalid source network in ZOV_SERVER_NETWORK_POLICY:  10.0.0.0/8", ""},
      {R"({"sourceNetworks":["::1/129"]})", "invalid source network in ZOV_SERVER_NETWORK_POLICY: ::1/129", ""},
      {R"({"localAddresses":["127.0.0.1/32"]})", "invalid local address in ZOV_SERVER_NETWORK_POLICY: 127.0.0.1/32",
       "invalid IP address syntax"},
      {R"({"localAddresses":["::1","[::1]"]})", "invalid local address in ZOV_SERVER_NETWORK_POLICY: [::1]",
       "invalid IP address syntax"},
      {R"({"sourceNetworks":["bad"],"localAddresses":["bad"]})", "invalid source network in ZOV_SERVER_NETWORK_POLICY: bad",
       ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_network_policy(c.document);
    ASSERT_FALSE(parsed) << c.document;
    EXPECT_EQ(parsed.error().message(), c.message) << c.document;
    const auto causes = parsed.error().causes();
    // The whole list is compared, so an unexpected extra cause fails the case as well.
    EXPECT_EQ(causes, c.cause.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.cause}) << c.document;
  }
}

// Python's ipaddress judges the entries, within what the policy's forms allow: a network
// is an address, "/" and a decimal prefix length without leading zeros (no netmask);
// neither has a zone index.
constexpr const char* kPythonVerdicts = R"(
import ipaddress, re, sys
for arg in sys.argv[1:]:
    kind, text = arg.split(':', 1)
    try:
        if kind == 'net':
            if '%' in text or not re.fullmatch(r'[^/\s]+/(0|[1-9][0-9]*)', text):
                raise ValueError(text)
            ipaddress.ip_network(text, strict=False)
        else:
            if '%' in text:
                raise ValueError(text)
            ipaddress.ip_address(text)
        print(1)
    except ValueError:
        print(0)
)";

TEST(NetworkExposure, EntriesAgreeWithPythonIpaddress) {
  const std::vector<std::string> entries = {
      "10.0.0.0/8", "10.0.0.1/8", "0.0.0.0/0", "255.255.255.255/32", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/08",
      "10.0.0.0/", "10.0.0.1", "/8", "10.0.0/8", "10.0.0.0.0/8", "010.0.0.0/8", "256.0.0.0/8", "1.2.3.4 /8",
      " 1.2.3.4/8", "::/0", "::1/128", "::1/129", "fe80::/10", "FE80::1/64", "2001:db8::/32", "::ffff:10.0.0.0/104",
      "1:2:3:4:5:6:7:8/64", "1:2:3:4:5:6:7:8:9/64", "1::2::3/64", ":::/0", "[::1]/128", "fe80::1%eth0/64",
      "10.0.0.0/255.0.0.0", "1.2.3.4/24/1", "127.0.0.1", "::1", "::", "0.0.0.0", "1.2.3", "1.2.3.04", "::ffff:1.2.3.4",
      "1:2:3:4:5:6:1.2.3.4", "12345::", "g::1", "fe80::1%eth0", "1.2.3.4/32", "", " ", "localhost",
  };
  std::vector<std::string> args;
  for (const auto& entry : entries) {
    // The script splits at the first colon only, so an IPv6 entry keeps its own colons: net:::/0
    // becomes the kind net and the text ::/0.
    args.push_back("net:" + entry);
    args.push_back("ip:" + entry);
  }
  const auto verdicts = zov::testing::run_python(kPythonVerdicts, args);
  // Has to hold before the loop, which indexes the verdicts without a check.
  ASSERT_EQ(verdicts.size(), args.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Building the document through the JSON type takes care of quoting, so the empty entry and
    // the lone space reach the parser as proper strings.
    const zov::Json networks = {{"sourceNetworks", {entries[i]}}};
    const zov::Json addresses = {{"localAddresses", {entries[i]}}};
    // Entry i was sent as arguments 2i and 2i + 1, network first: entry 3 has its network verdict
    // at 6 and its address verdict at 7.
    EXPECT_EQ(parse_network_policy(networks.dump()).has_value(), verdicts[2 * i] == "1") << "network " << entries[i];
    EXPECT_EQ(parse_network_policy(addresses.dump()).has_value(), verdicts[2 * i + 1] == "1") << "address " << entries[i];
  }
}

TEST(NetworkExposure, AcceptedDocuments) {
  // Blanks around the document are accepted, and the fields may come in either order.
  auto p = policy(R"( {"localAddresses":["127.0.0.1","::1"],"sourceNetworks":["10.0.0.0/8","::1/128"]} )");
  EXPECT_EQ(p.source_networks.size(), 2u);
  EXPECT_EQ(p.local_addresses.size(), 2u);
  EXPECT_FALSE(p.allow_all);
  EXPECT_TRUE(policy("[]").source_networks.empty());
}

TEST(NetworkExposure, LoadFromEnvironment) {
  {
    // Each case has its own block, so one environment ends before the next begins. An unset
    // variable is no error and gives a policy that does not allow everyone.
    testing::ScopedEnv env({"ZOV_"}, {});
    auto p = load_network_policy();
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->allow_all);
  }
  {
    // The byte 0xFF never occurs in UTF-8. The failure is reported as one of reading the variable,
    // not as an invalid policy object.
    testing::ScopedEnv env({"ZOV_"}, {{"ZOV_SERVER_NETWORK_POLICY", "\xff"}});
    auto p = load_network_policy();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "failed to read ZOV_SERVER_NETWORK_POLICY");
  }
}

// A Host may carry a port other than the server's, but it has to be a valid one: [::1]:1 passes,
// while an empty port, x and 99999 (above 65535) are refused. Names match without regard to case,
// and localhost may end in a dot. IPv6 needs brackets and IPv4 must not have them. The shorthand
// 0x7f.1 is not read as 127.0.0.1.
TEST(NetworkExposure, HostAndOriginRules) {
  HostRules rules{{"dev.example"}, 8089};
  const std::vector<std::pair<std::string_view, bool>> hosts = {
      {"127.0.0.1", true},       {"127.0.0.1:8089", true}, {"[::1]", true},          {"[::1]:1", true},
      {"localhost", true},       {"LOCALHOST:3000", true}, {"localhost.", true},     {"dev.example", true},
      {"Dev.Example:1", true},   {"evil.example", false},  {"::1", false},           {"[127.0.0.1]", false},
      {"127.0.0.1:", false},     {"127.0.0.1:x", false},   {"", false},             {"127.0.0.1:99999", false},
      {"localhost.evil", false}, {"0x7f.1", false},
  };
  for (const auto& [host, allowed] : hosts) EXPECT_EQ(is_host_allowed(rules, host), allowed) << host;

  // An http origin without a port means port 80, which here is the server's own port.
  EXPECT_TRUE(is_origin_allowed({{}, 80}, "http://localhost", std::nullopt));
}

struct OriginCase {
  std::string_view origin;
  std::optional<std::string_view> host;  // the request's Host header
  bool allowed;
};

TEST(NetworkExposure, OriginRule) {
  const HostRules rules{{"dev.example"}, 8089};
  const std::vector<OriginCase> cases = {
      // The server's own names with its port, whatever Host the request carries.
      {"http://127.0.0.1:8089", "127.0.0.1:8089", true},
      {"http://127.9.9.9:8089", std::nullopt, true},
      {"http://localhost:8089", "127.0.0.1:8089", true},
      {"http://LOCALHOST.:8089", std::nullopt, true},
      {"http://[::1]:8089", "127.0.0.1:8089", true},
      {"http://[::ffff:127.0.0.1]:8089", std::nullopt, true},
      {"HTTP://dev.example:8089", "127.0.0.1:8089", true},
      {"http://127.0.0.1", "127.0.0.1:8089", false},
      {"http://localhost:1", "127.0.0.1:8089", false},
      // An IP literal passes the Host rule, but a page at another address is not this server.
      {"http://203.0.113.5:8089", "127.0.0.1:8089", false},
      {"http://203.0.113.5:8089", std::nullopt, false},
      {"http://[2001:db8::1]:8089", "[::1]:8089", false},
      {"http://10.1.2.3:8089", "10.1.2.4:8089", false},
      // Same origin: the Origin names exactly what the Host names (default port 80).
      {"http://192.168.1.5:8089", "192.168.1.5:8089", true},
      {"http://[fd00::5]:8089", "[FD00::5]:8089", true},
      {"http://192.168.1.5", "192.168.1.5:80", true},
      {"http://192.168.1.5:80", "192.168.1.5", true},
      {"http://192.168.1.5:8089", "192.168.1.5:8090", false},
      {"http://192.168.1.5:8089", "192.168.1.5", false},
      // Same origin does not rescue a Host the server refuses.
      {"http://evil.example:8089", "evil.example:8089", false},
      {"http://evil.example:8089", "127.0.0.1:8089", false},
      {"http://[127.0.0.1]:8089", std::nullopt, false},
      {"https://127.0.0.1:8089", "127.0.0.1:8089", false},
      {"null", "127.0.0.1:8089", false},
      {"", "127.0.0.1:8089", false},
      {"http://127.0.0.1:8089/", "127.0.0.1:8089", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_origin_allowed(rules, c.origin, c.host), c.allowed) << c.origin << " host " << c.host.value_or("-");
}

// The guard as the router installs it, over a handler that records whether it was reached.
struct GuardCase {
  std::string name;
  std::string document;  // the network policy
  std::optional<std::string> peer;  // none: the request carries no connection information
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  unsigned status;
  std::string body;  // the refusal body; empty when the request must pass
};

// The peer is judged before the Host: the foreign peer that sends no Host at all gets the access
// refusal, not the Host one. A foreign Origin is refused on a POST and on a websocket upgrade, but
// a plain GET with the same Origin goes through.
TEST(NetworkExposure, Guard) {
  // Bodies are compared as text, so the order of the keys and the lack of spaces are part of what
  // is expected.
  const std::string denied = R"({"error":"Access denied","ok":false})";
  const std::string host_refused = R"({"error":"Host not allowed","ok":false})";
  const std::string origin_refused = R"({"error":"Cross-origin request refused","ok":false})";
  const std::string no_connection = R"({"error":"Missing client connection information","ok":false})";
  const std::vector<GuardCase> cases = {
      {"loopback", "{}", "127.0.0.1", "GET", {{"Host", "127.0.0.1:8089"}}, 200, ""},
      {"no connection info, even loopback", "{}", std::nullopt, "GET", {{"Host", "127.0.0.1:8089"}}, 403,
       no_connection},
      {"foreign peer", "{}", "192.0.2.7", "GET", {{"Host", "127.0.0.1:8089"}}, 403, denied},
      {"foreign peer, unknown path too", "{}", "192.0.2.7", "POST", {}, 403, denied},
      {"foreign peer admitted", R"({"sourceNetworks":["192.0.2.0/24"]})", "192.0.2.7", "GET",
       {{"Host", "192.0.2.1:8089"}}, 200, ""},
      {"mapped foreign peer", "{}", "::ffff:192.0.2.7", "GET", {{"Host", "127.0.0.1:8089"}}, 403, denied},
      {"no Host", "{}", "127.0.0.1", "GET", {}, 403, host_refused},
      {"bad Host", "{}", "127.0.0.1", "GET", {{"Host", "evil.example"}}, 403, host_refused},
      {"foreign IP-literal Origin", "{}", "127.0.0.1", "POST",
       {{"Host", "127.0.0.1:8089"}, {"Origin", "http://203.0.113.5:8089"}}, 403, origin_refused},
      {"foreign Origin on an upgrade", "{}", "127.0.0.1", "GET",
       {{"Host", "127.0.0.1:8089"}, {"Upgrade", "websocket"}, {"Origin", "http://203.0.113.5:8089"}}, 403,
       origin_refused},
      {"foreign Origin on a plain GET", "{}", "127.0.0.1", "GET",
       {{"Host", "127.0.0.1:8089"}, {"Origin", "http://203.0.113.5:8089"}}, 200, ""},
      {"same origin", R"({"allowAll":true})", "192.0.2.7", "POST",
       {{"Host", "192.0.2.1:8089"}, {"Origin", "http://192.0.2.1:8089"}}, 200, ""},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    request.path = request.target = "/api/state";
    for (const auto& [name, value] : c.headers) request.headers.add(name, value);
    // Without a peer the connection field is left unset, which has to be refused even though the
    // Host is a loopback address.
    if (c.peer) {
      http::ConnectionInfo info;
      info.peer = asio::ip::tcp::endpoint(asio::ip::make_address(*c.peer), 40000);
      // Both ends of one socket belong to the same address family, so a mapped peer is paired with
      // a mapped local address.
      const char* local = c.peer->starts_with("::ffff:") ? "::ffff:192.0.2.1" : "127.0.0.1";
      info.local = asio::ip::tcp::endpoint(asio::ip::make_address(local), 8089);
      request.connection = info;
    }
    bool reached = false;
    const http::Handler next = [&reached](http::Request) -> asio::awaitable<http::Response> {
      reached = true;
      co_return http::Response::empty(200);
    };
    // The guard, `next` and `reached` are locals that outlive `io.run()`, which matters because
    // the coroutine uses them while it runs.
    const auto guard = network_exposure_guard(policy(c.document), HostRules{{}, 8089}, {});
    asio::io_context io;
    std::optional<http::Response> response;
    asio::co_spawn(io, guard(std::move(request), next), [&](std::exception_ptr, http::Response r) { response = r; });
    // The spawned coroutine makes progress only inside this call. `run` returns once no work is
    // left, so the response is set by then unless the coroutine never completed, which the next
    // check catches.
    io.run();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    // An empty expected body marks a request that must pass, so the handler has to be reached in
    // exactly those cases. This catches a guard that refuses only after the handler has run.
    EXPECT_EQ(reached, c.body.empty()) << c.name;
    EXPECT_EQ(response->body, c.body) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(response->headers.get("content-type"), "application/json") << c.name;
    }
  }
}

}  // namespace
}  // namespace zov::server
