// Service values and their bounded MessagePack codec, with python3-msgpack as the oracle.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code_zov/values/json_values.hpp"
#include "code_zov/values/msgpack_codec.hpp"
#include "process.hpp"
#include "zov/core/crypto.hpp"

namespace zov::worker {
namespace {

std::string hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Turns each pair of hex digits into a byte: "7f" becomes 0x7f. A last digit without a partner is
// ignored.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Uses EXPECT, since ASSERT can't leave a function that returns a value. After a failed write the
// caller still gets whatever the buffer holds, with the failure already recorded.
std::string encode(const ServiceValue& value) {
  BoundedBuffer buffer = pipe_frame_buffer();
  auto written = write_service_value(buffer, value);
  EXPECT_TRUE(written) << (written ? "" : written.error().message());
  return buffer.bytes;
}

Result<ServiceValue> decode(std::string_view bytes) { return decode_msgpack_value(bytes, {kFrameByteLimit}); }

// Success is turned into a text as well, so one table can hold both kinds of outcome.
std::string decode_error(std::string_view bytes) {
  auto value = decode(bytes);
  return value ? std::string("<decoded>") : value.error().message();
}

// Counts every array including the empty innermost one: 1 gives [], 3 gives [[[]]].
ServiceValue nested_arrays(int levels) {
  ServiceValue value{ValueArray{}};
  for (int i = 1; i < levels; ++i) value = ServiceValue(ValueArray{std::move(value)});
  return value;
}

// python3-msgpack packs each Python literal; ours must give the same bytes.
TEST(ServiceValueCodec, EncodesAsPythonMsgpackDoes) {
  // The values sit on both sides of each point where the header changes: 15 and 16 entries, 31 and
  // 32 characters, 255 and 256, 65535 and 65536, and the same for negative integers. An off-by-one
  // in choosing a width shows as different bytes.
  const std::vector<std::pair<std::string, ServiceValue>> cases = {
      {"None", ServiceValue()},
      {"True", ServiceValue(true)},
      {"False", ServiceValue(false)},
      {"0", ServiceValue(0)},
      {"127", ServiceValue(127)},
      {"128", ServiceValue(128)},
      {"255", ServiceValue(255)},
      {"256", ServiceValue(256)},
      {"65535", ServiceValue(65535)},
      {"65536", ServiceValue(65536)},
      {"2**32", ServiceValue(std::uint64_t{1} << 32)},
      {"2**64-1", ServiceValue(~std::uint64_t{0})},
      {"-1", ServiceValue(-1)},
      {"-32", ServiceValue(-32)},
      {"-33", ServiceValue(-33)},
      {"-128", ServiceValue(-128)},
      {"-129", ServiceValue(-129)},
      {"-32768", ServiceValue(-32768)},
      {"-32769", ServiceValue(-32769)},
      {"-2**31", ServiceValue(std::int64_t{-2147483648LL})},
      {"-2**31-1", ServiceValue(std::int64_t{-2147483649LL})},
      {"-2**63", ServiceValue(std::numeric_limits<std::int64_t>::min())},
      {"1.5", ServiceValue(1.5)},
      {"''", ServiceValue("")},
      {"'a'*31", ServiceValue(std::string(31, 'a'))},
      {"'a'*32", ServiceValue(std::string(32, 'a'))},
      {"'a'*255", ServiceValue(std::string(255, 'a'))},
      {"'a'*256", ServiceValue(std::string(256, 'a'))},
      {"'a'*65536", ServiceValue(std::string(65536, 'a'))},
      {"'caf\\u00e9'", ServiceValue("caf\xC3\xA9")},
      {"b''", ServiceValue(Binary{})},
      {"b'x'*256", ServiceValue(Binary{std::string(256, 'x')})},
      {"b'x'*65536", ServiceValue(Binary{std::string(65536, 'x')})},
      {"list(range(15))",
       [] {
         ValueArray a;
         for (int i = 0; i < 15; ++i) a.emplace_back(i);
         return ServiceValue(a);
       }()},
      {"list(range(16))",
       [] {
         ValueArray a;
         for (int i = 0; i < 16; ++i) a.emplace_back(i);
         return ServiceValue(a);
       }()},
      {"list(range(65536))",
       [] {
         // 65,536 items are one more than a two-byte count can hold, which forces the four-byte
         // header.
         ValueArray a;
         for (int i = 0; i < 65536; ++i) a.emplace_back(i);
         return ServiceValue(a);
       }()},
      {"{str(i): i for i in range(15)}",
       [] {
         ValueMap m;
         // A Python dict packs in insertion order, so the map is filled in the same order. The
         // last case, with 'b' ahead of 'a', would differ if the encoder sorted its keys.
         for (int i = 0; i < 15; ++i) m.emplace_back(std::to_string(i), i);
         return ServiceValue(m);
       }()},
      {"{str(i): i for i in range(16)}",
       [] {
         ValueMap m;
         for (int i = 0; i < 16; ++i) m.emplace_back(std::to_string(i), i);
         return ServiceValue(m);
       }()},
      {"{'b': [1, {'c': None}], 'a': b'\\x00'}",
       ServiceValue(ValueMap{{"b", ServiceValue(ValueArray{1, ServiceValue(ValueMap{{"c", ServiceValue()}})})},
                             {"a", ServiceValue(Binary{std::string(1, '\0')})}})},
  };
  std::vector<std::string> expressions;
  for (const auto& [expression, value] : cases) expressions.push_back(expression);
  // One Python process packs all the expressions and prints one line of hex for each, in order.
  // use_bin_type gives bytes objects their own markers instead of packing them as text.
  const auto lines = testing::run_python(
      "import sys, msgpack\nfor e in sys.argv[1:]: print(msgpack.packb(eval(e), use_bin_type=True).hex())",
      expressions);
  // The loop indexes both lists together, so a missing line has to stop the test here.
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(hex(encode(cases[i].second)), lines[i]) << cases[i].first;
    // Two hex digits stand for one byte, and the size computed without writing must match it.
    EXPECT_EQ(encoded_size(cases[i].second), lines[i].size() / 2) << cases[i].first;
    // Decodes Python's bytes and not our own, so a mistake shared by our encoder and decoder can't
    // hide itself.
    auto back = decode(unhex(lines[i]));
    ASSERT_TRUE(back) << cases[i].first << ": " << back.error().message();
    EXPECT_EQ(*back, cases[i].second) << cases[i].first;
  }
}

TEST(ServiceValueCodec, ShortestFormsOfTheEdgeCases) {
  EXPECT_EQ(hex(encode(ServiceValue(127))), "7f");
  EXPECT_EQ(hex(encode(ServiceValue(128))), "cc80");
  EXPECT_EQ(hex(encode(ServiceValue(-33))), "d0df");
  // The one-byte text header is 0xa0 plus the length, and 0xa0 + 31 is 0xbf. At 32 the length
  // moves to a byte of its own, 0x20, after the marker 0xd9.
  EXPECT_EQ(encode(ServiceValue(std::string(31, 'x'))).substr(0, 1), "\xbf");
  EXPECT_EQ(hex(encode(ServiceValue(std::string(32, 'x'))).substr(0, 2)), "d920");
  ValueMap fifteen;
  for (int i = 0; i < 15; ++i) fifteen.emplace_back(std::to_string(i), i);
  // 0x80 plus 15 pairs. The sixteenth pair no longer fits in the marker, so the next header is
  // 0xde followed by the two-byte count 0x0010.
  EXPECT_EQ(hex(encode(ServiceValue(fifteen)).substr(0, 1)), "8f");
  fifteen.emplace_back("15", 15);
  EXPECT_EQ(hex(encode(ServiceValue(fifteen)).substr(0, 3)), "de0010");
  EXPECT_EQ(hex(encode(ServiceValue(1.5f))), "ca3fc00000");
  // Text that isn't valid UTF-8 goes out as binary: marker 0xc4, length 1 and the byte itself.
  EXPECT_EQ(hex(encode(ServiceValue(InvalidText{"\xff"}))), "c401ff");
  // Two bytes of data have a fixed-size marker of their own, 0xd5, followed by the type 5 and the
  // data. The encoder writes extensions although the decoder refuses them.
  EXPECT_EQ(hex(encode(ServiceValue(Extension{5, "ab"}))), "d5056162");
}

TEST(ServiceValueCodec, DecoderTable) {
  struct Case {
    // Inputs with a zero byte are built with an explicit length, because a literal alone would end
    // there. Some literals are split after an escape, since a hex escape takes every hex digit
    // that follows: the "a" would join the \xa1 before it.
    std::string bytes;
    std::string expected;  // the error text, or "<decoded>"
  };
  // For the node budget, the map's own node comes off first. 500,000 pairs need 1,000,000 more and
  // are refused on the header alone, while 499,999 get past that check and fail only for want of
  // bytes. For the UTF-8 cases, "ab" takes indexes 0 and 1, so the character cut short is reported
  // from index 2.
  const std::vector<Case> cases = {
      {"\xc1", "reserved MessagePack marker"},
      {std::string("\xd4\x01\x00", 3), "MessagePack extension marker unsupported"},
      {"\xc7\x01\x01x", "MessagePack extension marker unsupported"},
      {"\x91\xd8", "MessagePack extension marker unsupported"},  // inside a container too
      {"\x82\xa1"
       "a\x01\xa1"
       "a\x02",
       "duplicate map key"},
      {"\x81\x01\x02", "map keys must be UTF-8 strings"},
      {"\x81\x91\xa1x\x01", "map keys must be UTF-8 strings"},
      {std::string("\xdd\x00\x0f\x42\x40", 5), "container node budget exceeded"},  // 1,000,000 items
      {std::string("\xdf\x00\x07\xa1\x20", 5), "container node budget exceeded"},  // 500,000 pairs
      {std::string("\xdf\x00\x07\xa1\x1f", 5), "failed to fill whole buffer"},     // 499,999 pairs pass
      {"\xa3"
       "ab",
       "failed to fill whole buffer"},
      {"", "failed to fill whole buffer"},
      {std::string("\xdb\x02\x00\x00\x00", 5), "frame byte limit exceeded"},  // a declared length beyond the limit
      {"\xa2\xc3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xa4"
       "ab\xe2\x82",
       "incomplete utf-8 byte sequence from index 2"},
      {"\xa3\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\x92\x01\xa1z", "<decoded>"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.expected) << hex(c.bytes);
}

TEST(ServiceValueCodec, IntegersKeepTheirSignedOrUnsignedForm) {
  EXPECT_EQ(*decode(std::string("\xd0\x05", 2)), ServiceValue(std::uint64_t{5}));
  // A number that isn't negative is kept as unsigned even when a signed marker carried it, so
  // equal numbers have one form whatever the sender's choice of marker.
  EXPECT_TRUE(decode(std::string("\xd0\x05", 2))->get_if<std::uint64_t>() != nullptr);
  // 0xfb is 251 unsigned, and 251 - 256 is -5.
  EXPECT_EQ(*decode(std::string("\xd0\xfb", 2))->get_if<std::int64_t>(), -5);
  EXPECT_EQ(*decode("\xff")->get_if<std::int64_t>(), -1);
  EXPECT_EQ(*decode(std::string("\xd3\x00\x00\x00\x00\x00\x00\x00\x07", 9))->get_if<std::uint64_t>(), 7u);
  EXPECT_EQ(*decode(std::string("\xca\x3f\xc0\x00\x00", 5))->get_if<float>(), 1.5f);
}

TEST(ServiceValueCodec, NestingOf64LevelsPassesAnd65Fails) {
  // The helper counts arrays and the limit counts depth from 0. Of 65 arrays the innermost is at
  // depth 64, which passes; the 66th would be at 65.
  EXPECT_TRUE(decode(encode(nested_arrays(65))));
  EXPECT_EQ(decode_error(encode(nested_arrays(66))), "value depth/node budget exceeded");
  // The limit applies at every level, also under the frame's own depth start.
  auto deeper = decode_msgpack_value(encode(nested_arrays(64)), {kFrameByteLimit, kNodeBudget, 2});
  // Counting started at depth 2 here, so the innermost of 64 arrays is at 2 + 63 = 65, one too
  // deep, although the same bytes pass when counted from 0.
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), "value depth/node budget exceeded");
}

