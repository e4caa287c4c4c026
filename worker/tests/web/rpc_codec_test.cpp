// The RPC codec: frames, payloads and the codec check, with python3-msgpack and Python's gzip as
// oracles.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "code_zov/values/msgpack_codec.hpp"
#include "process.hpp"
#include "web/rpc_codec.hpp"
#include "zov/core/crypto.hpp"

namespace zov::worker {
namespace {

std::string hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

ServiceValue bin(std::string bytes) { return ServiceValue(Binary{std::move(bytes)}); }

// Encodes for the "editor" lane and unwraps the bytes. The EXPECT does not stop the function, and
// the next line needs a value, so pass only messages that can be encoded.
std::string payload_of(const ServiceValue& message) {
  auto encoded = encode_rpc_payload(message, "editor");
  EXPECT_TRUE(encoded);
  return encoded->get_if<Binary>()->bytes;
}

// Lets the encoder choose between a plain and a compressed frame. A failure is recorded and gives
// an empty string.
std::string frame_of(std::string payload) {
  auto frame = encode_rpc_frame(bin(std::move(payload)));
  EXPECT_TRUE(frame) << (frame ? "" : frame.error().message());
  return frame ? frame->get_if<Binary>()->bytes : std::string();
}

// A frame header in front of `payload`, with the given fields.
std::string raw_frame(std::string_view payload, char version = 1, char flags = 0, char reserved = 0,
                      std::int64_t length_delta = 0) {
  // The header has 12 bytes: four of magic, then version, flags, two reserved bytes and a 4-byte
  // length, with the payload behind it. Tests rely on these offsets: flags at 5, length at 8,
  // payload at 12.
  std::string frame = "ZOVC";
  frame.push_back(version);
  frame.push_back(flags);
  frame.push_back(reserved);
  // The second reserved byte has no parameter; the one case that needs it set writes to index 7 of
  // the finished frame.
  frame.push_back(0);
  // The sum is done in signed 64-bit arithmetic so that a delta of -1 works, and only the result
  // is narrowed to the 32-bit field.
  const auto n = static_cast<std::uint32_t>(static_cast<std::int64_t>(payload.size()) + length_delta);
  // Highest byte first: a length of 1024 is written as 00 00 04 00.
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>(n >> shift));
  frame.append(payload);
  return frame;
}

// A success is mapped to "<decoded>", so the table can hold successes and failures in one string
// column.
std::string decode_error(const ServiceValue& data, bool framed) {
  auto decoded = decode_rpc_message(data, "editor", framed);
  return decoded ? std::string("<decoded>") : decoded.error().message();
}

TEST(RpcCodec, FrameValidation) {
  const ServiceValue request(ValueMap{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "editor.open"}});
  const std::string payload = payload_of(request);
  struct Case {
    const char* name;
    ServiceValue data;
    bool framed;
    std::string expected;
  };
  std::string reserved_set = raw_frame(payload);
  reserved_set[7] = 1;
  // Header fields must match exactly, and the length must equal the bytes that follow, neither
  // more nor fewer. Each framing fault gives the same message, so a client cannot tell which field
  // was wrong. A frame on an unframed connection fails because its first byte, 'Z', is by itself
  // the MessagePack integer 90, and the rest is then left over behind a complete value.
  const std::vector<Case> cases = {
      {"valid frame", bin(raw_frame(payload)), true, "<decoded>"},
      {"header only", bin(raw_frame("")), true, "invalid_rpc_frame"},
      {"11 bytes", bin(raw_frame("").substr(0, 11)), true, "invalid_rpc_frame"},
      {"length one more", bin(raw_frame(payload, 1, 0, 0, 1)), true, "invalid_rpc_frame"},
      {"length one less", bin(raw_frame(payload, 1, 0, 0, -1)), true, "invalid_rpc_frame"},
      {"flags 1", bin(raw_frame(payload, 1, 1)), true, "invalid_rpc_frame"},
      {"version 2", bin(raw_frame(payload, 2)), true, "invalid_rpc_frame"},
      {"first reserved byte", bin(raw_frame(payload, 1, 0, 1)), true, "invalid_rpc_frame"},
      {"second reserved byte", bin(reserved_set), true, "invalid_rpc_frame"},
      {"wrong magic", bin("ZOVD" + raw_frame(payload).substr(4)), true, "invalid_rpc_frame"},
      {"text on a framed connection", ServiceValue("abc"), true, "binary_rpc_payload_required"},
      {"text on a bare connection", ServiceValue("abc"), false, "binary_rpc_payload_required"},
      {"a frame on a msgpack-v1 connection", bin(raw_frame(payload)), false, "invalid_msgpack_payload"},
      {"bare payload", bin(payload), false, "<decoded>"},
      {"one byte after the value", bin(payload + "\xc0"), false, "invalid_msgpack_payload"},
      {"malformed", bin("\xc1"), false, "invalid_msgpack_payload"},
      {"empty payload", bin(""), false, "invalid_msgpack_payload"},
      {"payload over 8 MiB", bin(std::string(kRpcPayloadLimit + 1, '\xc0')), false, "invalid_msgpack_payload"},
      {"frame over 8 MiB", bin(raw_frame(std::string(kRpcFramePayloadLimit + 1, 'x'))), true, "invalid_rpc_frame"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.data, c.framed), c.expected) << c.name;
  // The table only shows that decoding succeeds; this compares the value that comes out.
  EXPECT_EQ(*decode_rpc_message(bin(raw_frame(payload)), "editor", true), request);
}

