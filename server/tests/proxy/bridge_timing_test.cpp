#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "captured_stdout.hpp"
#include "proxy/websocket_bridge.hpp"
#include "scoped_env.hpp"
#include "temp_tree.hpp"

namespace zov::server {
namespace {

std::size_t count_timing_events(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("websocket_startup_timing"); at != std::string::npos;
       at = text.find("websocket_startup_timing", at + 1))
    ++count;
  return count;
}

// Each test runs in a process of its own, so the trace-id counter starts at 0.
TEST(BridgeTiming, FirstHundredTwentyEightBridgesOnly) {
  testing::ScopedEnv env({"ZOV_RUNTIME_DEBUG"}, {{"ZOV_RUNTIME_DEBUG", "1"}});
  testing::TempTree dir;
  const std::filesystem::path log = dir.path("out.log");
  {
    test::CapturedStdout captured(log);
    for (int i = 1; i <= 130; ++i) {
      const auto timing = start_bridge_timing("app_websocket");
      EXPECT_EQ(timing.trace_id, static_cast<std::uint64_t>(i));
      record_startup_phase(timing, "downstream_upgraded");
    }
  }
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_EQ(count_timing_events(text.str()), 128u);
  EXPECT_NE(text.str().find("trace_id=128"), std::string::npos);
  EXPECT_EQ(text.str().find("trace_id=129"), std::string::npos);
}

TEST(BridgeTiming, OffLeavesTheCounterAlone) {
  {
    testing::ScopedEnv env({"ZOV_RUNTIME_DEBUG"}, {});
    EXPECT_EQ(start_bridge_timing("x").trace_id, 0u);
    EXPECT_EQ(start_bridge_timing("x").trace_id, 0u);
  }
  testing::ScopedEnv env({"ZOV_RUNTIME_DEBUG"}, {{"ZOV_RUNTIME_DEBUG", "true"}});
  EXPECT_EQ(start_bridge_timing("x").trace_id, 1u);
}

}  // namespace
}  // namespace zov::server
