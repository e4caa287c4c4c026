#include <gtest/gtest.h>

#include "velmor/msgpack_observation.hpp"

namespace zov::velmor {
namespace {

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// "ok:<json>", "incomplete", or the error message.
std::string outcome(std::string_view bytes, std::size_t budget) {
  auto observed = observe_msgpack_frame(bytes, budget);
  if (auto* frame = std::get_if<ObservedMsgpackFrame>(&observed)) return "ok:" + frame->value.dump();
  if (std::holds_alternative<IncompleteFrame>(observed)) return "incomplete";
  return std::get<Error>(observed).message();
}

std::string nested(std::size_t arrays, std::string_view inner_hex) {
  return std::string(arrays, static_cast<char>(0x91)) + unhex(inner_hex);
}

TEST(MsgpackObservation, Table) {
  struct Case {
    std::string bytes_hex;
    std::size_t budget;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", 1, "incomplete"},
      {"", 0, "invalid MessagePack budget"},
      {"", 1'048'577, "invalid MessagePack budget"},
      {"c0", 1'048'576, "ok:null"},
      {"930102", 100, "incomplete"},
      {"930102", 3, "MessagePack frame exceeds byte budget"},
      {"01c0", 10, "ok:1"},
      {"cf001fffffffffffff", 16, "ok:9007199254740991"},
      {"d3ffe0000000000001", 16, "ok:-9007199254740991"},
      {"cf0020000000000000", 16, R"(ok:{"$zez":"integer","decimal":"9007199254740992"})"},
      {"d3ffe0000000000000", 16, R"(ok:{"$zez":"integer","decimal":"-9007199254740992"})"},
      {"cfffffffffffffffff", 16, R"(ok:{"$zez":"integer","decimal":"18446744073709551615"})"},
      {"ca7fc00000", 8, R"(ok:{"$zez":"float64","hex":"7ff8000000000000"})"},
      {"cb7ff0000000000000", 16, R"(ok:{"$zez":"float64","hex":"7ff0000000000000"})"},
      {"cb3ff8000000000000", 16, "ok:1.5"},
      {"c40200ff", 8, R"(ok:{"$zez":"binary","hex":"00ff"})"},
      {"c400", 8, R"(ok:{"$zez":"binary","hex":""})"},
      {"82a16201a16102", 16, R"(ok:{"a":2,"b":1})"},
      {"810102", 16, R"(ok:{"$zez":"map","entries":[[1,2]]})"},
      {"81a4247a657a01", 16, R"(ok:{"$zez":"map","entries":[["$zez",1]]})"},
      {"82a17801a17802", 16, R"(ok:{"$zez":"map","entries":[["x",1],["x",2]]})"},
      {"81a1ff01", 16, "invalid UTF-8"},
      {"a1ff", 16, "invalid UTF-8"},
      {"d6ff00000001", 16, R"(ok:{"$zez":"timestamp","nanoseconds":0,"seconds":"1"})"},
      {"d7ffee6b280000000000", 16, "invalid timestamp"},
      {"c70cff00000000ffffffffffffffff", 32, R"(ok:{"$zez":"timestamp","nanoseconds":0,"seconds":"-1"})"},
      {"c705ff0000000000", 16, "invalid timestamp"},
      {"d40501", 16, R"(ok:{"$zez":"extension","code":5,"hex":"01"})"},
      {"d4fe01", 16, R"(ok:{"$zez":"extension","code":-2,"hex":"01"})"},
      {"c1", 16, "wrong msgpack marker Reserved"},
      {"92c1", 16, "incomplete"},  // the marker is only refused in a complete frame
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(unhex(c.bytes_hex), c.budget), c.expected) << c.bytes_hex;
}

TEST(MsgpackObservation, NestingLimits) {
  EXPECT_EQ(outcome(nested(64, "c0"), 1024), "ok:" + std::string(64, '[') + "null" + std::string(64, ']'));
  EXPECT_EQ(outcome(nested(65, "c0"), 1024), "MessagePack nesting limit exceeded");
  EXPECT_EQ(outcome(nested(65, "90"), 1024), "depth limit exceeded");
  EXPECT_EQ(outcome(nested(66, "c0"), 1024), "depth limit exceeded");
}

TEST(MsgpackObservation, FrameLengthStopsAtTheFirstFrame) {
  const std::string two = unhex("92a1610193");  // ["a",1] then the start of another array
  auto observed = observe_msgpack_frame(two, 1024);
  ASSERT_TRUE(std::holds_alternative<ObservedMsgpackFrame>(observed));
  EXPECT_EQ(std::get<ObservedMsgpackFrame>(observed).length, 4u);
  EXPECT_EQ(std::get<ObservedMsgpackFrame>(observed).value.dump(), R"(["a",1])");
}

}  // namespace
}  // namespace zov::velmor
