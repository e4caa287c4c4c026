/*
 * Pins the envelope codec and the frame reader to exact bytes, failure texts and limits. Frames
 * come from the encoder, from Python's msgpack, or from bytes put together by hand for forms and
 * faults the encoder does not write. Decoder tests mostly go through decode_outcome, which folds
 * the three possible results into one string to compare. Reader tests feed chunks to a fresh
 * PipeFrameReader, since it buffers an unfinished frame between calls, and then ask finish()
 * whether the stream ended between frames. The last test checks which routing fields a reply takes
 * from its request and which from the local node.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include "pipe/envelope.hpp"
#include "pipe/envelope_replies.hpp"
#include "pipe/frame_reader.hpp"
#include "process.hpp"
#include "zov/core/crypto.hpp"
#include "zov/msgpack/writer.hpp"

namespace zov::server::pipe {
namespace {

using namespace std::string_literals;

std::string hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string unhex(std::string_view text) {
  // Two digits make one byte, so "85a7" gives 0x85 0xa7. The bound i + 1 < size drops an odd digit
  // at the end, and text that does not start with a hex digit makes stoi throw.
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// The smallest envelope that passes validation for kinds other than request. jsonrpc and
// protocol_version keep their defaults, which together with the three fields set here make the
// five required entries. 300 does not fit one byte, so the nid takes a multi-byte integer form.
PipeEnvelope minimal(PipeMessageKind kind = PipeMessageKind::hello) {
  PipeEnvelope e;
  e.kind = kind;
  e.origin_nid = 300;
  e.origin_name = "code_zov";
  return e;
}

// Adds the two fields that validation demands of a request. Tests pass empty strings here to get
// envelopes that must be refused.
PipeEnvelope request(std::string id = "r1", std::string method = "app.open") {
  auto e = minimal(PipeMessageKind::request);
  e.id = std::move(id);
  e.method = std::move(method);
  return e;
}

// Sets the 13 optional fields on top of the five required ones, which gives the 18 entries that
// the Python comparison expects. A field added to the envelope belongs both here and in that
// Python map, or the byte comparison no longer covers it.
PipeEnvelope full() {
  auto e = request();
  e.target_nid = 1;
  e.target_name = "framework.tarnik";
  // Zero is a present value: the Python map holds projectGeneration 0, so an encoder that took
  // zero for absent would fail the comparison.
  e.project_generation = 0;
  e.workspace_root = "/w";
  e.correlation_id = "c";
  e.op_id = "o";
  e.sequence = 70000;
  // The text names b before a, but the expected Python map has a first: Json keeps object keys
  // sorted, and the encoder writes them in that order.
  e.params = Json::parse(R"({"b":[1,-5,2.0,null],"a":"x"})");
  e.result = Json::parse("[true]");
  e.error = PipeError{"protocol.invalidParams", "bad", true, Json::parse(R"({"k":1})")};
  e.reason = "why";
  return e;
}

// Encodes an envelope that the test expects to be valid. gtest's ASSERT macros need a function
// returning void, so a failure is recorded with EXPECT and an empty string goes back to the
// caller, whose later checks then fail as well.
std::string encode(const PipeEnvelope& e) {
  auto frame = encode_pipe_envelope(e);
  EXPECT_TRUE(frame) << (frame ? "" : frame.error().to_string());
  return frame ? *frame : std::string();
}

// python3-msgpack packs the same maps (Python dicts keep insertion order) byte for byte.
TEST(PipeEnvelope, EncodingMatchesPythonMsgpack) {
  // The result has one element per printed line. Since dicts keep their order, the keys below must
  // stand in the order in which the encoder writes its fields. use_bin_type=True makes msgpack use
  // the current str and bin forms, including str8, rather than the old raw ones.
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
  // Stops here when Python printed anything but two lines, for instance because the msgpack module
  // is absent, as the lines below index the result.
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(hex(encode(minimal())), theirs[0]);
  EXPECT_EQ(hex(encode(full())), theirs[1]);
  // The cast matters where char is signed: there 0x85 would compare as -123.
  EXPECT_EQ(static_cast<std::uint8_t>(encode(minimal())[0]), 0x85);  // fixmap of 5
  EXPECT_EQ(static_cast<std::uint8_t>(encode(full())[0]), 0xde);     // map16 for 18
}

// Checks validation and encoding together: the encoder must refuse exactly the envelopes that
// validation rejects, with the same text behind its own prefix.
TEST(PipeEnvelope, ValidationTexts) {
  struct Case {
    PipeEnvelope envelope;
    std::optional<std::string> text;
  };
  auto bad_version = minimal();
  bad_version.protocol_version = 2;
  // Carries both faults, and the expected text shows that jsonrpc is looked at before
  // protocolVersion.
  auto both_bad = bad_version;
  both_bad.jsonrpc = "1.0";
  // The id is empty and the method absent. The expected text shows that an empty id counts as
  // missing and that the id is checked before the method.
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
  // The encoded size without the value itself. Here it is 81: 74 bytes for the minimal envelope
  // and 7 for the key "params".
  const std::size_t overhead = encode(e).size() - 1;  // fixstr header of the empty string
  const std::size_t header = 5;                       // str32
  // The filler is far longer than 65,535 bytes, so its header is str32: one marker and four length
  // bytes. 81 + 5 + (kMaxFrameBytes - 86) then lands exactly on the limit.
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
  // Counts the containers around the most deeply nested value. A scalar gives 0, and so does an
  // empty container, because nothing lies inside it: [1] gives 1, and {"a":{"c":{}}} gives 2.
  // Iterating an object visits its values, not its keys. The lambda calls itself, so it is held in
  // a std::function that it captures by reference.
  const std::function<std::size_t(const Json&)> depth = [&](const Json& v) -> std::size_t {
    std::size_t inner = 0;
    if (v.is_structured())
      for (const auto& element : v) inner = std::max(inner, depth(element) + 1);
    return inner;
  };
  msgpack::Packed out;
  msgpack::Writer w(out.bytes);
  w.json(value);
  // Read after json() has run, since the writer counts the values as it writes them.
  out.nodes = w.values();
  out.depth = depth(value);
  return out;
}

// A result written beforehand goes out as the same JSON value would, byte for byte, and within the
// same limits.
TEST(PipeEnvelope, PackedResultIsWrittenAsItsValue) {
  // The values cover a bare array, nested objects with an empty one inside, a string and an array
  // that are too long for 16-bit lengths, and text beyond ASCII.
  for (const Json& value : {Json::parse("[true]"), Json::parse(R"({"b":[1,-5,2.5,null,"\u00e9"],"a":{"c":{}}})"),
                            Json(std::string(70'000, 'y')), Json(std::vector<int>(100'000, 300))}) {
    auto with_json = full();
    with_json.result = value;
    auto with_packed = full();
    // full() already has a result, so it is cleared to leave packed_result as the one source of
    // that entry.
    with_packed.result.reset();
    with_packed.packed_result = packed(value);
    EXPECT_EQ(encode(with_packed), encode(with_json)) << value.dump().substr(0, 80);
  }
  auto e = minimal(PipeMessageKind::response);
  // The packed string alone reaches the limit, so the envelope around it is certain to exceed it.
  e.packed_result = packed(Json(std::string(kMaxFrameBytes, 'x')));
  auto over = encode_pipe_envelope(e);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "invalid pipe envelope: frame exceeds byte limit");
}

// The worker's decoder takes values inside at most 64 containers (the envelope counts) and a
// million values a frame; a frame past either is refused here, not sent.
TEST(PipeEnvelope, WorkerNodeAndDepthBudgetsOnWriting) {
  // Wraps a value in the given number of one-element arrays: nested(2, 1) is [[1]].
  auto nested = [](int arrays, Json inner) {
    for (int i = 0; i < arrays; ++i) inner = Json::array({std::move(inner)});
    return inner;
  };
  struct Case {
    std::string name;
    std::function<void(PipeEnvelope&)> fill;
    std::string error;  // empty: encodes
  };
  // The envelope's map is one container, so params may add 63 arrays: 1 + 63 = 64 passes and 1 +
  // 64 = 65 fails. An error record is a second container, which leaves 62 for its details: 1 + 1 +
  // 62 = 64. The names tell the cases apart in a failure message.
  const std::vector<Case> cases = {
      {"number in 63 arrays", [&](PipeEnvelope& e) { e.params = nested(63, 1); }, ""},
      {"number in 64 arrays", [&](PipeEnvelope& e) { e.params = nested(64, 1); }, "frame exceeds depth limit"},
      {"result in 64 arrays", [&](PipeEnvelope& e) { e.result = nested(64, "x"); }, "frame exceeds depth limit"},
      {"objects count too", [&](PipeEnvelope& e) {
         // Builds the same 65 levels out of objects, so that a check counting arrays alone would
         // let it through.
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
         // 500,000 keys and as many values make a million, and the envelope's own entries go on
         // top. Counting values without keys would find only about half of that.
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
         // Either half fits the budget alone. The frame is refused only if the nodes of the packed
         // value are added to those of params, and not checked by themselves.
         e.params = Json(std::vector<int>(500'000, 0));
         e.packed_result = packed(Json(std::vector<int>(500'000, 0)));
       }, "frame exceeds node budget"},
      {"params and result together", [](PipeEnvelope& e) {
         e.params = Json(std::vector<int>(500'000, 0));
         e.result = Json(std::vector<int>(500'000, 0));
       }, "frame exceeds node budget"},
  };
  for (const auto& c : cases) {
    // Starts from a new envelope, so what one case fills in does not reach the next.
    auto e = minimal();
    c.fill(e);
    auto frame = encode_pipe_envelope(e);
    if (c.error.empty()) {
      EXPECT_TRUE(frame) << c.name << ": " << (frame ? "" : frame.error().to_string());
    } else {
      // ASSERT rather than EXPECT, because calling error() on an expected that holds a value is
      // undefined.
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
    // The frame stands alone here, so the decoder must report its whole length as consumed; the
    // reader depends on that number to find the next frame.
    EXPECT_EQ(std::get<DecodedEnvelope>(decoded).consumed, frame.size());
  }
  auto with_null = minimal();
  // Stores a JSON null in the field instead of emptying it. After decoding, the field is absent,
  // so a sender cannot use null params to mean something other than no params.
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
  // In Python, 'kind' and 2 are different keys, so {**base, 2: 'hello'} packs both and the decoder
  // sees the field twice. {**base, 'kind': 1} replaces the value instead, and the map keeps five
  // entries. Integer keys are field positions, and integer kinds are indexes into the seven
  // variants: 1 is request, and 7 is the first one out of range.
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
  // The expressions travel as program arguments and are evaluated with base in scope, so one
  // Python process packs the whole table.
  for (const auto& c : cases) expressions.push_back(c.python);
  auto frames = testing::run_python(
      "import sys, msgpack\n"
      "base = {'jsonrpc': '2.0', 'protocolVersion': 1, 'kind': 'hello', 'originNid': 1, 'originName': 'w'}\n"
      "for expr in sys.argv[1:]:\n"
      "    print(msgpack.packb(eval(expr), use_bin_type=True).hex())\n",
      expressions);
  // Frames and cases are paired by index, so a missing line would shift the rest.
  ASSERT_EQ(frames.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto decoded = decode_pipe_envelope(unhex(frames[i]));
    // Anything after "ok" selects a further check below. A suffix without a branch passes as a
    // plain "ok", so a new suffix needs its own branch.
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
        // JSON has no NaN, so the decoder turns it into null and does not refuse the frame.
        EXPECT_EQ(e.params, Json::parse(R"({"n":null})"));
      } else if (c.outcome == "ok:error-array") {
        // The nil in the fourth place of the array form must be there, or the length is wrong, but
        // it reads as absent details.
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
  // The header announces six entries, so write_value must write exactly one complete value, nested
  // or not. With more or fewer the frame would end in the wrong place.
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
  // Each array announces one element, which is the next array or the innermost value. Two arrays
  // around nil give the bytes 91 91 c0. innermost must therefore write exactly one value.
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
  // These builders take the number of arrays, so one table can place the same nesting under
  // different keys.
  const auto params = [](std::size_t n) { return frame_with("params", [n](Writer& w) { nest(w, n, nil); }); };
  const auto unknown = [](std::size_t n) { return frame_with("other", [n](Writer& w) { nest(w, n, nil); }); };
  const auto unknown_ext = [](std::size_t n) { return frame_with("other", [n](Writer& w) { nest(w, n, ext); }); };
  // Returns a builder for the given key of an error record. The inner lambdas copy the key,
  // because the builder is called after this call has returned. The record holds its three
  // required members plus the nested one, which makes the map of 4.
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
  // The error in its array form: code, message, retryable and details by position, with the
  // nesting in the last place.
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
  // The cases sit in pairs on both sides of the limit. For params, the envelope's map and 1022
  // arrays make 1023 levels, and one more array fails. An ext value takes a level of its own, as
  // an error record does, so those cases reach the limit at 1021. Values under unknown keys are
  // held to the same limit although they are skipped.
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
    // The reader must reach the same verdict and the same text as the decoder does when given the
    // frame directly.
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

// A header of `width` bytes after `marker` holding `number` big-endian (0: the marker alone).
std::string header(std::uint8_t marker, std::size_t width, std::uint64_t number) {
  std::string out(1, static_cast<char>(marker));
  // Takes the number's bytes from the highest to the lowest: header(0xcd, 2, 256) gives cd 01 00.
  // The test i-- > 0 ends the loop at zero without the unsigned index wrapping, and bytes of the
  // number above the width are dropped.
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<char>(number >> (8 * i)));
  return out;
}

// The length sits in the low five bits of the marker, so text may have at most 31 bytes: "kind"
// becomes a4 and its four letters. A length of 32 would give the marker a0, an empty string.
std::string fixstr(std::string_view text) { return header(0xa0 | text.size(), 0, 0) + std::string(text); }

// Map entries as bytes: each key's, then its value's.
using Entries = std::vector<std::pair<std::string, std::string>>;

// A list of pairs, not a map, so that callers can repeat keys and choose their order. The nid and
// the name match the base envelope of the integer test.
Entries required_entries() {
  return {{fixstr("jsonrpc"), fixstr("2.0")},
          {fixstr("protocolVersion"), "\x01"},
          {fixstr("kind"), fixstr("hello")},
          {fixstr("originNid"), "\x01"},
          {fixstr("originName"), fixstr("w")}};
}

std::string envelope_map(const Entries& entries) {
  // The count sits in the low four bits of the marker, so at most 15 entries fit: six give 0x86.
  std::string frame = header(0x80 | entries.size(), 0, 0);
  for (const auto& [key, value] : entries) frame += key + value;
  return frame;
}

// The five required fields, and `raw` as the value of `key`: in place of the field's own value,
// or as a sixth entry after them.
std::string frame_with_raw(std::string_view key, std::string_view raw) {
  auto entries = required_entries();
  // Compares the encoded keys. Replacing the value of a required field in place keeps the map at
  // five entries; appending it would run into the duplicate-field failure before the value under
  // test mattered.
  auto same = std::ranges::find(entries, fixstr(key), &Entries::value_type::first);
  if (same != entries.end()) {
    same->second = raw;
  } else {
    entries.emplace_back(fixstr(key), raw);
  }
  return envelope_map(entries);
}

// The five required fields followed by `more`.
std::string frame_with_entries(const Entries& more) {
  auto entries = required_entries();
  // Appends without looking for a matching key, unlike frame_with_raw, so a required field named
  // in `more` does occur twice.
  entries.insert(entries.end(), more.begin(), more.end());
  return envelope_map(entries);
}

// "ok" with the envelope in `out`, "needs more bytes", or the failure's text.
std::string decode_outcome(std::string_view frame, PipeEnvelope* out = nullptr) {
  auto decoded = decode_pipe_envelope(frame);
  // The three results of the decoder are told apart here. out is written on "ok" alone and keeps
  // its old content otherwise, so callers assert the outcome before they look at the envelope.
  if (std::holds_alternative<NeedsMoreBytes>(decoded)) return "needs more bytes";
  if (auto* failure = std::get_if<PipeFrameError>(&decoded)) return failure->to_string();
  auto& done = std::get<DecodedEnvelope>(decoded);
  // Callers pass exactly one frame. Bytes left over, or a frame taken for longer than it is, show
  // up in the comparison as this text.
  if (done.consumed != frame.size())
    return "consumed " + std::to_string(done.consumed) + " of " + std::to_string(frame.size());
  if (out) *out = std::move(done.envelope);
  return "ok";
}

// Cut anywhere short of its end (near its start and its end when it is long), `frame` leaves the
// decoder waiting for more bytes.
void expect_waits_when_cut(std::string_view frame, const std::string& label) {
  for (std::size_t cut = 1; cut < frame.size(); ++cut) {
    // Decoding at every cut costs quadratic time, so a long frame skips its middle: with 65,600
    // bytes the cuts go from 299 to 65,300. The new cut is above 300 whenever the size is above
    // 600, so the jump happens once.
    if (cut == 300 && frame.size() > 600) cut = frame.size() - 300;
    // A failed ASSERT in a helper leaves the helper and not the test, so the caller goes on with
    // its next case.
    ASSERT_EQ(decode_outcome(frame.substr(0, cut)), "needs more bytes") << label << " cut at " << cut;
  }
}

const std::string kCodec = "MessagePack parse error: ";

// Strings of the lengths around each header's limits, in every str and bin form that can hold
// them: as a string field, a JSON string, a JSON key and the value of a key that names no field.
TEST(PipeEnvelope, StringsInEveryHeaderForm) {
  struct Form {
    const char* name;
    std::uint8_t marker;
    std::size_t width;  // of the length; 0 for fixstr, whose marker holds it
    // The greatest length the form can hold. Longer texts skip the form.
    std::size_t most;
    bool bin;
  };
  // Forms wider than needed take part too: a str32 holding a single byte must read the same as a
  // fixstr holding it.
  const std::vector<Form> forms = {
      {"fixstr", 0xa0, 0, 31, false},       {"str8", 0xd9, 1, 255, false}, {"str16", 0xda, 2, 65535, false},
      {"str32", 0xdb, 4, UINT32_MAX, false}, {"bin8", 0xc4, 1, 255, true},  {"bin16", 0xc5, 2, 65535, true},
      {"bin32", 0xc6, 4, UINT32_MAX, true},
  };
  // The lengths at 31, 255 and 65535 and their successors are where a shorter header stops being
  // enough.
  for (std::size_t length : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 255, 256, 65535, 65536}) {
    std::string ascii;
    for (std::size_t i = 0; i < length; ++i) ascii.push_back(static_cast<char>('a' + i % 26));
    // Of the same length: ending in a two-byte character, in a stray byte, in a character cut
    // short, and starting with a stray continuation byte.
    std::vector<std::pair<std::string, bool>> texts = {{ascii, true}};
    // Swaps the tail for the two bytes of one character, so the text keeps its length and the
    // header stays right. The flag says whether the text is valid UTF-8.
    if (length >= 2) texts.emplace_back(ascii.substr(0, length - 2) + "\xc3\xa9", true);
    if (length >= 1) {
      texts.emplace_back(ascii.substr(0, length - 1) + "\xff", false);
      texts.emplace_back(ascii.substr(0, length - 1) + "\xc3", false);
      texts.emplace_back("\x80" + ascii.substr(1), false);
    }
    for (const auto& form : forms) {
      if (length > form.most) continue;
      const std::string start =
          form.width == 0 ? header(form.marker | length, 0, 0) : header(form.marker, form.width, length);
      for (const auto& [text, valid] : texts) {
        const std::string value = start + text;
        const std::string label = std::string(form.name) + " of " + std::to_string(length) + " " + hex(text.substr(0, 4));
        PipeEnvelope e;

        const std::string as_id = frame_with_raw("id", value);
        if (valid) {
          ASSERT_EQ(decode_outcome(as_id, &e), "ok") << label;
          EXPECT_EQ(e.id, text) << label;
        } else {
          // A string field takes bin data if it is valid UTF-8. If it is not, the failure speaks
          // of a byte array for the bin forms and of bad UTF-8 for the str forms.
          EXPECT_EQ(decode_outcome(as_id),
                    kCodec + (form.bin ? "invalid type: byte array, expected a string" : "invalid UTF-8 in a string"))
              << label;
        }
        expect_waits_when_cut(as_id, label);

        // A map of one entry, whose key is the fixstr "s", with the tested string as its value.
        // Here bin is refused even when its bytes are valid text, unlike in a string field.
        const std::string as_json = frame_with_raw("params", "\x81\xa1s" + value);
        if (form.bin) {
          EXPECT_EQ(decode_outcome(as_json), kCodec + "invalid type: byte array, expected a JSON value") << label;
        } else if (valid) {
          ASSERT_EQ(decode_outcome(as_json, &e), "ok") << label;
          EXPECT_EQ(e.params, (Json{{"s", text}})) << label;
        } else {
          EXPECT_EQ(decode_outcome(as_json), kCodec + "invalid UTF-8 in a string") << label;
        }

        // A map of one entry with the tested string as its key and nil as its value.
        const std::string first_key = frame_with_raw("params", "\x81" + value + "\xc0");
        if (form.bin) {
          EXPECT_EQ(decode_outcome(first_key), kCodec + "invalid type: byte array, expected a string key") << label;
        } else if (valid) {
          ASSERT_EQ(decode_outcome(first_key, &e), "ok") << label;
          EXPECT_EQ(e.params, (Json{{text, nullptr}})) << label;
        } else {
          EXPECT_EQ(decode_outcome(first_key), kCodec + "invalid UTF-8 in a map key") << label;
        }

        // A map of two entries, with the tested string as the second key. The first key of a JSON
        // object refuses bin, but a later one takes it as long as its text is valid. That is why
        // the branch below looks at valid and not at form.bin.
        const std::string later_key = frame_with_raw("params", "\x82" + fixstr("a") + "\x01" + value + "\x02");
        if (valid) {
          ASSERT_EQ(decode_outcome(later_key, &e), "ok") << label;
          Json expected = {{"a", 1}};
          expected[text] = 2;  // a later "a" replaces the first member
          EXPECT_EQ(e.params, expected) << label;
        } else {
          EXPECT_EQ(decode_outcome(later_key), kCodec + "invalid UTF-8 in a map key") << label;
        }

        // Passed over unread, so even invalid text passes.
        EXPECT_EQ(decode_outcome(frame_with_raw("other", value)), "ok") << label;
      }
    }
  }
}

// Every integer form at the limits of each field's width: in the integer fields, as field keys
// and as JSON values; and the other types where an integer belongs.
TEST(PipeEnvelope, IntegersInEveryHeaderForm) {
  struct Case {
    std::string bytes;
    std::string decimal;
  };
  // The same number occurs in several widths, as the codec must accept forms that are wider than
  // necessary. Signed forms are given as their two's complement bits: 0xdf in one byte is 223 -
  // 256 = -33, and 0xffff7fff in four bytes is -32769.
  const std::vector<Case> cases = {
      {header(0x00, 0, 0), "0"},
      {header(0x01, 0, 0), "1"},
      {header(0x11, 0, 0), "17"},
      {header(0x12, 0, 0), "18"},
      {header(0x7f, 0, 0), "127"},
      {header(0xcc, 1, 1), "1"},
      {header(0xcc, 1, 128), "128"},
      {header(0xcc, 1, 255), "255"},
      {header(0xcd, 2, 1), "1"},
      {header(0xcd, 2, 256), "256"},
      {header(0xcd, 2, 65535), "65535"},
      {header(0xce, 4, 12), "12"},
      {header(0xce, 4, 65536), "65536"},
      {header(0xce, 4, UINT32_MAX), "4294967295"},
      {header(0xcf, 8, 17), "17"},
      {header(0xcf, 8, 4294967296), "4294967296"},
      {header(0xcf, 8, UINT64_MAX), "18446744073709551615"},
      {header(0xff, 0, 0), "-1"},
      {header(0xe0, 0, 0), "-32"},
      {header(0xd0, 1, 1), "1"},
      {header(0xd0, 1, 0x7f), "127"},
      {header(0xd0, 1, 0xdf), "-33"},
      {header(0xd0, 1, 0x80), "-128"},
      {header(0xd1, 2, 1), "1"},
      {header(0xd1, 2, 0x7fff), "32767"},
      {header(0xd1, 2, 0x8000), "-32768"},
      {header(0xd2, 4, 1), "1"},
      {header(0xd2, 4, 0x7fffffff), "2147483647"},
      {header(0xd2, 4, 0xffff7fff), "-32769"},
      {header(0xd2, 4, 0x80000000), "-2147483648"},
      {header(0xd3, 8, 1), "1"},
      {header(0xd3, 8, 0xffffffff), "4294967295"},
      {header(0xd3, 8, 0x100000000), "4294967296"},
      {header(0xd3, 8, INT64_MAX), "9223372036854775807"},
      {header(0xd3, 8, 0xffffffff7fffffff), "-2147483649"},
      {header(0xd3, 8, 0x8000000000000000), "-9223372036854775808"},
  };
  // An integer field with the largest value its type holds, the type's name as the failure text
  // gives it, and a way to read it from a decoded envelope.
  struct Field {
    std::string key;
    std::uint64_t most;
    std::string word;
    std::function<std::uint64_t(const PipeEnvelope&)> value;
  };
  // An absent optional field reads as 7, a number that none of the cases holds, so a value that
  // the decoder dropped cannot pass for the expected one.
  const std::vector<Field> fields = {
      {"protocolVersion", UINT16_MAX, "u16", [](const PipeEnvelope& e) { return e.protocol_version; }},
      {"originNid", UINT32_MAX, "u32", [](const PipeEnvelope& e) { return e.origin_nid; }},
      {"targetNid", UINT32_MAX, "u32", [](const PipeEnvelope& e) { return e.target_nid.value_or(7); }},
      {"projectGeneration", UINT64_MAX, "u64", [](const PipeEnvelope& e) { return e.project_generation.value_or(7); }},
      {"sequence", UINT64_MAX, "u64", [](const PipeEnvelope& e) { return e.sequence.value_or(7); }},
  };
  // The positions of the fields every frame here already holds.
  const std::map<std::uint64_t, std::string> required_at = {
      {0, "jsonrpc"}, {1, "protocolVersion"}, {2, "kind"}, {5, "originNid"}, {6, "originName"}};
  // What a frame with just the required entries decodes to. Keys that select nothing, or set an
  // optional field to nil, must leave exactly this.
  PipeEnvelope base;
  base.origin_nid = 1;
  base.origin_name = "w";
  for (const auto& c : cases) {
    const bool negative = c.decimal.starts_with('-');
    const std::string label = hex(c.bytes);
    for (const auto& field : fields) {
      const std::string frame = frame_with_raw(field.key, c.bytes);
      PipeEnvelope e;
      // The sign is tested first, because stoull does not refuse a minus sign but wraps the number
      // round. Beyond that the width decides: 65536 fails as a u16 protocolVersion and passes as a
      // u32 originNid.
      if (negative || std::stoull(c.decimal) > field.most) {
        EXPECT_EQ(decode_outcome(frame), kCodec + "invalid value: integer `" + c.decimal + "`, expected " + field.word)
            << field.key << " " << label;
      } else {
        ASSERT_EQ(decode_outcome(frame, &e), "ok") << field.key << " " << label;
        EXPECT_EQ(field.value(e), std::stoull(c.decimal)) << field.key << " " << label;
        expect_waits_when_cut(frame, field.key + " " + label);
      }
    }

    // As a JSON value: exact, and a signed form holding a non-negative number reads as unsigned.
    PipeEnvelope e;
    // The byte 0x91 opens an array of one element, so the number is read as a JSON value and not
    // as a field.
    ASSERT_EQ(decode_outcome(frame_with_raw("params", "\x91" + c.bytes), &e), "ok") << label;
    EXPECT_EQ(e.params, Json::array({Json::parse(c.decimal)})) << label;
    // Json compares signed and unsigned numbers by value, so the comparison above would not notice
    // the wrong kind of storage.
    EXPECT_EQ(e.params->at(0).is_number_unsigned(), !negative) << label;
    EXPECT_TRUE(e.params->at(0).is_number_integer()) << label;

    // As a key: an unsigned form selects the field at its position (nil leaves an optional one
    // absent), 18 and above select nothing, and a signed form fails whatever its value.
    const std::string key_frame = frame_with_entries({{c.bytes, "\xc0"}});
    const auto marker = static_cast<std::uint8_t>(c.bytes[0]);
    // The unsigned forms are the single bytes up to 0x7f and the markers 0xcc to 0xcf. d0 01 holds
    // 1, which is a field position, yet it is refused as a key because its form is signed.
    const bool unsigned_form = marker <= 0x7f || (marker >= 0xcc && marker <= 0xcf);
    if (!unsigned_form) {
      EXPECT_EQ(decode_outcome(key_frame),
                kCodec + "invalid type: integer `" + c.decimal + "`, expected field identifier")
          << label;
      continue;
    }
    const std::uint64_t position = std::stoull(c.decimal);
    // These fields already stand in the frame, so selecting one by position must fail as a repeat.
    // Position 1, for example, reports protocolVersion.
    if (required_at.contains(position)) {
      EXPECT_EQ(decode_outcome(key_frame), kCodec + "duplicate field `" + required_at.at(position) + "`") << label;
    } else {
      ASSERT_EQ(decode_outcome(key_frame, &e), "ok") << label;
      EXPECT_EQ(e, base) << label;
    }
  }

  // No other type is converted, not even a float with the integral value 1.0 or the string "1".
  // Literals with zero bytes need the s suffix, or they would be cut at the first one.
  const std::vector<std::pair<std::string, std::string>> others = {
      {"\xca\x3f\x80\x00\x00"s, "invalid type: floating point `1.000000`, expected u16"},
      {"\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00"s, "invalid type: floating point `1.000000`, expected u16"},
      {"\xc3", "invalid type: boolean `true`, expected u16"},
      {"\xc0", "invalid type: unit value, expected u16"},
      {fixstr("1"), "invalid type: string \"1\", expected u16"},
      {"\x91\x01", "invalid type: sequence, expected u16"},
      {"\x81\x01\x01", "invalid type: map, expected u16"},
      {"\xd4\x01\x01", "invalid type: extension value, expected u16"},
      {"\xc4\x01\x01", "invalid type: byte array, expected u16"},
  };
  for (const auto& [bytes, text] : others)
    EXPECT_EQ(decode_outcome(frame_with_raw("protocolVersion", bytes)), kCodec + text) << hex(bytes);
  PipeEnvelope e;
  ASSERT_EQ(decode_outcome(frame_with_raw("sequence", "\xc0"), &e), "ok");
  // nil in an optional integer field leaves it absent, where the required protocolVersion refuses
  // nil as a wrong type.
  EXPECT_FALSE(e.sequence);
}

// JSON values of every container form and nesting, with keys out of order and repeated.
TEST(PipeEnvelope, JsonValuesInEveryForm) {
  // Headers wider than their count needs must read like the short ones. When a key repeats, the
  // last value wins and replaces the earlier one whole: k first holds {"x":1} and then {}, and the
  // result is {} with nothing merged. NaN and the infinities become null.
  const std::vector<std::pair<std::string, Json>> raw = {
      {"\x90", Json::array()},
      {"\x80", Json::object()},
      {header(0xdc, 2, 1) + "\x01", Json::array({1})},
      {header(0xdd, 4, 2) + "\x01\x02", Json::array({1, 2})},
      {header(0xde, 2, 1) + fixstr("a") + "\x01", Json{{"a", 1}}},
      {header(0xdf, 4, 1) + fixstr("a") + "\x01", Json{{"a", 1}}},
      {"\x82" + fixstr("b") + "\x01" + fixstr("a") + "\x02", Json{{"a", 2}, {"b", 1}}},
      {"\x83" + fixstr("k") + "\x01" + fixstr("j") + "\x02" + fixstr("k") + "\x03", Json{{"j", 2}, {"k", 3}}},
      {"\x82" + fixstr("k") + "\x81" + fixstr("x") + "\x01" + fixstr("k") + "\x80", Json{{"k", Json::object()}}},
      {"\x81" + fixstr("") + fixstr(""), Json{{"", ""}}},
      {"\xca\x3f\xc0\x00\x00"s, 1.5},
      {"\xcb\x3f\xf8\x00\x00\x00\x00\x00\x00"s, 1.5},
      {"\xcb\x40\x00\x00\x00\x00\x00\x00\x00"s, 2.0},
      {"\xcb\x7f\xf8\x00\x00\x00\x00\x00\x00"s, nullptr},
      {"\xca\x7f\x80\x00\x00"s, nullptr},
      {"\xca\xff\x80\x00\x00"s, nullptr},
      {"\x93\xc0\xc2\xc3", Json::array({nullptr, false, true})},
  };
  for (const auto& [bytes, expected] : raw) {
    // Wrapped in an array of one, because a bare null in params would read as an absent field and
    // the check could not see it.
    const std::string frame = frame_with_raw("params", "\x91" + bytes);
    PipeEnvelope e;
    ASSERT_EQ(decode_outcome(frame, &e), "ok") << hex(bytes);
    EXPECT_EQ(e.params, Json::array({expected})) << hex(bytes);
    // Json treats 2.0 and 2 as equal, so the types are compared as well to catch a float that
    // comes back as an integer.
    EXPECT_EQ(e.params->at(0).type(), expected.type()) << hex(bytes);
    expect_waits_when_cut(frame, hex(bytes));
  }

  auto array_of = [](std::size_t n) {
    Json out = Json::array();
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  };
  auto object_of = [](std::size_t n) {
    Json out = Json::object();
    // The cast comes before the minus sign, as negating an unsigned index would wrap round to a
    // huge number.
    for (std::size_t i = 0; i < n; ++i) out["k" + std::to_string(i)] = Json::array({i, -static_cast<int>(i)});
    return out;
  };
  // 15 is the most a one-byte array or map header can count, and 65535 the most for a 16-bit one,
  // so the sizes sit on both sides of those limits. Bare scalars are included because params and
  // result need not be containers.
  const std::vector<Json> documents = {
      Json::parse(R"({"a":[1,{"b":[[],{}]}],"c":{"d":{"e":null}},"":"","n":[-1,0,1.5,"x",true,false,null]})"),
      array_of(15),
      array_of(16),
      array_of(65535),
      array_of(65536),
      object_of(15),
      object_of(16),
      Json::array({object_of(16), Json::array({array_of(16), object_of(3)}), "tail"}),
      Json::parse(R"([[[[[[[[[[[[[[[[["deep"]]]]]]]]]]]]]]]]])"),
      "just a string",
      -7,
  };
  for (const auto& document : documents) {
    // Runs each document through both JSON fields, since params and result must treat a value
    // alike.
    for (bool as_result : {false, true}) {
      auto e = request();
      (as_result ? e.result : e.params) = document;
      PipeEnvelope decoded;
      ASSERT_EQ(decode_outcome(encode(e), &decoded), "ok") << document.dump().substr(0, 80);
      EXPECT_EQ(decoded, e) << document.dump().substr(0, 80);
    }
  }
  // The details of an error hold a JSON value too, so the most varied document goes through that
  // path as well.
  auto with_details = minimal(PipeMessageKind::error);
  with_details.error = PipeError{"c", "m", true, documents.front()};
  PipeEnvelope decoded;
  ASSERT_EQ(decode_outcome(encode(with_details), &decoded), "ok");
  EXPECT_EQ(decoded, with_details);
}

// A field given twice, by name or by position, in the envelope and in its error record; keys that
// name no field may repeat.
TEST(PipeEnvelope, RepeatedKeys) {
  const std::string code = fixstr("code") + fixstr("c");
  const std::string message = fixstr("message") + fixstr("m");
  const std::string retryable = fixstr("retryable") + "\xc2";
  // A record of the three required members without details, valid by itself, so that the repeated
  // error field is the one fault in its case.
  const std::string error_map = "\x83" + code + message + retryable;
  // Positions and names select the same fields: 3 is id, 14 (0x0e) is params, 16 (0x10) is error
  // and 17 is reason, even as a 64-bit key. Inside an error record, 0 is code and 2 is retryable.
  // A field counts as given even if its value was nil, so two nil ids are a repeat. Unknown names
  // and positions from 18 on are not tracked.
  const std::vector<std::pair<Entries, std::string>> cases = {
      {{{fixstr("id"), fixstr("a")}, {fixstr("id"), fixstr("b")}}, "duplicate field `id`"},
      {{{fixstr("id"), fixstr("a")}, {"\x03", fixstr("b")}}, "duplicate field `id`"},
      {{{fixstr("id"), "\xc0"}, {fixstr("id"), "\xc0"}}, "duplicate field `id`"},
      {{{fixstr("reason"), fixstr("a")}, {header(0xcf, 8, 17), "\xc0"}}, "duplicate field `reason`"},
      {{{fixstr("params"), "\x80"}, {fixstr("params"), "\x80"}}, "duplicate field `params`"},
      {{{fixstr("params"), "\xc0"}, {"\x0e", "\x80"}}, "duplicate field `params`"},
      {{{fixstr("error"), error_map}, {"\x10", error_map}}, "duplicate field `error`"},
      {{{fixstr("error"), "\x84" + code + "\x00"s + fixstr("d") + message + retryable}}, "duplicate field `code`"},
      {{{fixstr("error"), "\x84" + code + message + retryable + "\x02\xc3"}}, "duplicate field `retryable`"},
      {{{fixstr("error"), "\x85" + code + message + retryable + fixstr("x") + "\x01" + fixstr("x") + "\x02"}}, "ok"},
      {{{fixstr("x"), "\x01"}, {fixstr("x"), "\x02"}}, "ok"},
      {{{header(0xcd, 2, 18), "\x01"}, {header(0xcd, 2, 18), "\x02"}}, "ok"},
  };
  for (const auto& [entries, outcome] : cases) {
    const std::string frame = frame_with_entries(entries);
    EXPECT_EQ(decode_outcome(frame), outcome == "ok" ? outcome : kCodec + outcome) << hex(frame);
  }
}

// A frame cut anywhere waits for more bytes; what follows a whole frame is left for the next.
TEST(PipeEnvelope, TruncatedFramesWait) {
  auto small_request = request("4f1c2b7e9a0d4c55", "fs.read");
  small_request.op_id = "op-17";
  small_request.workspace_root = "/home/user/project";
  small_request.params = Json{{"path", "/home/user/project/src/main.cpp"}, {"line", 42}};
  auto failed = minimal(PipeMessageKind::error);
  failed.error = PipeError{"c", "m", false, std::nullopt};
  for (const auto& e : {minimal(), full(), small_request, failed}) {
    const std::string frame = encode(e);
    expect_waits_when_cut(frame, hex(frame));
    // With a second frame behind the first, the decoder must stop at the boundary and report the
    // length of the first one alone.
    auto decoded = decode_pipe_envelope(frame + encode(minimal()));
    ASSERT_TRUE(std::holds_alternative<DecodedEnvelope>(decoded));
    EXPECT_EQ(std::get<DecodedEnvelope>(decoded).consumed, frame.size());
    EXPECT_EQ(std::get<DecodedEnvelope>(decoded).envelope, e);
  }
}

TEST(PipeFrameReader, ChunkingTable) {
  const std::string a = encode(request("1"));
  const std::string b = encode(full());
  const std::string both = a + b;
  // Every split of the two frames into three chunks yields both, in order, exactly once.
  for (std::size_t i = 0; i <= both.size(); i += 7) {
    // j starts at i, so the middle chunk may be empty, as the first one is for i = 0. With i = 7
    // and j = 18 the chunks have 7 bytes, 11 bytes and the rest. The steps 7 and 11 keep the
    // number of splits down while the cuts still fall at varied places in both frames.
    for (std::size_t j = i; j <= both.size(); j += 11) {
      // A new reader for each split, as bytes buffered from one would run into the next.
      PipeFrameReader reader;
      std::vector<PipeEnvelope> got;
      for (auto chunk : {std::string_view(both).substr(0, i), std::string_view(both).substr(i, j - i),
                         std::string_view(both).substr(j)}) {
        auto frames = reader.decode_pipe_frames(chunk);
        ASSERT_TRUE(frames) << frames.error().to_string();
        got.insert(got.end(), frames->begin(), frames->end());
      }
      // ASSERT, because the next line reads the second element.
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
  // Counts the bytes of the unfinished frame alone; those of the completed first frame are gone
  // from the buffer.
  EXPECT_EQ(reader.buffered(), b.size() / 2);
  EXPECT_EQ(reader.finish().error().to_string(), "invalid pipe envelope: truncated frame at EOF");
  // An empty chunk changes nothing.
  EXPECT_TRUE(reader.decode_pipe_frames("")->empty());
  // The count is as before, so neither the failed finish() nor the empty chunk has dropped the
  // waiting bytes.
  EXPECT_EQ(reader.buffered(), b.size() / 2);
}

TEST(PipeFrameReader, OneByteAtATime) {
  const std::string frame = encode(full());
  PipeFrameReader reader;
  // Stops before the last byte. Up to there a call must give no envelope and no failure, and the
  // buffer must grow by one byte; the last byte then completes the frame and empties it.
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
  // Six entries are announced, but only the first is complete and the second has a key without a
  // value. The frame thus stays unfinished, while the fault already lies in its first value.
  w.map_header(6);
  w.str("jsonrpc");
  w.unsigned_integer(5);
  w.str("params");
  {
    PipeFrameReader reader;
    auto frames = reader.decode_pipe_frames(start);
    ASSERT_TRUE(frames);
    // While the frame may still grow, the reader gives no failure, although the wrong type is
    // already in its buffer. finish() then reports that fault and not the truncation.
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
    // Together with the envelope's map, the 1030 nested arrays pass the 1023 levels allowed, so
    // reading on would end in the depth failure. The type fault comes earlier in the bytes and
    // must win.
    std::string deep = start + std::string(1030, static_cast<char>(0x91));
    PipeFrameReader reader;
    auto frames = reader.decode_pipe_frames(deep);
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().to_string(), wrong_type);
  }
  {
    // A string that runs past the frame limit.
    std::string huge = start;
    // The temporary writer appends to huge, so the string becomes the value of the params key that
    // start ends with.
    msgpack::Writer(huge).str(std::string(kMaxFrameBytes, 'x'));
    PipeFrameReader reader;
    // A default-constructed expected holds an empty vector and tests true, which lets the loop
    // begin. The loop ends at the first failure, so the error checked below is the one that
    // stopped the stream.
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
  // The ids count up from 0, so the last one shows that the frames came out in order. With the
  // size check before it, none can be lost or doubled.
  EXPECT_EQ(frames->back().id, std::to_string(count - 1));
}

TEST(PipeFrameReader, Refusals) {
  const std::string good = encode(request());
  // An array header, a nil and a newline: none can begin an envelope map, so a single byte is
  // enough for the reader to refuse instead of waiting for more.
  for (std::string bad : {std::string("\x90"), std::string("\xc0"), std::string("\n")}) {
    PipeFrameReader reader;
    EXPECT_EQ(reader.decode_pipe_frames(bad).error().to_string(), "invalid pipe envelope: expected an envelope map");
    // A reader of its own, so the refusal of the byte after a whole frame does not depend on the
    // earlier failure. The call returns that failure in place of the envelope it had completed.
    PipeFrameReader after_good;
    EXPECT_EQ(after_good.decode_pipe_frames(good + bad).error().to_string(),
              "invalid pipe envelope: expected an envelope map");
  }
  // A request without an id, written by hand since the encoder refuses it.
  std::string raw;
  msgpack::Writer w(raw);
  w.map_header(6);
  // The pairs are not in the encoder's order, which the decoder does not require. Together with
  // the two integers below they make the six entries announced.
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
  // The frame decodes well, so this text can come only from the validation that the reader runs on
  // a decoded envelope.
  EXPECT_EQ(reader.decode_pipe_frames(raw).error().to_string(), "invalid pipe envelope: request id is required");
}

TEST(PipeFrameReader, LargestFrameAndOneByteMore) {
  auto e = minimal();
  e.params = std::string();
  const std::size_t overhead = encode(e).size() - 1;
  // Sized as in the writing test: 81 bytes of overhead, 5 for the str32 header, and the rest is
  // text.
  e.params = std::string(kMaxFrameBytes - overhead - 5, 'x');
  const std::string exact = encode(e);
  ASSERT_EQ(exact.size(), kMaxFrameBytes);
  {
    PipeFrameReader reader;
    std::size_t got = 0;
    // Fed in pieces of 1 MiB, so the reader must hold the unfinished frame over many calls and
    // still give it out exactly once, at the last piece.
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
    // params is the last entry, so the end of the frame is the end of its text, and the extra x
    // makes the string one byte longer.
    over.insert(over.size() - 1, "x");
    // Counts back from the end over the old text, the added byte and the four length bytes. With
    // an overhead of 81 the str32 marker is at offset 81, the length at 82 to 85 and the text from
    // 86.
    const std::size_t length_at = over.size() - (kMaxFrameBytes - overhead - 5) - 1 - 4;
    std::uint32_t n = static_cast<std::uint32_t>(kMaxFrameBytes - overhead - 5 + 1);
    // Writes the new length with its highest byte first, as MessagePack stores it.
    for (int i = 0; i < 4; ++i) over[length_at + i] = static_cast<char>(n >> (24 - 8 * i));
    PipeFrameReader reader;
    auto frames = reader.decode_pipe_frames(over);
    ASSERT_FALSE(frames);
    // On the reading side an oversized frame is reported as data running out, not with the
    // byte-limit text that the encoder uses.
    EXPECT_EQ(frames.error().to_string(), "MessagePack parse error: unexpected end of MessagePack data");
  }
}

TEST(PipeReplies, CopyRoutingFields) {
  auto req = full();
  // Differs from the local node's name, so the checks below show that a reply takes its origin
  // from the local node and not from the request's target.
  req.target_name = "somebody.else";
  PipeNode local{"framework.tarnik", 1};
  auto ok = pipe_result_reply(req, local, Json::parse(R"({"x":1})"));
  EXPECT_EQ(ok.kind, PipeMessageKind::response);
  EXPECT_EQ(ok.id, req.id);
  EXPECT_FALSE(ok.method);
  EXPECT_EQ(ok.origin_nid, 1u);
  EXPECT_EQ(ok.origin_name, "framework.tarnik");
  // The sender of the request becomes the target of the reply.
  EXPECT_EQ(ok.target_nid, req.origin_nid);
  EXPECT_EQ(ok.target_name, req.origin_name);
  // The request's generation is 0, which must be copied as a value and not dropped as if it were
  // absent.
  EXPECT_EQ(ok.project_generation, 0u);
  EXPECT_EQ(ok.correlation_id, "c");
  // Sequence, params and reason are set in the request, so their absence here shows that the reply
  // takes over chosen fields and is not an edited copy.
  EXPECT_FALSE(ok.sequence);
  EXPECT_FALSE(ok.params);
  EXPECT_FALSE(ok.reason);
  auto bare = request();
  auto failed = pipe_error_reply(bare, local, pipe_error_new("runTarget.invalidRequest", "ownerId is required", false));
  EXPECT_EQ(failed.kind, PipeMessageKind::error);
  // The bare request has no correlation id, and the reply leaves it absent rather than filling in
  // an empty string.
  EXPECT_FALSE(failed.correlation_id);
  EXPECT_FALSE(failed.result);
  // The error was made without details, and the JSON leaves that key out instead of writing null.
  EXPECT_EQ(pipe_error_to_json(*failed.error),
            Json::parse(R"({"code":"runTarget.invalidRequest","message":"ownerId is required","retryable":false})"));
}

}  // namespace
}  // namespace zov::server::pipe