TEST(ServiceValueCodec, NodeBudgetCountsKeysAndValues) {
  // {"a": 1}: three nodes.
  EXPECT_TRUE(
      decode_msgpack_value("\x81\xa1"
                           "a\x01",
                           {100, 3}));
  // The map takes one of the two nodes. Half of the one left rounds down to no pairs, so the
  // header is refused before the key is read.
  auto short_budget = decode_msgpack_value(
      "\x81\xa1"
      "a\x01",
      {100, 2});
  ASSERT_FALSE(short_budget);
  EXPECT_EQ(short_budget.error().message(), "container node budget exceeded");
  // The array takes one node and leaves one for two items.
  auto short_array = decode_msgpack_value("\x92\x01\x02", {100, 2});
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message(), "container node budget exceeded");
}

TEST(ServiceValueCodec, EncodingUpToTheLimitAndOneByteMore) {
  // bin32: 5 header bytes.
  const ServiceValue exact(Binary{std::string(kFrameByteLimit - 5, 'x')});
  BoundedBuffer fits = pipe_frame_buffer();
  ASSERT_TRUE(write_service_value(fits, exact));
  // Five header bytes and kFrameByteLimit - 5 of content make exactly the limit, which both the
  // encoder and the decoder must accept.
  EXPECT_EQ(fits.bytes.size(), kFrameByteLimit);
  auto decoded = decode(fits.bytes);
  ASSERT_TRUE(decoded);
  // One more content byte makes the frame one byte longer than the limit.
  const ServiceValue over(Binary{std::string(kFrameByteLimit - 4, 'x')});
  BoundedBuffer refuses = pipe_frame_buffer();
  auto failed = write_service_value(refuses, over);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "error while writing multi-byte MessagePack value");
  EXPECT_EQ(failed.error().causes(), std::vector<std::string>{"pipe frame too large"});
  // A refused write leaves nothing behind, not even the five header bytes, so the buffer never
  // holds the start of a frame that can't be finished.
  EXPECT_TRUE(refuses.bytes.empty());
  // One byte over the decoder's limit.
  std::string frame = fits.bytes;
  // Bytes 1 to 4 are the big-endian length, and byte 4 is its lowest. Raising it by one and
  // appending a byte keeps the declared length true, so only the limit can refuse the frame.
  frame[4] = static_cast<char>(frame[4] + 1);
  frame.push_back('x');
  EXPECT_EQ(decode_error(frame), "frame byte limit exceeded");
}