TEST(RpcCodec, FramingThresholds) {
  // One byte below the threshold: even 1,023 equal bytes, which would compress very well, go out
  // as they are with flags 0.
  std::string small(1023, 'a');
  std::string frame = frame_of(small);
  EXPECT_EQ(frame.size(), 12u + 1023);
  EXPECT_EQ(frame[5], 0);

  std::string repeated(1024, 'a');
  frame = frame_of(repeated);
  EXPECT_EQ(frame[5], 1);
  // The length field holds the size before compression, 0x400 = 1024, and not the size of the gzip
  // member that follows.
  EXPECT_EQ(hex(frame.substr(8, 4)), "00000400");
  EXPECT_LT(frame.size(), 12u + 1024);

  std::mt19937 random(7);
  // Random bytes do not shrink under gzip, so reaching the threshold is not enough: the encoder
  // keeps the plain payload when compression gains nothing. The fixed seed gives the same noise in
  // each run.
  std::string noise(1024, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  frame = frame_of(noise);
  EXPECT_EQ(frame[5], 0);
  EXPECT_EQ(frame.substr(12), noise);

  EXPECT_TRUE(encode_rpc_frame(bin(std::string(kRpcFramePayloadLimit, 'z'))));
  // An empty payload and one that is a byte too long share one error. The long one would compress
  // to a small fraction of the limit and is refused all the same, so the limit counts bytes before
  // compression.
  for (auto size : {std::size_t{0}, kRpcFramePayloadLimit + 1}) {
    auto refused = encode_rpc_frame(bin(std::string(size, 'z')));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "rpc_payload_limit");
  }
  auto text = encode_rpc_frame(ServiceValue("x"));
  EXPECT_EQ(text.error().message(), "binary_rpc_payload_required");

  // A binary value of 8,388,603 bytes encodes to exactly 8,388,608 (0xc6 and a 4-byte length).
  EXPECT_TRUE(encode_rpc_payload(bin(std::string(kRpcPayloadLimit - 5, 'q')), "editor"));
  // One content byte more makes 8,388,609 encoded bytes. This limit is reported with a message of
  // its own, different from the frame encoder's.
  auto too_large = encode_rpc_payload(bin(std::string(kRpcPayloadLimit - 4, 'q')), "editor");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "rpc_payload_not_encodable");
}

TEST(RpcCodec, CompressedFramesAreGzipMembersPythonOpens) {
  std::string payload;
  // The 400 pieces add up to 4,690 bytes, well over the 1,024 where compression starts, and they
  // repeat enough to shrink. The ASSERT on the flags byte guards this, since the script below
  // expects a gzip member.
  for (int i = 0; i < 400; ++i) payload += "{\"line\":" + std::to_string(i) + "}";
  const std::string frame = frame_of(payload);
  ASSERT_EQ(frame[5], 1);
  // Python reads the frame with fixed offsets: the length at 8 to 12 and the gzip member from 12
  // on. Within the member, byte 3 holds the gzip flags and bytes 4 to 8 the modification time. A
  // time of zero keeps the clock out of the frame.
  const auto lines = testing::run_python(
      "import sys, gzip\n"
      "frame = bytes.fromhex(sys.argv[1])\n"
      "member = frame[12:]\n"
      "print(int.from_bytes(frame[8:12], 'big'))\n"
      "print(gzip.decompress(member).hex())\n"
      "print(int.from_bytes(member[4:8], 'little'))\n"
      "print(member[3])\n",
      {hex(frame)});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::to_string(payload.size()));
  EXPECT_EQ(lines[1], hex(payload));
  EXPECT_EQ(lines[2], "0");  // modification time
  EXPECT_EQ(lines[3], "0");  // no name, comment or extra field
}

