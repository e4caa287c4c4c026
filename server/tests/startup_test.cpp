/*
 * Starts a real bridge host under a controlled environment and checks what it hands to child
 * processes: the framework URL, a normalised debug flag and the runtime id, but not the secret.
 * Each case gets an emptied base directory and its own environment, and the host is shut down
 * before the next one begins.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "scoped_env.hpp"
#include "startup.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

struct BridgeCase {
  std::map<std::string, std::string> env;  // the server's own environment
  std::string framework_url;
  std::string runtime_debug;  // what the children receive
};

TEST(ZezBridgeHost, ChildEnvironment) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const fs::path base = fs::temp_directory_path() / ("zov-bridge-" + std::to_string(::getpid()));
  // The debug flag is trimmed and compared without regard to case: " TRUE " and "on" give "1",
  // while "2" and an unset variable give "0". Inherited URLs lose to the one passed in, and the
  // IPv6 form must come through unchanged.
  const std::vector<BridgeCase> cases = {
      {{{"ZOV_RUNTIME_DEBUG", " TRUE "}}, "http://127.0.0.1:8089", "1"},
      {{{"ZOV_RUNTIME_DEBUG", "on"}}, "http://127.0.0.1:8089", "1"},
      {{{"ZOV_RUNTIME_DEBUG", "2"}}, "http://127.0.0.1:8089", "0"},
      {{}, "http://127.0.0.1:8089", "0"},
      {{{"ZV_FRAMEWORK_URL", "http://inherited.example:1"},
        {"FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL", "http://inherited.example:2"}},
       "http://127.0.0.1:9000",
       "0"},
      {{}, "http://[::1]:8089", "0"},
      {{{"FRAMEWORK_SHELLS_SECRET", "given-secret"}}, "http://127.0.0.1:8089", "0"},
  };
  for (const auto& c : cases) {
    fs::remove_all(base);
    auto env = c.env;
    env["FRAMEWORK_SHELLS_BASE_DIR"] = base.string();
    env["HOME"] = base.string();
    testing::ScopedEnv scoped({"ZOV_", "ZV_", "FRAMEWORK_SHELLS_"}, env);

    auto bridge = start_zez_bridge_host(ServerConfig{}, c.framework_url);
    ASSERT_TRUE(bridge) << bridge.error().report();
    EXPECT_TRUE(bridge->upstream_base_url.starts_with("http://127.0.0.1:")) << bridge->upstream_base_url;
    // Port 0 would be the request for any free port; the URL has to carry the port actually bound.
    EXPECT_NE(bridge->upstream_base_url, "http://127.0.0.1:0");
    EXPECT_EQ(bridge->child_env.at("ZOV_RUNTIME_DEBUG"), c.runtime_debug) << c.framework_url;
    EXPECT_EQ(bridge->child_env.at("ZV_FRAMEWORK_URL"), c.framework_url);
    EXPECT_EQ(bridge->child_env.at("FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL"), c.framework_url);
    // Children are told the runtime they share, never its secret.
    const auto& runtime = velmor::host_manager(*bridge->host).config;
    EXPECT_EQ(bridge->child_env.at("FRAMEWORK_SHELLS_RUNTIME_ID"), runtime.runtime_id);
    EXPECT_FALSE(bridge->child_env.contains("FRAMEWORK_SHELLS_SECRET"));
    // Holds for the case that supplies a secret too: after the start it is gone from this
    // process's environment, so a child that inherits the environment does not get it.
    EXPECT_EQ(std::getenv("FRAMEWORK_SHELLS_SECRET"), nullptr);
    // The manager itself was made with the framework URL, replacing what the environment held.
    const auto& settings = velmor::host_manager(*bridge->host).settings;
    EXPECT_EQ(settings.framework_url, c.framework_url);
    EXPECT_EQ(settings.zez_socketio_url, c.framework_url);
    // The host is moved into the shutdown, so its config and settings are read before this point.
    EXPECT_TRUE(velmor::shutdown_native_host(std::move(bridge->host)));
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace zov::server