TEST(ServiceValueCodec, OutcomeDoesNotDependOnHowTheBytesAreCut) {
  // The text is longer than 65,535 bytes, so it has a four-byte length and is cut at every piece
  // size below, as are the headers when the pieces are small.
  const std::string bytes = encode(ServiceValue(
      ValueMap{{"text", std::string(70000, 't')},
               {"list", ServiceValue(ValueArray{1, -300, 2.5, ServiceValue(Binary{"\x01\x02"}), ServiceValue()})},
               {"deep", nested_arrays(10)}}));
  const ServiceValue whole = *decode(bytes);
  // The smallest sizes split headers and numbers, while 4096 leaves the long text to be gathered
  // over many calls.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 4096u}) {
    ValueDecoder decoder({kFrameByteLimit});
    std::optional<ServiceValue> out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      auto fed = decoder.feed(std::string_view(bytes).substr(at, piece));
      ASSERT_TRUE(fed);
      if (*fed) {
        // The count is relative to the piece just fed, so adding the piece's start gives the
        // position in the whole. The value must finish on the very last byte, neither early nor
        // with bytes left over.
        EXPECT_EQ(at + **fed, bytes.size());
        out = decoder.take();
      }
    }
    ASSERT_TRUE(out) << piece;
    EXPECT_EQ(*out, whole) << piece;
    // Taking the value returns the decoder to its idle state, ready for another.
    EXPECT_FALSE(decoder.started());
  }
}