TEST(RpcCodec, CodecCheckByNamespaceAndAuth) {
  // The order matters: the position of an entry here is the position of its letter in the strings
  // below, so a new auth needs a new letter in each row.
  const std::vector<std::pair<std::string, ServiceValue>> auths = {
      {"msgpack-v1", ServiceValue(ValueMap{{"rpcCodec", "msgpack-v1"}})},
      {"msgpack-gzip-v1", ServiceValue(ValueMap{{"rpcCodec", "msgpack-gzip-v1"}})},
      {"unknown name", ServiceValue(ValueMap{{"rpcCodec", "json"}})},
      {"not a string", ServiceValue(ValueMap{{"rpcCodec", 1}})},
      {"no key", ServiceValue(ValueMap{{"token", "x"}})},
      {"not a map", ServiceValue(ValueArray{"rpcCodec", "msgpack-v1"})},
      {"nil", ServiceValue()},
  };
  // accepted-and-framed "F", accepted "A", refused as "unsupported_rpc_codec" "U" or as
  // "missing_rpc_codec" "M": one letter per auth above.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/rpc/editor", "AFUUUMM"}, {"/rpc/explorer", "AUUUUMM"}, {"/ui_ipc", "AUUUUMM"},
      {"/sidebar_ipc", "AAAAAAA"}, {"/terminal", "AAAAAAA"},       {"/", "AAAAAAA"},
  };
  // Only "/rpc/editor" takes the gzip codec and then reports framing. A map without the key is
  // "unsupported", while nil or a value that is no map is "missing". Namespaces outside the three
  // checked ones accept anything, unframed.
  for (const auto& [nsp, letters] : expected) {
    std::string got;
    for (const auto& [name, auth] : auths) {
      // Two different yes-or-no answers are nested here: the result itself says whether the codec
      // is accepted, and the bool inside says whether the connection is framed. Testing only
      // `framed` would therefore treat an accepted, unframed connection as framed.
      auto framed = check_rpc_codec(nsp, auth);
      if (!framed) {
        const std::string& text = framed.error().message();
        // An unexpected message becomes '?', which occurs in no expected row, so it shows up as a
        // mismatch.
        got += text == "unsupported_rpc_codec" ? 'U' : text == "missing_rpc_codec" ? 'M' : '?';
      } else {
        got += *framed ? 'F' : 'A';
      }
    }
    EXPECT_EQ(got, letters) << nsp;
  }
}

// python3-msgpack's packb(use_bin_type=True) of each value gives the same bytes.
TEST(RpcCodec, PayloadsAsPythonMsgpackPacksThem) {
  // Each pair is a Python expression and the same value built here. The sizes lie on both sides of
  // the points where MessagePack changes its encoding: 127 is a single byte but 128 needs a marker
  // in front, and a string of 31 bytes has a one-byte header where 32 bytes need two. An encoder
  // that picks a longer form than necessary would still decode correctly, but it fails this
  // comparison.
  const std::vector<std::pair<std::string, ServiceValue>> cases = {
      {"{'jsonrpc': '2.0', 'id': 1, 'method': 'editor.open', 'params': {'path': '/a'}}",
       ServiceValue(ValueMap{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "editor.open"},
                             {"params", ServiceValue(ValueMap{{"path", "/a"}})}})},
      {"[127, 128, 255, 256, 65535, 65536, 2**32-1, 2**32, 2**64-1]",
       ServiceValue(ValueArray{127, 128, 255, 256, 65535, 65536, ServiceValue(std::uint64_t{4294967295}),
                               ServiceValue(std::uint64_t{4294967296}), ServiceValue(~std::uint64_t{0})})},
      {"[-1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31-1, -2**63]",
       ServiceValue(ValueArray{-1, -32, -33, -128, -129, -32768, -32769, ServiceValue(std::int64_t{-2147483648LL}),
                               ServiceValue(std::int64_t{-2147483649LL}),
                               ServiceValue(std::numeric_limits<std::int64_t>::min())})},
      {"['x'*31, 'x'*32, 'x'*255, 'x'*256, 'x'*65535, 'x'*65536]",
       ServiceValue(ValueArray{std::string(31, 'x'), std::string(32, 'x'), std::string(255, 'x'),
                               std::string(256, 'x'), std::string(65535, 'x'), std::string(65536, 'x')})},
      {"[b'y'*255, b'y'*256, b'y'*65535, b'y'*65536]",
       ServiceValue(ValueArray{bin(std::string(255, 'y')), bin(std::string(256, 'y')), bin(std::string(65535, 'y')),
                               bin(std::string(65536, 'y'))})},
      {"[list(range(15)), list(range(16)), list(range(65536))]",
       [] {
         // Arrays of 15, 16 and 65,536 items use the three header forms: the length inside the
         // marker, a 2-byte length and a 4-byte length.
         ValueArray outer;
         for (int n : {15, 16, 65536}) {
           ValueArray items;
           for (int i = 0; i < n; ++i) items.emplace_back(i);
           outer.emplace_back(std::move(items));
         }
         return ServiceValue(std::move(outer));
       }()},
      {"[{str(i): None for i in range(n)} for n in (15, 16, 65536)]",
       [] {
         ValueArray outer;
         for (int n : {15, 16, 65536}) {
           // Entries are added in counting order, and a Python dict also keeps insertion order;
           // the bytes could not match otherwise.
           ValueMap entries;
           for (int i = 0; i < n; ++i) entries.emplace_back(std::to_string(i), ServiceValue());
           outer.emplace_back(std::move(entries));
         }
         return ServiceValue(std::move(outer));
       }()},
      {"[1.5, -0.25, True, False, None]", ServiceValue(ValueArray{1.5, -0.25, true, false, ServiceValue()})},
  };
  std::vector<std::string> expressions;
  for (const auto& [expression, value] : cases) expressions.push_back(expression);
  // One Python process evaluates all expressions and prints one line for each, in order. The large
  // values are built inside Python, so the command line stays short.
  const auto lines = testing::run_python(
      "import sys, msgpack\nfor e in sys.argv[1:]: print(msgpack.packb(eval(e), use_bin_type=True).hex())",
      expressions);
  // Has to stop the test on a mismatch, because the loop indexes `lines` by case number.
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string payload = payload_of(cases[i].second);
    EXPECT_EQ(hex(payload), lines[i]) << cases[i].first;
    // Decoding is checked on its own as well, since equal bytes only prove the encoder.
    auto back = decode_rpc_payload(bin(payload), "editor");
    ASSERT_TRUE(back) << cases[i].first;
    EXPECT_EQ(*back, cases[i].second) << cases[i].first;
  }
}

