/*
 * Checks the codecs with fixed examples: the exact text a packet is written as, what it reads back
 * as, and the message each malformed input is refused with. A packet goes through encode_packet to
 * a text and its attachments, decode_packet turns the text into a pending packet with the number
 * of attachments announced, and attach_binary puts them in place of the placeholders. The raw
 * tests follow the path where an event's payload stays text. The last tests cover polling bodies
 * and the base64 that binary packets travel in.
 */
#include "zov/socketio/protocol.hpp"

#include <gtest/gtest.h>

namespace zov::socketio {
namespace {

TEST(SocketioProtocol, encodes_packets_as_socket_io_does) {
  // The ack case below holds this value twice and expects two attachments, numbered 0 and 1: equal
  // binary values are not merged.
  const Json bytes = Json::binary({1, 2});
  struct Case {
    Packet packet;
    std::string text;
    std::size_t attachments;
  };
  // The parts of a text stand in a fixed order: 62-7[...] is type 6, two attachments, id 7, then
  // the payload. The namespace "/" is left out, while another is written with a comma after it,
  // even when nothing follows, as in "1/admin,".
  const std::vector<Case> cases = {
      {{PacketType::connect, "/", std::nullopt, Json::object()}, "0{}", 0},
      {{PacketType::connect, "/admin", std::nullopt, Json{{"sid", "x"}}}, R"(0/admin,{"sid":"x"})", 0},
      {{PacketType::disconnect, "/admin", std::nullopt, Json(Json::value_t::discarded)}, "1/admin,", 0},
      {{PacketType::event, "/", std::nullopt, Json::array({"hi", 1})}, R"(2["hi",1])", 0},
      {{PacketType::event, "/", 12, Json::array({"hi"})}, R"(212["hi"])", 0},
      {{PacketType::ack, "/x", 3, Json::array({true})}, "3/x,3[true]", 0},
      {{PacketType::event, "/", std::nullopt, Json::array({"b", bytes})},
       R"(51-["b",{"_placeholder":true,"num":0}])", 1},
      {{PacketType::ack, "/", 7, Json::array({{{"a", bytes}, {"b", bytes}}})},
       R"(62-7[{"a":{"_placeholder":true,"num":0},"b":{"_placeholder":true,"num":1}}])", 2},
  };
  for (const auto& c : cases) {
    auto encoded = encode_packet(c.packet);
    EXPECT_EQ(encoded.text, c.text);
    EXPECT_EQ(encoded.attachments.size(), c.attachments);
    auto decoded = decode_packet(encoded.text, {});
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded->attachments, c.attachments);
    auto joined = attach_binary(std::move(*decoded), encoded.attachments);
    ASSERT_TRUE(joined.has_value()) << c.text;
    // Binary data turns events and acks into their binary variants.
    const int shift = c.attachments > 0 ? 3 : 0;
    // The sum relies on each binary enumerator lying three above its plain one, as the digits do:
    // an event goes from 2 to 5, an ack from 3 to 6.
    EXPECT_EQ(static_cast<int>(joined->type), static_cast<int>(c.packet.type) + shift);
    EXPECT_EQ(joined->nsp, c.packet.nsp);
    EXPECT_EQ(joined->id, c.packet.id);
    // A discarded value means that there is no payload, and it does not compare equal even to
    // another discarded one.
    if (!c.packet.data.is_discarded()) {
      EXPECT_EQ(joined->data, c.packet.data) << c.text;
    }
  }
}

// The round trip socketio_packet_fuzz checks: "51-[\"a\"]" reassembled with its attachment unused
// was written back as "50-[\"a\"]", which no peer accepts.
TEST(SocketioProtocol, binary_variants_without_binary_values_encode_as_plain_packets) {
  DecodeLimits limits;
  auto pending = decode_packet(R"(51-["a"])", limits);
  ASSERT_TRUE(pending);
  // An attachment that no placeholder names is no error; the packet stays a binary event although
  // it holds no binary value.
  auto packet = attach_binary(std::move(*pending), {"unused"});
  ASSERT_TRUE(packet);
  // The digit follows what the data holds, not the packet's type: without a binary value a binary
  // event is written as 2 and a binary ack as 3, with no attachment count.
  EXPECT_EQ(encode_packet(*packet).text, R"(2["a"])");
  EXPECT_EQ(encode_packet({PacketType::binary_ack, "/x", 4, Json::array({1})}).text, "3/x,4[1]");
}

TEST(SocketioProtocol, refuses_malformed_packets) {
  // Low limits let short inputs exceed them: "53-" announces three attachments where two are
  // allowed, and the nested case opens a fifth array where four levels are.
  const DecodeLimits limits{.max_depth = 4, .max_attachments = 2};
  // The parser's columns count from the start of the payload, not of the packet: in the nested
  // case column 9 is the fifth opening bracket. The long id has thirty digits, more than a 64-bit
  // integer holds.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unknown packet type"},
      {"7", "unknown packet type"},
      {"x", "unknown packet type"},
      {"5[\"a\"]", "illegal attachments"},
      {"5-[\"a\"]", "illegal attachments"},
      {"53-[\"a\"]", "too many attachments"},
      {"50-[\"a\"]", "illegal attachments"},
      {"2", "invalid payload"},
      {"21", "invalid payload"},
      {"2/chat,7", "invalid payload"},
      {"51-", "invalid payload"},
      {"2[", "invalid payload: EOF while parsing a list at line 1 column 1"},
      {"2[]", "invalid payload"},
      {"2{}", "invalid payload"},
      {"2[\"connect\"]", "invalid payload"},
      {"2[null]", "invalid payload"},
      {"0[]", "invalid payload"},
      {"1{}", "invalid payload"},
      {"4[]", "invalid payload"},
      {"3{}", "invalid payload"},
      {"2[\"a\",[[[[]]]]]", "invalid payload: recursion limit exceeded at line 1 column 9"},
      {"2123456789012345678901234567890[\"a\"]", "invalid packet id"},
  };
  for (const auto& [text, message] : cases) {
    auto decoded = decode_packet(text, limits);
    // Stops at a case that decodes, because error() may be read only when there is no value.
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().message(), message) << text;
  }
}