TEST(ServiceValueCodec, FloatsKeepTheirBitsThroughEitherDecoder) {
  // A signalling NaN's quiet bit is the one a float's widening to double sets.
  for (const std::string& bytes : {std::string("\xca\xff\xb2\xff\xff", 5), std::string("\xca\x3f\xc0\x00\x00", 5),
                                  std::string("\xcb\x7f\xf0\x00\x00\x00\x00\x00\x01", 9)}) {
    // Encodings are compared because a NaN never equals itself. In ff b2 ff ff the quiet bit is
    // clear; a detour through double would bring it back as ff f2 ff ff.
    EXPECT_EQ(encode(*decode(bytes)), bytes) << hex(bytes);
    ValueDecoder decoder({kFrameByteLimit});
    auto fed = decoder.feed(bytes);
    // The whole value is fed at once, so it must be complete after this one call.
    ASSERT_TRUE(fed && *fed) << hex(bytes);
    EXPECT_EQ(encode(decoder.take()), bytes) << hex(bytes);
  }
}

TEST(ServiceValueCodec, ValueMapGetStr) {
  const ServiceValue record(ValueMap{{"agentIconDir", "/icons"}, {"number", 3}});
  EXPECT_EQ(value_map_get_str(record, "agentIconDir"), "/icons");
  // A value that isn't text is answered like a missing key, so the caller can't tell the two
  // apart. The same answer is given for anything that isn't a map, as the array and the plain text
  // below show.
  EXPECT_EQ(value_map_get_str(record, "number"), std::nullopt);
  EXPECT_EQ(value_map_get_str(record, "missing"), std::nullopt);
  EXPECT_EQ(value_map_get_str(ServiceValue(ValueArray{"agentIconDir"}), "agentIconDir"), std::nullopt);
  EXPECT_EQ(value_map_get_str(ServiceValue("agentIconDir"), "agentIconDir"), std::nullopt);
}

