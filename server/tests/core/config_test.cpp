/*
 * Loads the server configuration from a controlled environment and checks addresses, ports, app
 * roots, project root and allowed hosts, along with the error texts for bad values. Each loading
 * test puts a ScopedEnv in place first, then calls load_server_config, which reads the process
 * environment. The tables pair a set of variables with the expected outcome, and every row gets
 * its own environment. Two further checks cover how framework_url writes an address and port.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/server_config.hpp"
#include "scoped_env.hpp"

namespace zov::server {
namespace {

// Names and name beginnings that could change the result if they leaked in from the shell running
// the tests. HOME is among them, so every test that loads a configuration sets its own.
const std::vector<std::string> kCleared = {"ZOV_", "ZV_", "XDG_", "FRAMEWORK_SHELLS_", "HOME", "TMPDIR"};

std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf);
}

// Turns addresses into text, so that a failed comparison prints something readable.
std::vector<std::string> texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

TEST(ServerConfig, DefaultsWithNothingSet) {
  testing::ScopedEnv env(kCleared, {{"HOME", "/home/u"}});
  auto config = load_server_config();
  ASSERT_TRUE(config) << config.error().report();
  EXPECT_EQ(config->host, "127.0.0.1");
  EXPECT_EQ(texts(config->bind_hosts), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(config->internal_host.to_string(), "127.0.0.1");
  EXPECT_EQ(config->port, 8089);
  EXPECT_EQ(config->project_root, cwd());
  ASSERT_EQ(config->app_roots.size(), 2u);
  EXPECT_EQ(config->app_roots[0].kind, "builtin");
  // The builtin root follows the working directory and the user_local one follows HOME, so the two
  // defaults move independently.
  EXPECT_EQ(config->app_roots[0].path, std::filesystem::path(cwd()) / "app" / "apps");
  EXPECT_EQ(config->app_roots[1].kind, "user_local");
  EXPECT_EQ(config->app_roots[1].path, "/home/u/.local/share/zov/apps");
  // By default no source network is listed and allow_all is off.
  EXPECT_FALSE(config->network_policy.allow_all);
  EXPECT_TRUE(config->network_policy.source_networks.empty());
  EXPECT_TRUE(config->allowed_hosts.empty());
  EXPECT_EQ(framework_url(config->internal_host, config->port), "http://127.0.0.1:8089");
}

// One environment with the addresses to listen on and the single address the server uses to reach
// itself.
struct AddressCase {
  std::map<std::string, std::string> env;
  std::vector<std::string> bind_hosts;
  std::string internal_host;
};

TEST(ServerConfig, BindAndInternalHosts) {
  const std::vector<AddressCase> cases = {
      {{{"ZOV_SERVER_HOST", "0.0.0.0"}}, {"0.0.0.0"}, "127.0.0.1"},
      {{{"ZOV_SERVER_BIND_HOSTS", R"(["127.0.0.1","::1","127.0.0.1"])"}}, {"127.0.0.1", "::1"}, "127.0.0.1"},
      {{{"ZOV_SERVER_BIND_HOSTS", R"(["::"])"}}, {"::"}, "::1"},
      {{{"ZOV_SERVER_BIND_HOSTS", R"(["192.168.1.5"])"}}, {"192.168.1.5"}, "192.168.1.5"},
      {{{"ZOV_SERVER_BIND_HOSTS", R"( [ "::", "0.0.0.0" ] )"}}, {"::", "0.0.0.0"}, "127.0.0.1"},
      {{{"ZOV_SERVER_BIND_HOSTS", R"(["127.0.0.1","::ffff:127.0.0.1"])"}}, {"127.0.0.1", "::ffff:127.0.0.1"},
       "127.0.0.1"},
      {{{"ZOV_SERVER_BIND_HOSTS", R"(["10.0.0.1"])"}, {"ZOV_SERVER_INTERNAL_HOST", "10.9.9.9"}}, {"10.0.0.1"},
       "10.9.9.9"},
      {{{"ZOV_SERVER_HOST", "not an address"}, {"ZOV_SERVER_BIND_HOSTS", R"(["127.0.0.1"])"}}, {"127.0.0.1"},
       "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto values = c.env;
    values["HOME"] = "/home/u";
    testing::ScopedEnv env(kCleared, values);
    auto config = load_server_config();
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(texts(config->bind_hosts), c.bind_hosts);
    EXPECT_EQ(config->internal_host.to_string(), c.internal_host);
  }
}

TEST(ServerConfig, FrameworkUrlBracketsIpv6) {
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(framework_url(*IpAddress::parse("::1"), 8089), "http://[::1]:8089");
  EXPECT_EQ(framework_url(*IpAddress::parse("10.0.0.2"), 1), "http://10.0.0.2:1");
}

struct FailureCase {
  std::map<std::string, std::string> env;
  std::string message;
  // True when the message wraps an underlying error, such as one from a parser, and false when the
  // rule itself was broken.
  bool has_cause;
};

TEST(ServerConfig, Failures) {
  // Names such as localhost are not resolved, and addresses with blanks, a zone or brackets are
  // refused. A variable set to the empty string counts as set, so it fails and does not fall back
  // to the default. A bad ZOV_SERVER_PORT likewise fails although ZV_PORT holds a good value.
  // Messages name the main variable even when the value came from another: a bad ZOV_SERVER_HOST
  // is reported under ZOV_SERVER_BIND_HOSTS, and a bad ZV_PORT under ZOV_SERVER_PORT.
  const std::vector<FailureCase> cases = {
      {{{"ZOV_SERVER_HOST", "localhost"}}, "invalid bind address in ZOV_SERVER_BIND_HOSTS: localhost", true},
      {{{"ZOV_SERVER_BIND_HOSTS", "[]"}}, "ZOV_SERVER_BIND_HOSTS must contain at least one address", false},
      {{{"ZOV_SERVER_BIND_HOSTS", "127.0.0.1"}}, "ZOV_SERVER_BIND_HOSTS must be a JSON string array", true},
      {{{"ZOV_SERVER_BIND_HOSTS", ""}}, "ZOV_SERVER_BIND_HOSTS must be a JSON string array", true},
      {{{"ZOV_SERVER_BIND_HOSTS", "null"}}, "ZOV_SERVER_BIND_HOSTS must be a JSON string array", true},
      {{{"ZOV_SERVER_BIND_HOSTS", "[1]"}}, "ZOV_SERVER_BIND_HOSTS must be a JSON string array", true},
      {{{"ZOV_SERVER_BIND_HOSTS", R"([" 127.0.0.1"])"}}, "invalid bind address in ZOV_SERVER_BIND_HOSTS:  127.0.0.1",
       true},
      {{{"ZOV_SERVER_BIND_HOSTS", R"(["fe80::1%eth0"])"}}, "invalid bind address in ZOV_SERVER_BIND_HOSTS: fe80::1%eth0",
       true},
      {{{"ZOV_SERVER_BIND_HOSTS", R"(["[::1]"])"}}, "invalid bind address in ZOV_SERVER_BIND_HOSTS: [::1]", true},
      {{{"ZOV_SERVER_INTERNAL_HOST", "localhost"}}, "ZOV_SERVER_INTERNAL_HOST must be an exact IP address", true},
      {{{"ZOV_SERVER_NETWORK_POLICY", "{"}}, "ZOV_SERVER_NETWORK_POLICY must be a valid network policy object", true},
      {{{"ZOV_SERVER_PORT", " 9000"}}, "ZOV_SERVER_PORT must be a valid u16 port", true},
      {{{"ZOV_SERVER_PORT", "-1"}}, "ZOV_SERVER_PORT must be a valid u16 port", true},
      {{{"ZOV_SERVER_PORT", "65536"}}, "ZOV_SERVER_PORT must be a valid u16 port", true},
      {{{"ZOV_SERVER_PORT", ""}}, "ZOV_SERVER_PORT must be a valid u16 port", true},
      {{{"ZOV_SERVER_PORT", "abc"}, {"ZV_PORT", "9100"}}, "ZOV_SERVER_PORT must be a valid u16 port", true},
      {{{"ZV_PORT", "x"}}, "ZOV_SERVER_PORT must be a valid u16 port", true},
      {{{"HOME", "relative"}}, "invalid ZOV path configuration: HOME must be an absolute path: relative/.cache",
       false},
  };
  for (const auto& c : cases) {
    auto values = c.env;
    // Adds HOME only where the row has none; a plain assignment would overwrite the relative HOME
    // that the last row tests.
    values.try_emplace("HOME", "/home/u");
    testing::ScopedEnv env(kCleared, values);
    auto config = load_server_config();
    ASSERT_FALSE(config) << c.message;
    EXPECT_EQ(config.error().message(), c.message);
    EXPECT_EQ(!config.error().causes().empty(), c.has_cause) << c.message;
  }
}

TEST(ServerConfig, Ports) {
  // A plus sign and leading zeros are accepted, and both ends of the range, 0 and 65535, are
  // valid. When both variables are set, ZOV_SERVER_PORT wins over ZV_PORT.
  const std::vector<std::pair<std::map<std::string, std::string>, int>> cases = {
      {{{"ZOV_SERVER_PORT", "+9000"}}, 9000},
      {{{"ZOV_SERVER_PORT", "0"}}, 0},
      {{{"ZOV_SERVER_PORT", "65535"}}, 65535},
      {{{"ZOV_SERVER_PORT", "007"}}, 7},
      {{{"ZV_PORT", "9100"}}, 9100},
      {{{"ZOV_SERVER_PORT", "9001"}, {"ZV_PORT", "9100"}}, 9001},
  };
  for (const auto& [values, port] : cases) {
    auto all = values;
    all["HOME"] = "/home/u";
    testing::ScopedEnv env(kCleared, all);
    auto config = load_server_config();
    ASSERT_TRUE(config) << config.error().report();
    EXPECT_EQ(config->port, port);
  }
}

TEST(ServerConfig, AppRootsFromTheEnvironment) {
  // With the variable set the data directory is never resolved, so a bad HOME does not matter.
  testing::ScopedEnv env(kCleared, {{"ZOV_SERVER_APP_ROOTS", "/a::/c:/d"}, {"HOME", "relative"}});
  auto config = load_server_config();
  ASSERT_TRUE(config) << config.error().report();
  std::vector<std::pair<std::string, std::string>> roots;
  for (const auto& root : config->app_roots) roots.emplace_back(root.kind, root.path.string());
  // The kind comes from the position in the list: first builtin, second user_local, then extra_
  // with the index counted from zero. The empty part between the two colons keeps its place, so /c
  // is still extra_2.
  EXPECT_EQ(roots, (std::vector<std::pair<std::string, std::string>>{
                       {"builtin", "/a"}, {"user_local", ""}, {"extra_2", "/c"}, {"extra_3", "/d"}}));
}

TEST(ServerConfig, ProjectRootIsUsedUnchanged) {
  // The value is neither trimmed nor made absolute, and an empty string is kept as given, where an
  // unset variable would give the working directory.
  for (std::string value : {"relative/dir", "", " /spaced "}) {
    testing::ScopedEnv env(kCleared, {{"ZOV_SERVER_PROJECT_ROOT", value}, {"HOME", "/home/u"}});
    auto config = load_server_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->project_root, value);
  }
}

TEST(ServerConfig, AllowedHostsAreTrimmedAndLowered) {
  // Splitting at the commas gives three parts. The first loses its blanks, its capitals and the
  // final dot, the empty one is skipped, and the last passes unchanged.
  testing::ScopedEnv env(kCleared, {{"ZOV_SERVER_ALLOWED_HOSTS", " Dev.Example. ,,b.example"}, {"HOME", "/h"}});
  auto config = load_server_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->allowed_hosts, (std::vector<std::string>{"dev.example", "b.example"}));
}

}  // namespace
}  // namespace zov::server
