// Socket.io arguments to service values and back.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "web/socket_payloads.hpp"

namespace zov::worker {
namespace {

// The decoder gets a pointer to the attachments, not a copy. The default empty list is a temporary
// that lives until the caller's full expression ends, long enough for the decoding.
Result<ServiceValue> event_argument(std::string_view text, const std::vector<std::string>& attachments = {}) {
  return decode_event_argument({text, &attachments});
}

std::string error_of(const Result<ServiceValue>& value) { return value ? "<decoded>" : value.error().message(); }

ServiceValue bin(std::string bytes) { return ServiceValue(Binary{std::move(bytes)}); }

TEST(SocketPayloads, EventArgumentTable) {
  // `expected` is itself a Result, so one table can hold rows that decode and rows that fail.
  struct Case {
    const char* text;
    std::vector<std::string> attachments;
    Result<ServiceValue> expected;
  };
  // Only the first argument after the event name is returned, and nil if there is none. The later
  // ones are dropped but still have to parse: {"x":} in second place fails the whole event, at
  // column 16 where the value should start. Integers stay exact up to 18446744073709551615 and
  // down to -9223372036854775808; beyond that they turn into doubles, and "-0" becomes the double
  // -0.0 so that its sign is kept.
  const std::vector<Case> cases = {
      {R"(["save",{"a":1},"extra"])", {}, ServiceValue(ValueMap{{"a", 1}})},
      {R"(["save",1,{"deep":[[[{}]]]},[1,2]])", {}, ServiceValue(1)},
      {R"(["save"])", {}, ServiceValue()},
      {R"(["save"]x)", {}, fail("trailing characters at line 1 column 9")},
      {R"([])", {}, fail("first element not found")},
      {R"(["save",])", {}, fail("trailing comma at line 1 column 9")},
      {R"(["save",1,)", {}, fail("EOF while parsing a value at line 1 column 10")},
      {R"(["save",1]x)", {}, fail("trailing characters at line 1 column 11")},
      {R"(["save",1,{"x":}])", {}, fail("expected value at line 1 column 16")},
      // Placeholders take the attachments in arrival order, whatever "num" says.
      {R"(["b",{"blob":{"_placeholder":true,"num":1},"head":{"_placeholder":true,"num":0}}])",
       {"first", "second"},
       ServiceValue(ValueMap{{"blob", bin("first")}, {"head", bin("second")}})},
      // Without attachments a placeholder-shaped object is an ordinary map.
      {R"(["b",{"_placeholder":true,"num":0}])", {}, ServiceValue(ValueMap{{"_placeholder", true}, {"num", 0}})},
      // Once the attachments are used up, likewise.
      {R"(["b",[{"_placeholder":true,"num":0},{"_placeholder":true,"num":0}]])",
       {"only"},
       ServiceValue(ValueArray{bin("only"), ServiceValue(ValueMap{{"_placeholder", true}, {"num", 0}})})},
      {R"(["b",{"_placeholder":false,"num":0}])", {"x"}, fail("expected a binary placeholder")},
      {R"(["b",{"_placeholder":true,"id":0}])", {"x"}, fail("expected a binary placeholder")},
      {R"(["b",{"_placeholder":true,"num":-1}])", {"x"}, fail("expected a binary placeholder")},
      {R"(["b",{"_placeholder":true,"num":0,"more":1}])", {"x"}, fail("expected a binary placeholder")},
      // "_placeholder" only counts as the first key.
      {R"(["b",{"a":1,"_placeholder":true}])", {"x"}, ServiceValue(ValueMap{{"a", 1}, {"_placeholder", true}})},
      // Placeholders in dropped arguments consume nothing.
      {R"(["b",1,{"_placeholder":true,"num":0}])", {"x"}, ServiceValue(1)},
      // Repeated keys are kept as two entries.
      {R"(["r",{"k":1,"k":2}])", {}, ServiceValue(ValueMap{{"k", 1}, {"k", 2}})},
      {R"(["n",[9223372036854775807,9223372036854775808,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1.5,-0,1e2]])",
       {},
       ServiceValue(ValueArray{ServiceValue(std::uint64_t{9223372036854775807ULL}),
                               ServiceValue(std::uint64_t{9223372036854775808ULL}),
                               ServiceValue(~std::uint64_t{0}), ServiceValue(18446744073709551616.0),
                               ServiceValue(std::numeric_limits<std::int64_t>::min()),
                               ServiceValue(-9223372036854775809.0), ServiceValue(1.5), ServiceValue(-0.0),
                               ServiceValue(100.0)})},
      {R"(["n",NaN])", {}, fail("expected value at line 1 column 6")},
      {R"(["s","caf\u00e9 \ud83d\ude00",null,true])", {}, ServiceValue("caf\xC3\xA9 \xF0\x9F\x98\x80")},
  };
  for (const auto& c : cases) {
    auto got = event_argument(c.text, c.attachments);
    // The expected side picks the check. The ASSERT must come before the dereference, as a failed
    // result holds no value.
    if (c.expected) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_EQ(error_of(got), c.expected.error().message()) << c.text;
    }
  }
}

TEST(SocketPayloads, NestingOf128Levels) {
  // The event array itself is level 1, so only levels - 1 brackets are added: nested(3) gives
  // ["d",[[]]].
  auto nested = [](int levels) {
    return std::string(R"(["d",)") + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "]";
  };
  EXPECT_TRUE(event_argument(nested(128)));
  // The text before the inner brackets takes 5 columns, so the 128th of them, which opens level
  // 129, stands in column 133. The error points at the bracket that goes too deep.
  EXPECT_EQ(error_of(event_argument(nested(129))), "recursion limit exceeded at line 1 column 133");
}

TEST(SocketPayloads, ConnectAuth) {
  // A client that sends no auth gives nil, not an error; the codec check can then treat it like
  // any other auth value.
  EXPECT_EQ(*decode_connect_auth(std::nullopt), ServiceValue());
  EXPECT_EQ(*decode_connect_auth(R"("msgpack-v1")"), ServiceValue("msgpack-v1"));
  EXPECT_EQ(*decode_connect_auth(R"({"rpcCodec":"msgpack-v1","b":[1],"a":null})"),
            ServiceValue(ValueMap{{"rpcCodec", "msgpack-v1"}, {"b", ServiceValue(ValueArray{1})}, {"a", ServiceValue()}}));
  // A connect packet has no attachments to fill in, so an object shaped like a placeholder stays
  // an ordinary map.
  EXPECT_EQ(*decode_connect_auth(R"({"_placeholder":true,"num":0})"),
            ServiceValue(ValueMap{{"_placeholder", true}, {"num", 0}}));
  // White space around the value is accepted, but any other character after it is an error, as the
  // next check shows.
  EXPECT_EQ(*decode_connect_auth(" {} \n"), ServiceValue(ValueMap{}));
  EXPECT_EQ(decode_connect_auth("{}x").error().message(), "trailing characters at line 1 column 3");
  EXPECT_EQ(decode_connect_auth("{").error().message(), "EOF while parsing an object at line 1 column 1");
}

TEST(SocketPayloads, OutgoingArguments) {
  // With an event, its name becomes the first element of the array; with nullopt the array holds
  // the value alone.
  struct Case {
    ServiceValue value;
    std::optional<std::string_view> event;
    std::string text;
    std::vector<std::string> attachments;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN and infinity have no JSON form and are written as null, so they do not survive a round
  // trip. Whole doubles keep their ".0", which lets the receiver tell them from integers. Invalid
  // text travels as an attachment like a binary, because JSON text could not carry its bytes;
  // "num" counts both kinds together in the order they are met. Repeated keys are both written.
  const std::vector<Case> cases = {
      {ServiceValue(ValueMap{{"ok", true}}), std::nullopt, R"([{"ok":true}])", {}},
      {bin("abc"), std::nullopt, R"([{"_placeholder":true,"num":0}])", {"abc"}},
      {ServiceValue(), "rpc.notify", R"(["rpc.notify",null])", {}},
      {ServiceValue(ValueArray{nan, 1.0, 0.1, 1e21, -2.5e-7, 1.5f, std::numeric_limits<double>::infinity()}),
       std::nullopt,
       R"([[null,1.0,0.1,1e+21,-2.5e-07,1.5,null]])",
       {}},
      {ServiceValue(ValueArray{ServiceValue(~std::uint64_t{0}), ServiceValue(std::numeric_limits<std::int64_t>::min())}),
       std::nullopt,
       R"([[18446744073709551615,-9223372036854775808]])",
       {}},
      {ServiceValue(ValueMap{{"b", bin("1")}, {"t", ServiceValue(InvalidText{"\xff"})}, {"s", "a\"\\\n\x01/é"}}),
       "ev",
       R"(["ev",{"b":{"_placeholder":true,"num":0},"t":{"_placeholder":true,"num":1},"s":"a\"\\\n\u0001/é"}])",
       {"1", "\xff"}},
      {ServiceValue(ValueMap{{"k", 1}, {"k", 2}}), std::nullopt, R"([{"k":1,"k":2}])", {}},
  };
  for (const auto& c : cases) {
    auto args = encode_socket_args(c.value, c.event);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->text, c.text);
    // The attachments are compared as a list, so their order is checked too; it has to follow the
    // "num" values in the text.
    EXPECT_EQ(args->attachments, c.attachments) << c.text;
  }
  // An extension value has no counterpart in JSON or among the attachments, so encoding fails
  // instead of dropping it or sending null.
  EXPECT_FALSE(encode_socket_args(ServiceValue(Extension{1, "x"})));
}

// What goes out comes back as the same value.
TEST(SocketPayloads, RoundTrip) {
  // The first binary contains a zero byte, hence the explicit length of 2. The second lies deeper,
  // inside a map, so the encoder has to number attachments across levels.
  const ServiceValue value(ValueMap{{"jsonrpc", "2.0"},
                                    {"id", 7},
                                    {"params", ServiceValue(ValueArray{bin(std::string("\0\1", 2)), -3, 0.25, "x",
                                                                       ServiceValue(ValueMap{{"z", bin("zz")}})})}});
  auto args = encode_socket_args(value, "rpc");
  ASSERT_TRUE(args);
  // The decoder hands out attachments in arrival order, so this only works if the encoder lists
  // them in the order of their placeholders: the two bytes first, then "zz". Swapped, both would
  // still decode, but to the wrong places.
  auto back = decode_event_argument({args->text, &args->attachments});
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, value);
}

}  // namespace
}  // namespace zov::worker