// An event with an id and no payload is refused ("2/chat,7" above), but an ack in the same form is
// accepted with its data discarded.
TEST(SocketioProtocol, acks_may_come_without_a_payload) {
  auto decoded = decode_packet("3/chat,7", {});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->packet.type, PacketType::ack);
  EXPECT_EQ(decoded->packet.id, 7u);
  EXPECT_TRUE(decoded->packet.data.is_discarded());
}

TEST(SocketioProtocol, event_data_takes_an_array_of_arguments_or_one_argument) {
  // An array is spread out behind the event's name and anything else becomes the single argument.
  // To send an array as one argument it has to be wrapped: [[1]] gives ["e",[1]], where [1] would
  // give ["e",1].
  const std::vector<std::pair<Json, Json>> cases = {
      {Json::array({1, "two"}), Json::array({"e", 1, "two"})},
      {Json::array(), Json::array({"e"})},
      {Json{{"a", 1}}, Json::array({"e", {{"a", 1}}})},
      {"text", Json::array({"e", "text"})},
      {Json::array({Json::array({1})}), Json::array({"e", Json::array({1})})},
  };
  for (const auto& [args, data] : cases) EXPECT_EQ(event_data("e", args), data) << args.dump();
}

TEST(SocketioProtocol, placeholders_must_name_an_attachment) {
  for (std::string text : {R"(51-["a",{"_placeholder":true,"num":1}])", R"(51-["a",{"_placeholder":true,"num":-1}])",
                           R"(51-["a",{"_placeholder":true}])"}) {
    // Decoding accepts a placeholder with a bad number; the refusal comes only when the
    // attachments are joined.
    auto decoded = decode_packet(text, {});
    ASSERT_TRUE(decoded.has_value()) << text;
    // One attachment comes, so 0 is the only valid number: 1 lies past the end, and a negative or
    // absent number names nothing.
    auto joined = attach_binary(std::move(*decoded), {"x"});
    ASSERT_FALSE(joined.has_value()) << text;
    EXPECT_EQ(joined.error().message(), "illegal attachments");
  }
}

