#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "pipe/envelope.hpp"
#include "pipe/envelope_replies.hpp"
#include "pipe/frame_reader.hpp"
#include "process.hpp"
#include "zov/core/crypto.hpp"
#include "zov/msgpack/writer.hpp"

namespace zov::server::pipe {
namespace {

std::string hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

PipeEnvelope minimal(PipeMessageKind kind = PipeMessageKind::hello) {
  PipeEnvelope e;
  e.kind = kind;
  e.origin_nid = 300;
  e.origin_name = "code_zov";
  return e;
}

PipeEnvelope request(std::string id = "r1", std::string method = "app.open") {
  auto e = minimal(PipeMessageKind::request);
  e.id = std::move(id);
  e.method = std::move(method);
  return e;
}

PipeEnvelope full() {
  auto e = request();
  e.target_nid = 1;
  e.target_name = "framework.tarnik";
  e.project_generation = 0;
  e.workspace_root = "/w";
  e.correlation_id = "c";
  e.op_id = "o";
  e.sequence = 70000;
  e.params = Json::parse(R"({"b":[1,-5,2.0,null],"a":"x"})");
  e.result = Json::parse("[true]");
  e.error = PipeError{"protocol.invalidParams", "bad", true, Json::parse(R"({"k":1})")};
  e.reason = "why";
  return e;
}

std::string encode(const PipeEnvelope& e) {
  auto frame = encode_pipe_envelope(e);
  EXPECT_TRUE(frame) << (frame ? "" : frame.error().to_string());
  return frame ? *frame : std::string();
}

// python3-msgpack packs the same maps (Python dicts keep insertion order) byte for byte.
TEST(PipeEnvelope, EncodingMatchesPythonMsgpack) {
  auto theirs = testing::run_python(
      "import msgpack\n"
      "minimal = {'jsonrpc': '2.0', 'protocolVersion': 1, 'kind': 'hello', 'originNid': 300, 'originName': 'code_zov'}\n"
      "full = {'jsonrpc': '2.0', 'protocolVersion': 1, 'kind': 'request', 'id': 'r1', 'method': 'app.open',\n"
      "        'originNid': 300, 'originName': 'code_zov', 'targetNid': 1, 'targetName': 'framework.tarnik',\n"
      "        'projectGeneration': 0, 'workspaceRoot': '/w', 'correlationId': 'c', 'opId': 'o', 'sequence': 70000,\n"
      "        'params': {'a': 'x', 'b': [1, -5, 2.0, None]}, 'result': [True],\n"
      "        'error': {'code': 'protocol.invalidParams', 'message': 'bad', 'retryable': True, 'details': {'k': 1}},\n"
      "        'reason': 'why'}\n"
      "print(msgpack.packb(minimal, use_bin_type=True).hex())\n"
      "print(msgpack.packb(full, use_bin_type=True).hex())\n",
      {});
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(hex(encode(minimal())), theirs[0]);
  EXPECT_EQ(hex(encode(full())), theirs[1]);
  EXPECT_EQ(static_cast<std::uint8_t>(encode(minimal())[0]), 0x85);  // fixmap of 5
  EXPECT_EQ(static_cast<std::uint8_t>(encode(full())[0]), 0xde);     // map16 for 18
}

TEST(PipeEnvelope, ValidationTexts) {
  struct Case {
    PipeEnvelope envelope;
    std::optional<std::string> text;
  };
  auto bad_version = minimal();
  bad_version.protocol_version = 2;
  auto both_bad = bad_version;
  both_bad.jsonrpc = "1.0";
  auto no_id = request("", "");
  no_id.method.reset();
  auto no_method = request("r", "");
  const std::vector<Case> cases = {
      {minimal(), std::nullopt},
      {bad_version, "unsupported protocolVersion 2"},
      {both_bad, "jsonrpc must be 2.0"},
      {no_id, "request id is required"},
      {no_method, "request method is required"},
      {minimal(PipeMessageKind::response), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_pipe_envelope(c.envelope), c.text);
    auto frame = encode_pipe_envelope(c.envelope);
    EXPECT_EQ(frame.has_value(), !c.text);
    if (!frame) {
      EXPECT_EQ(frame.error().to_string(), "invalid pipe envelope: " + *c.text);
    }
  }
}

TEST(PipeEnvelope, FrameByteLimitOnWriting) {
  // Size the params string so the frame lands exactly on the limit, then one byte over.
  auto e = minimal();
  e.params = std::string();
  const std::size_t overhead = encode(e).size() - 1;  // fixstr header of the empty string
  const std::size_t header = 5;                       // str32
  e.params = std::string(kMaxFrameBytes - overhead - header, 'x');
  auto exact = encode_pipe_envelope(e);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxFrameBytes);
  e.params = std::string(kMaxFrameBytes - overhead - header + 1, 'x');
  auto over = encode_pipe_envelope(e);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "invalid pipe envelope: frame exceeds byte limit");
}