TEST(ServiceValueJson, ToJsonAndBack) {
  // A ValueMap can hold the same key twice, a JSON object can't. The later entry wins, so "a" ends
  // up as 3.
  auto json = service_value_to_json(ServiceValue(ValueMap{{"b", 1}, {"a", 2}, {"a", 3}}));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, Json::parse(R"({"a":3,"b":1})"));
  EXPECT_EQ(*service_value_to_json(ServiceValue(1.5f)), Json(1.5));
  // JSON has no NaN, and the conversion gives null instead of failing.
  EXPECT_TRUE(service_value_to_json(ServiceValue(std::nan("")))->is_null());
  EXPECT_EQ(*service_value_to_json(ServiceValue(ValueMap{})), Json::object());
  EXPECT_EQ(*service_value_to_json(ServiceValue(ValueArray{})), Json::array());
  auto binary =
      service_value_to_json(ServiceValue(ValueArray{ServiceValue(ValueMap{{"x", ServiceValue(Binary{"b"})}})}));
  // A binary value fails the whole conversion however deep it lies, here inside a map inside an
  // array. Extensions and invalid text are refused too.
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(), "invalid type: byte array, expected any valid JSON value");
  EXPECT_FALSE(service_value_to_json(ServiceValue(Extension{1, "x"})));
  EXPECT_FALSE(service_value_to_json(ServiceValue(InvalidText{"\xff"})));

  const Json from =
      Json::parse(R"({"n": null, "t": true, "u": 18446744073709551615, "i": -5, "f": 0.5, "s": "x", "l": [1]})");
  const ServiceValue value = service_value_from_json(from);
  // The unsigned number is the largest that 64 bits hold. It would not survive a detour through a
  // signed integer or a double.
  EXPECT_EQ(*service_value_to_json(value), from);
  const auto* entries = value.get_if<ValueMap>();
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(entries->front().first, "f");  // the JSON value's own member order
}

}  // namespace
}  // namespace zov::worker