TEST(SocketioProtocol, placeholders_kept_as_text_must_name_an_attachment_that_came) {
  struct Case {
    std::string text;
    std::size_t attachments;
    // Empty when the text must be accepted.
    std::optional<std::string> refusal;
  };
  // Placeholders count at any depth shown here, in objects and arrays, and whichever of the two
  // keys comes first. The number must be a whole one below the attachment count.
  const std::vector<Case> cases = {
      {R"(["b",{"_placeholder":true,"num":0}])", 1, std::nullopt},
      {R"(["b",{"x":{"_placeholder":true,"num":0}},[{"_placeholder":true,"num":1}]])", 2, std::nullopt},
      {R"(["b",{"_placeholder":false,"num":9}])", 1, std::nullopt},  // not a placeholder
      {R"(["b",{"_placeholder":true,"num":1}])", 1, "illegal attachments"},
      {R"(["b",{"num":5,"_placeholder":true}])", 1, "illegal attachments"},
      {R"(["b",[{"_placeholder":true,"num":2}]])", 2, "illegal attachments"},
      {R"(["b",{"_placeholder":true}])", 1, "illegal attachments"},
      {R"(["b",{"_placeholder":true,"num":-1}])", 1, "illegal attachments"},
      {R"(["b",{"_placeholder":true,"num":0.5}])", 1, "illegal attachments"},
  };
  for (const auto& c : cases) {
    auto checked = check_placeholders(c.text, c.attachments, 32);
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error().message()), c.refusal) << c.text;
  }
  // The outer array is never closed. Only the start of the message is compared, as the rest is the
  // parser's own wording.
  auto broken = check_placeholders(R"(["b",{"_placeholder":true,"num":0})", 1, 32);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("invalid payload: ")) << broken.error().message();
}

TEST(SocketioProtocol, events_must_be_named_by_text) {
  DecodeLimits raw;
  raw.raw_events = true;
  // Keeping an event as text must not loosen the check of its name, so both modes have to refuse
  // the same inputs with the same message.
  for (const DecodeLimits& limits : {raw, DecodeLimits{}}) {
    for (std::string text : {R"(2/x,[1,"a"])", R"(2/x,[null])", R"(2/x,[{"name":"e"}])", R"(2/x,[])", R"(2/x,{"a":1})",
                             R"(2/x,["disconnect"])", R"(51-/x,[7,{"_placeholder":true,"num":0}])"}) {
      auto decoded = decode_packet(text, limits);
      ASSERT_FALSE(decoded) << text;
      EXPECT_EQ(decoded.error().message(), "invalid payload") << text;
    }
  }
}

TEST(SocketioProtocol, raw_events_keep_their_text_and_connects_their_payload) {
  DecodeLimits raw;
  raw.raw_events = true;
  struct Case {
    std::string text;
    // The payload's text as it came, or empty when the decoder keeps none.
    std::optional<std::string> kept;
    std::size_t attachments;
  };
  // The repeated key "k" survives because the text is not rebuilt from parsed values. The number 7
  // passes with one attachment announced, so raw decoding leaves that check to check_placeholders.
  // An ack keeps no text even in this mode.
  const std::vector<Case> cases = {
      {R"(2/x,["e",{"k":1,"k":2}])", R"(["e",{"k":1,"k":2}])", 0},
      {R"(51-/x,4["b",{"_placeholder":true,"num":7}])", R"(["b",{"_placeholder":true,"num":7}])", 1},
      {R"(0/x,{"a":1}x)", R"({"a":1}x)", 0},  // the connect handler judges the text
      {"0/x,", std::nullopt, 0},
      {R"(3/x,1[true])", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto decoded = decode_packet(c.text, raw);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(decoded->raw, c.kept) << c.text;
    EXPECT_EQ(decoded->attachments, c.attachments) << c.text;
    EXPECT_EQ(decoded->packet.nsp, "/x") << c.text;
  }
  // Without raw_events a connect packet still keeps its text, and its payload is parsed as well.
  auto connect = decode_packet(R"(0/x,{"a":1})", DecodeLimits{});
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->raw, R"({"a":1})");
  EXPECT_EQ(connect->packet.data, (Json{{"a", 1}}));
}