// A value written beforehand, with its nodes and depth as the worker's reader counts them.
msgpack::Packed packed(const Json& value) {
  const std::function<std::size_t(const Json&)> depth = [&](const Json& v) -> std::size_t {
    std::size_t inner = 0;
    if (v.is_structured())
      for (const auto& element : v) inner = std::max(inner, depth(element) + 1);
    return inner;
  };
  msgpack::Packed out;
  msgpack::Writer w(out.bytes);
  w.json(value);
  out.nodes = w.values();
  out.depth = depth(value);
  return out;
}

// A result written beforehand goes out as the same JSON value would, byte for byte, and within the
// same limits.
TEST(PipeEnvelope, PackedResultIsWrittenAsItsValue) {
  for (const Json& value : {Json::parse("[true]"), Json::parse(R"({"b":[1,-5,2.5,null,"\u00e9"],"a":{"c":{}}})"),
                            Json(std::string(70'000, 'y')), Json(std::vector<int>(100'000, 300))}) {
    auto with_json = full();
    with_json.result = value;
    auto with_packed = full();
    with_packed.result.reset();
    with_packed.packed_result = packed(value);
    EXPECT_EQ(encode(with_packed), encode(with_json)) << value.dump().substr(0, 80);
  }
  auto e = minimal(PipeMessageKind::response);
  e.packed_result = packed(Json(std::string(kMaxFrameBytes, 'x')));
  auto over = encode_pipe_envelope(e);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "invalid pipe envelope: frame exceeds byte limit");
}