TEST(RpcCodec, ParseErrorReply) {
  // The id is nil because a message that could not be parsed has no known id to answer, and -32700
  // is JSON-RPC's code for a parse error.
  const ServiceValue reply = rpc_parse_error_response("invalid_rpc_frame");
  EXPECT_EQ(reply, ServiceValue(ValueMap{{"jsonrpc", "2.0"},
                                         {"id", ServiceValue()},
                                         {"error", ServiceValue(ValueMap{{"code", -32700},
                                                                         {"message", "invalid_rpc_frame"}})}}));
  // Pins the exact bytes, and with them the order of the keys, which value equality alone might
  // not show.
  EXPECT_EQ(hex(payload_of(reply)), "83a76a736f6e727063a3322e30a26964c0a56572726f7282a4636f6465d18044a76d657373616765b1696e76616c69645f7270635f6672616d65");
}

TEST(RpcCodec, MetricsSwitchAndLines) {
  // nullptr stands for an unset variable. Surrounding white space and letter case are ignored, but
  // the rest must be exactly one of the accepted words, so "yes please" is off. So are other
  // numbers and bytes that are not valid UTF-8.
  const std::vector<std::pair<const char*, bool>> switches = {
      {nullptr, false}, {"", false},   {"1", true},      {" Yes ", true}, {"ON", true},
      {"true", true},   {"2", false},  {"yes please", false}, {"\xff", false}, {"\t1\n", true},
  };
  for (const auto& [value, on] : switches) EXPECT_EQ(rpc_codec_metrics_switch(value), on) << (value ? value : "unset");

  const ServiceValue request(ValueMap{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "editor.save"}});
  // The keys come out in alphabetical order without spaces, and the method is taken from the
  // message itself. The clock value is passed in, which makes the line reproducible.
  EXPECT_EQ(rpc_codec_metric_line(0.5, "decode", "editor", 42, request, 1700000000000),
            R"({"bytes":42,"codec":"msgpack-v1","direction":"decode","duration_ms":0.5,"kind":"codec","lane":"editor",)"
            R"("method":"editor.save","owner":"native","system":"code_zov.frontend_rpc_codec","ts_ms":1700000000000})");
  const ServiceValue response(ValueMap{{"jsonrpc", "2.0"}, {"id", 3}, {"result", true}});
  const ServiceValue empty_method(ValueMap{{"method", ""}});
  // A response, an empty method and a message that is no map all leave the key out instead of
  // writing an empty one. Searching for the bare word works because none of the other fields
  // contains it.
  for (const auto& message : {response, empty_method, ServiceValue(ValueArray{})}) {
    EXPECT_EQ(rpc_codec_metric_line(1.25, "encode", "ui_ipc", 7, message, 0).find("method"), std::string::npos);
  }
}

}  // namespace
}  // namespace zov::worker