TEST(SocketioProtocol, raw_packets_and_event_names) {
  EXPECT_EQ(encode_raw_packet(PacketType::event, "/", std::nullopt, {R"(["e",1])", {}}).text, R"(2["e",1])");
  EXPECT_EQ(encode_raw_packet(PacketType::ack, "/x", 5, {"[null]", {}}).text, "3/x,5[null]");
  // Here too the attachments decide the digit: an ack with one becomes "61-", and the binary event
  // without any below becomes 2.
  auto binary = encode_raw_packet(PacketType::ack, "/x", 5, {R"([{"_placeholder":true,"num":0}])", {"abc"}});
  EXPECT_EQ(binary.text, R"(61-/x,5[{"_placeholder":true,"num":0}])");
  EXPECT_EQ(binary.attachments, std::vector<std::string>{"abc"});
  EXPECT_EQ(encode_raw_packet(PacketType::binary_event, "/", std::nullopt, {"[\"e\"]", {}}).text, R"(2["e"])");
  EXPECT_EQ(raw_event_name(R"(["name",1])"), "name");
  EXPECT_EQ(raw_event_name(R"(["na\u006de"])"), "name");
  EXPECT_EQ(raw_event_name("[1]"), std::nullopt);
  EXPECT_EQ(raw_event_name("[]"), std::nullopt);
  EXPECT_EQ(raw_event_name(R"({"a":1})"), std::nullopt);
}

TEST(SocketioProtocol, polling_payloads) {
  // The binary data starts with a NUL byte, so its length is given; read as a C string it would be
  // empty.
  std::vector<EnginePacket> packets = {
      {EngineType::message, "2[\"a\"]", false},
      {EngineType::message, std::string("\x00\xff\x10", 3), true},
      {EngineType::ping, "", false},
  };
  const std::string body = encode_payload(packets);
  // Packets are joined by the byte 0x1e. A binary one has "b" and base64 instead of a type digit:
  // 00 ff 10 becomes AP8Q. The literal is split because "b" would otherwise be read as part of the
  // hex escape.
  EXPECT_EQ(body, "42[\"a\"]\x1e" "bAP8Q\x1e" "2");
  auto decoded = decode_payload(body, 3);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[1].data, packets[1].data);
  EXPECT_TRUE((*decoded)[1].binary);
  // The limit is inclusive: the same three packets pass with 3 and are refused with 2.
  EXPECT_EQ(decode_payload(body, 2).error().message(), "too many packets");
  EXPECT_EQ(decode_payload("b@@", 4).error().message(), "invalid base64");
  // An empty body counts as one empty packet, which has no type; so does the nothing after a
  // trailing separator.
  EXPECT_EQ(decode_payload("", 4).error().message(), "invalid packet type");
  EXPECT_EQ(decode_payload("4a\x1e", 4).error().message(), "invalid packet type");
}

TEST(SocketioProtocol, base64_round_trips) {
  // Lengths 0 to 4 go through every padding case, and the last text adds NUL and high bytes.
  for (const std::string& text : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\1\2\3\xfe\xff", 6)}) {
    auto decoded = base64_decode(base64_encode(text));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, text);
  }
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  // Missing padding is accepted when decoding, though encoding writes it.
  EXPECT_EQ(*base64_decode("aGVsbG8"), "hello");
}

}  // namespace
}  // namespace zov::socketio