// The worker's decoder takes values inside at most 64 containers (the envelope counts) and a
// million values a frame; a frame past either is refused here, not sent.
TEST(PipeEnvelope, WorkerNodeAndDepthBudgetsOnWriting) {
  auto nested = [](int arrays, Json inner) {
    for (int i = 0; i < arrays; ++i) inner = Json::array({std::move(inner)});
    return inner;
  };
  struct Case {
    std::string name;
    std::function<void(PipeEnvelope&)> fill;
    std::string error;  // empty: encodes
  };
  const std::vector<Case> cases = {
      {"number in 63 arrays", [&](PipeEnvelope& e) { e.params = nested(63, 1); }, ""},
      {"number in 64 arrays", [&](PipeEnvelope& e) { e.params = nested(64, 1); }, "frame exceeds depth limit"},
      {"result in 64 arrays", [&](PipeEnvelope& e) { e.result = nested(64, "x"); }, "frame exceeds depth limit"},
      {"objects count too", [&](PipeEnvelope& e) {
         Json v = 1;
         for (int i = 0; i < 64; ++i) v = Json{{"k", std::move(v)}};
         e.params = std::move(v);
       }, "frame exceeds depth limit"},
      {"error details in 62 arrays", [&](PipeEnvelope& e) { e.error = PipeError{"c", "m", false, nested(62, 1)}; }, ""},
      {"error details in 63 arrays", [&](PipeEnvelope& e) { e.error = PipeError{"c", "m", false, nested(63, 1)}; },
       "frame exceeds depth limit"},
      {"999,000 values", [](PipeEnvelope& e) { e.params = Json(std::vector<int>(999'000, 0)); }, ""},
      {"a million values", [](PipeEnvelope& e) { e.params = Json(std::vector<int>(1'000'000, 0)); },
       "frame exceeds node budget"},
      {"keys count", [](PipeEnvelope& e) {
         Json object = Json::object();
         for (int i = 0; i < 500'000; ++i) object[std::to_string(i)] = 0;
         e.params = std::move(object);
       }, "frame exceeds node budget"},
      {"packed result in 63 arrays", [&](PipeEnvelope& e) { e.packed_result = packed(nested(63, "x")); }, ""},
      {"packed result in 64 arrays", [&](PipeEnvelope& e) { e.packed_result = packed(nested(64, "x")); },
       "frame exceeds depth limit"},
      {"packed result of a million values", [](PipeEnvelope& e) {
         e.packed_result = packed(Json(std::vector<int>(1'000'000, 0)));
       }, "frame exceeds node budget"},
      {"params and packed result together", [](PipeEnvelope& e) {
         e.params = Json(std::vector<int>(500'000, 0));
         e.packed_result = packed(Json(std::vector<int>(500'000, 0)));
       }, "frame exceeds node budget"},
      {"params and result together", [](PipeEnvelope& e) {
         e.params = Json(std::vector<int>(500'000, 0));
         e.result = Json(std::vector<int>(500'000, 0));
       }, "frame exceeds node budget"},
  };
  for (const auto& c : cases) {
    auto e = minimal();
    c.fill(e);
    auto frame = encode_pipe_envelope(e);
    if (c.error.empty()) {
      EXPECT_TRUE(frame) << c.name << ": " << (frame ? "" : frame.error().to_string());
    } else {
      ASSERT_FALSE(frame) << c.name;
      EXPECT_EQ(frame.error().to_string(), "invalid pipe envelope: " + c.error) << c.name;
    }
  }
}

TEST(PipeEnvelope, RoundTripKeepsAbsentAndNull) {
  for (auto e : {minimal(), full(), request()}) {
    auto frame = encode(e);
    auto decoded = decode_pipe_envelope(frame);
    ASSERT_TRUE(std::holds_alternative<DecodedEnvelope>(decoded));
    EXPECT_EQ(std::get<DecodedEnvelope>(decoded).envelope, e);
    EXPECT_EQ(std::get<DecodedEnvelope>(decoded).consumed, frame.size());
  }
  auto with_null = minimal();
  with_null.params = nullptr;
  auto decoded = decode_pipe_envelope(encode(with_null));
  EXPECT_FALSE(std::get<DecodedEnvelope>(decoded).envelope.params.has_value());
}

// Frames packed by Python from literal maps, and what decoding them must give.
TEST(PipeEnvelope, DecodingTable) {
  struct Case {
    std::string python;   // the map, as a Python expression; `base` holds the five required fields
    std::string outcome;  // "ok", or the codec text
  };
  const std::vector<Case> cases = {
      {"{**base}", "ok"},
      {"{0: '2.0', 1: 1, 2: 'hello', 5: 1, 6: 'w'}", "ok"},
      {"{**base, 18: 'skipped', 'other': {'deep': [1, {'x': None}]}}", "ok"},
      {"{**base, 2: 'hello'}", "duplicate field `kind`"},
      {"{**base, -1: 1}", "invalid type: integer `-1`, expected field identifier"},
      {"{**base, None: 1}", "invalid type: unit value, expected field identifier"},
      {"{**base, 'kind': 1}", "ok:request-kind"},
      {"{**base, 'kind': 'Hello'}",
       "unknown variant `Hello`, expected one of `hello`, `request`, `response`, `notification`, `progress`, "
       "`cancel`, `error`"},
      {"{**base, 'kind': 7}", "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"{**base, 'kind': {'notification': None}}", "ok:notification-kind"},
      {"{**base, 'kind': {'hello': None, 'error': None}}", "invalid length 2, expected map with a single key"},
      {"{**base, 'protocolVersion': 1.0}", "invalid type: floating point `1.000000`, expected u16"},
      {"{**base, 'originNid': 4294967296}", "invalid value: integer `4294967296`, expected u32"},
      {"{**base, 'originNid': -3}", "invalid value: integer `-3`, expected u32"},
      {"{**base, 'id': None}", "ok"},
      {"{**base, 'id': b'bin-id'}", "ok:bin-id"},
      {"{**base, 'params': b'x'}", "invalid type: byte array, expected a JSON value"},
      {"{**base, 'params': {'n': float('nan')}}", "ok:nan-null"},
      {"{**base, 'error': ['c', 'm', False]}", "invalid length 3, expected struct PipeError with 4 elements"},
      {"{**base, 'error': ['c', 'm', False, None]}", "ok:error-array"},
      {"{**base, 'error': {'code': 'c', 'message': 'm'}}", "missing field `retryable`"},
      {"{**base, 'error': {'code': 'c', 'message': 'm', 'retryable': 1}}",
       "invalid type: integer `1`, expected a boolean"},
      {"{'jsonrpc': '2.0', 'protocolVersion': 1, 'originNid': 1, 'originName': 'w'}", "missing field `kind`"},
  };
  std::vector<std::string> expressions;
  for (const auto& c : cases) expressions.push_back(c.python);
  auto frames = testing::run_python(
      "import sys, msgpack\n"
      "base = {'jsonrpc': '2.0', 'protocolVersion': 1, 'kind': 'hello', 'originNid': 1, 'originName': 'w'}\n"
      "for expr in sys.argv[1:]:\n"
      "    print(msgpack.packb(eval(expr), use_bin_type=True).hex())\n",
      expressions);
  ASSERT_EQ(frames.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto decoded = decode_pipe_envelope(unhex(frames[i]));
    if (c.outcome.starts_with("ok")) {
      ASSERT_TRUE(std::holds_alternative<DecodedEnvelope>(decoded))
          << c.python << ": " << std::get<PipeFrameError>(decoded).to_string();
      const auto& e = std::get<DecodedEnvelope>(decoded).envelope;
      if (c.outcome == "ok:request-kind") {
        EXPECT_EQ(e.kind, PipeMessageKind::request);
      } else if (c.outcome == "ok:notification-kind") {
        EXPECT_EQ(e.kind, PipeMessageKind::notification);
      } else if (c.outcome == "ok:bin-id") {
        EXPECT_EQ(e.id, "bin-id");
      } else if (c.outcome == "ok:nan-null") {
        EXPECT_EQ(e.params, Json::parse(R"({"n":null})"));
      } else if (c.outcome == "ok:error-array") {
        EXPECT_FALSE(e.error->details.has_value());
      }
    } else {
      ASSERT_TRUE(std::holds_alternative<PipeFrameError>(decoded)) << c.python;
      EXPECT_EQ(std::get<PipeFrameError>(decoded).to_string(), "MessagePack parse error: " + c.outcome) << c.python;
    }
  }
}

// The five required fields and one more entry whose value `write_value` writes.
template <class F>
std::string frame_with(std::string_view key, F write_value) {
  std::string frame;
  msgpack::Writer w(frame);
  w.map_header(6);
  w.str("jsonrpc");
  w.str("2.0");
  w.str("protocolVersion");
  w.unsigned_integer(1);
  w.str("kind");
  w.str("hello");
  w.str("originNid");
  w.unsigned_integer(1);
  w.str("originName");
  w.str("w");
  w.str(key);
  write_value(w);
  return frame;
}

// `arrays` nested one-element arrays around `innermost`.
void nest(msgpack::Writer& w, std::size_t arrays, const std::function<void(msgpack::Writer&)>& innermost) {
  for (std::size_t i = 0; i < arrays; ++i) w.array_header(1);
  innermost(w);
}

void nil(msgpack::Writer& w) { w.nil(); }
void ext(msgpack::Writer& w) { w.ext(1, "x"); }

// The envelope's map is the first level of 1023; an error record the second.
TEST(PipeFrameReader, NestingLimitTable) {
  using Writer = msgpack::Writer;
  struct Case {
    std::string name;
    std::size_t arrays;
    std::function<std::string(std::size_t)> frame;
    std::string failure;  // empty: decodes
  };
  const auto params = [](std::size_t n) { return frame_with("params", [n](Writer& w) { nest(w, n, nil); }); };
  const auto unknown = [](std::size_t n) { return frame_with("other", [n](Writer& w) { nest(w, n, nil); }); };
  const auto unknown_ext = [](std::size_t n) { return frame_with("other", [n](Writer& w) { nest(w, n, ext); }); };
  const auto error_member = [](std::string key) {
    return [key](std::size_t n) {
      return frame_with("error", [n, key](Writer& w) {
        w.map_header(4);
        w.str("code");
        w.str("c");
        w.str("message");
        w.str("m");
        w.str("retryable");
        w.boolean(false);
        w.str(key);
        nest(w, n, nil);
      });
    };
  };
  const auto error_array = [](std::size_t n) {
    return frame_with("error", [n](Writer& w) {
      w.array_header(4);
      w.str("c");
      w.str("m");
      w.boolean(false);
      nest(w, n, nil);
    });
  };
  const std::string depth = "MessagePack parse error: depth limit exceeded";
  const std::vector<Case> cases = {
      {"params", 1022, params, ""},
      {"params", 1023, params, depth},
      {"unknown key", 1022, unknown, ""},
      {"unknown key", 1023, unknown, depth},
      {"ext under an unknown key", 1021, unknown_ext, ""},
      {"ext under an unknown key", 1022, unknown_ext, depth},
      {"error details", 1021, error_member("details"), ""},
      {"error details", 1022, error_member("details"), depth},
      {"unknown key of an error", 1021, error_member("other"), ""},
      {"unknown key of an error", 1022, error_member("other"), depth},
      {"details of an error array", 1021, error_array, ""},
      {"details of an error array", 1022, error_array, depth},
  };
  for (const auto& c : cases) {
    const std::string frame = c.frame(c.arrays);
    auto decoded = decode_pipe_envelope(frame);
    PipeFrameReader reader;
    auto frames = reader.decode_pipe_frames(frame);
    if (c.failure.empty()) {
      EXPECT_TRUE(std::holds_alternative<DecodedEnvelope>(decoded)) << c.name << " " << c.arrays;
      EXPECT_TRUE(frames) << c.name << " " << c.arrays << ": " << frames.error().to_string();
    } else {
      ASSERT_TRUE(std::holds_alternative<PipeFrameError>(decoded)) << c.name << " " << c.arrays;
      EXPECT_EQ(std::get<PipeFrameError>(decoded).to_string(), c.failure) << c.name << " " << c.arrays;
      ASSERT_FALSE(frames) << c.name << " " << c.arrays;
      EXPECT_EQ(frames.error().to_string(), c.failure) << c.name << " " << c.arrays;
    }
  }
}

TEST(PipeFrameReader, ChunkingTable) {
  const std::string a = encode(request("1"));
  const std::string b = encode(full());
  const std::string both = a + b;
  // Every split of the two frames into three chunks yields both, in order, exactly once.
  for (std::size_t i = 0; i <= both.size(); i += 7) {
    for (std::size_t j = i; j <= both.size(); j += 11) {
      PipeFrameReader reader;
      std::vector<PipeEnvelope> got;
      for (auto chunk : {std::string_view(both).substr(0, i), std::string_view(both).substr(i, j - i),
                         std::string_view(both).substr(j)}) {
        auto frames = reader.decode_pipe_frames(chunk);
        ASSERT_TRUE(frames) << frames.error().to_string();
        got.insert(got.end(), frames->begin(), frames->end());
      }
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[1], full());
      EXPECT_EQ(reader.buffered(), 0u);
      EXPECT_TRUE(reader.finish());
    }
  }
  // A complete frame then half of another: the first comes out, the half waits.
  PipeFrameReader reader;
  auto frames = reader.decode_pipe_frames(a + b.substr(0, b.size() / 2));
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), 1u);
  EXPECT_EQ(reader.buffered(), b.size() / 2);
  EXPECT_EQ(reader.finish().error().to_string(), "invalid pipe envelope: truncated frame at EOF");
  // An empty chunk changes nothing.
  EXPECT_TRUE(reader.decode_pipe_frames("")->empty());
  EXPECT_EQ(reader.buffered(), b.size() / 2);
}

TEST(PipeFrameReader, OneByteAtATime) {
  const std::string frame = encode(full());
  PipeFrameReader reader;
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    auto frames = reader.decode_pipe_frames(std::string_view(frame).substr(i, 1));
    ASSERT_TRUE(frames) << i << ": " << frames.error().to_string();
    ASSERT_TRUE(frames->empty()) << i;
    EXPECT_EQ(reader.buffered(), i + 1);
  }
  auto last = reader.decode_pipe_frames(std::string_view(frame).substr(frame.size() - 1));
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ(last->front(), full());
  EXPECT_EQ(reader.buffered(), 0u);
  EXPECT_TRUE(reader.finish());
}

// A fault near the start of a frame is what the reader reports, whether the frame is cut off at
// the end of the stream, grows past the size limit, or fails the scan further on.
TEST(PipeFrameReader, EarlyFaultOfAnUnfinishedFrame) {
  const std::string wrong_type = "MessagePack parse error: invalid type: integer `5`, expected a string";
  std::string start;
  msgpack::Writer w(start);
  w.map_header(6);
  w.str("jsonrpc");
  w.unsigned_integer(5);
  w.str("params");
  {
    PipeFrameReader reader;
    auto frames = reader.decode_pipe_frames(start);
    ASSERT_TRUE(frames);
    EXPECT_TRUE(frames->empty());
    EXPECT_EQ(reader.finish().error().to_string(), wrong_type);
  }
  {
    // Without a fault the cut-off frame is only truncated.
    PipeFrameReader reader;
    ASSERT_TRUE(reader.decode_pipe_frames(encode(full()).substr(0, 40)));
    EXPECT_EQ(reader.finish().error().to_string(), "invalid pipe envelope: truncated frame at EOF");
  }
  {
    std::string deep = start + std::string(1030, static_cast<char>(0x91));
    PipeFrameReader reader;
    auto frames = reader.decode_pipe_frames(deep);
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().to_string(), wrong_type);
  }
  {
    // A string that runs past the frame limit.
    std::string huge = start;
    msgpack::Writer(huge).str(std::string(kMaxFrameBytes, 'x'));
    PipeFrameReader reader;
    std::expected<std::vector<PipeEnvelope>, PipeFrameError> frames;
    for (std::size_t offset = 0; frames && offset < huge.size(); offset += 1 << 20)
      frames = reader.decode_pipe_frames(std::string_view(huge).substr(offset, 1 << 20));
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().to_string(), wrong_type);
  }
}

TEST(PipeFrameReader, ManySmallFramesInOneLargeChunk) {
  std::string chunk;
  std::size_t count = 0;
  while (chunk.size() < 200'000) {
    chunk += encode(request(std::to_string(count)));
    ++count;
  }
  PipeFrameReader reader;
  auto frames = reader.decode_pipe_frames(chunk);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), count);
  EXPECT_EQ(frames->back().id, std::to_string(count - 1));
}

TEST(PipeFrameReader, Refusals) {
  const std::string good = encode(request());
  for (std::string bad : {std::string("\x90"), std::string("\xc0"), std::string("\n")}) {
    PipeFrameReader reader;
    EXPECT_EQ(reader.decode_pipe_frames(bad).error().to_string(), "invalid pipe envelope: expected an envelope map");
    PipeFrameReader after_good;
    EXPECT_EQ(after_good.decode_pipe_frames(good + bad).error().to_string(),
              "invalid pipe envelope: expected an envelope map");
  }
  // A request without an id, written by hand since the encoder refuses it.
  std::string raw;
  msgpack::Writer w(raw);
  w.map_header(6);
  for (auto [k, v] : {std::pair<const char*, const char*>{"jsonrpc", "2.0"}, {"kind", "request"}, {"method", "m"},
                      {"originName", "w"}}) {
    w.str(k);
    w.str(v);
  }
  w.str("protocolVersion");
  w.unsigned_integer(1);
  w.str("originNid");
  w.unsigned_integer(1);
  PipeFrameReader reader;
  EXPECT_EQ(reader.decode_pipe_frames(raw).error().to_string(), "invalid pipe envelope: request id is required");
}

TEST(PipeFrameReader, LargestFrameAndOneByteMore) {
  auto e = minimal();
  e.params = std::string();
  const std::size_t overhead = encode(e).size() - 1;
  e.params = std::string(kMaxFrameBytes - overhead - 5, 'x');
  const std::string exact = encode(e);
  ASSERT_EQ(exact.size(), kMaxFrameBytes);
  {
    PipeFrameReader reader;
    std::size_t got = 0;
    for (std::size_t offset = 0; offset < exact.size(); offset += 1 << 20) {
      auto frames = reader.decode_pipe_frames(std::string_view(exact).substr(offset, 1 << 20));
      ASSERT_TRUE(frames);
      got += frames->size();
    }
    EXPECT_EQ(got, 1u);
  }
  {
    // Same frame with a one-byte longer string, built by hand so the writer's limit does not apply.
    std::string over = exact;
    over.insert(over.size() - 1, "x");
    const std::size_t length_at = over.size() - (kMaxFrameBytes - overhead - 5) - 1 - 4;
    std::uint32_t n = static_cast<std::uint32_t>(kMaxFrameBytes - overhead - 5 + 1);
    for (int i = 0; i < 4; ++i) over[length_at + i] = static_cast<char>(n >> (24 - 8 * i));
    PipeFrameReader reader;
    auto frames = reader.decode_pipe_frames(over);
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().to_string(), "MessagePack parse error: unexpected end of MessagePack data");
  }
}

TEST(PipeReplies, CopyRoutingFields) {
  auto req = full();
  req.target_name = "somebody.else";
  PipeNode local{"framework.tarnik", 1};
  auto ok = pipe_result_reply(req, local, Json::parse(R"({"x":1})"));
  EXPECT_EQ(ok.kind, PipeMessageKind::response);
  EXPECT_EQ(ok.id, req.id);
  EXPECT_FALSE(ok.method);
  EXPECT_EQ(ok.origin_nid, 1u);
  EXPECT_EQ(ok.origin_name, "framework.tarnik");
  EXPECT_EQ(ok.target_nid, req.origin_nid);
  EXPECT_EQ(ok.target_name, req.origin_name);
  EXPECT_EQ(ok.project_generation, 0u);
  EXPECT_EQ(ok.correlation_id, "c");
  EXPECT_FALSE(ok.sequence);
  EXPECT_FALSE(ok.params);
  EXPECT_FALSE(ok.reason);
  auto bare = request();
  auto failed = pipe_error_reply(bare, local, pipe_error_new("runTarget.invalidRequest", "ownerId is required", false));
  EXPECT_EQ(failed.kind, PipeMessageKind::error);
  EXPECT_FALSE(failed.correlation_id);
  EXPECT_FALSE(failed.result);
  EXPECT_EQ(pipe_error_to_json(*failed.error),
            Json::parse(R"({"code":"runTarget.invalidRequest","message":"ownerId is required","retryable":false})"));
}

}  // namespace
}  // namespace zov::server::pipe
