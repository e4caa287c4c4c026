/*
 * Runs the fuzz check over broken frames in an ordinary gtest, with no fuzzing engine.
 * mutated_streams builds encoded frames, one hand-written map and some joins of frames, and passes
 * them as seeds to mutated_inputs for the random edits. The test hands each stream to
 * check_pipe_frames, where an empty string means that decoder and reader agree, then counts how
 * the first frame decodes to show that the edits reach both outcomes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mutate.hpp"
#include "pipe/envelope.hpp"
#include "zov/core/crypto.hpp"
#include "zov/msgpack/writer.hpp"

// pipe_envelope_fuzz.cpp
std::string check_pipe_frames(std::string_view input);

namespace zov::server::pipe {
namespace {

using namespace std::string_literals;

std::string hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Dereferences the result without a check, so the envelope must be one the encoder accepts.
std::string encoded(const PipeEnvelope& envelope) { return *encode_pipe_envelope(envelope); }

// Frames of many shapes, alone and back to back, then broken by a few random edits. Deterministic.
std::vector<std::string> mutated_streams() {
  PipeEnvelope hello;
  hello.origin_nid = 300;
  hello.origin_name = "code_zov";
  PipeEnvelope request = hello;
  request.kind = PipeMessageKind::request;
  request.id = "r1";
  request.method = "app.intent.dispatch";
  request.op_id = "op";
  request.params = Json::parse(R"({"targetApp":"code_zov","context":{"a":[1,-2,2.5,null,true]},"s":"é"})");
  PipeEnvelope reply = hello;
  reply.kind = PipeMessageKind::error;
  reply.id = "r1";
  reply.target_nid = 1;
  reply.target_name = "framework.tarnik";
  reply.project_generation = 70000;
  reply.error = PipeError{"target.refused", "no", false, Json::parse(R"([{"k":[]}])")};
  reply.result = Json::array();

  // By position, with a bin key, an ext under an unknown key and the error as an array.
  std::string by_position;
  msgpack::Writer w(by_position);
  // Eight entries follow. Position 2 and the later name "kind" are the same field, so the unedited
  // map ends in the duplicate-field failure.
  w.map_header(8);
  w.unsigned_integer(0);
  w.str("2.0");
  w.unsigned_integer(1);
  w.unsigned_integer(1);
  w.unsigned_integer(2);
  w.unsigned_integer(6);
  w.unsigned_integer(5);
  w.unsigned_integer(7);
  w.bin("originName");
  w.str("w");
  w.str("other");
  w.ext(3, "xy");
  w.unsigned_integer(16);
  w.array_header(4);
  w.str("c");
  w.str("m");
  w.boolean(true);
  w.nil();
  w.str("kind");
  w.map_header(1);
  w.str("cancel");
  w.nil();

  const std::vector<std::string> seeds = {
      encoded(hello),
      encoded(request),
      encoded(reply),
      by_position,
      encoded(hello) + encoded(request) + encoded(reply),
      encoded(request) + encoded(reply).substr(0, 20),
  };
  // The literal holds a zero byte, so it needs its s suffix: read as a plain C string it would end
  // there.
  return testing::mutated_inputs(seeds,
                                 "\x80\x81\x85\x90\x91\xa1\xa7\xc0\xc1\xc2\xc3\xc4\xca\xcb\xcc\xd0\xd4\xd9\xdc"
                                 "\xde\xdf\xe0\xff\x00\x01\x02\x06\x07\x12\x7f"
                                 "2.0kindrequestjsonrpc"s,
                                 4711);
}

TEST(PipeEnvelopeFuzz, ReaderMatchesDecodingEveryFrameFromItsStart) {
  const auto streams = mutated_streams();
  std::size_t decoded = 0, failed = 0;
  for (const auto& stream : streams) {
    EXPECT_EQ(check_pipe_frames(stream), "") << hex(stream);
    const auto first = decode_pipe_envelope(stream);
    // The bool adds 0 or 1. A stream whose first frame is cut short counts in neither sum.
    decoded += std::holds_alternative<DecodedEnvelope>(first);
    failed += std::holds_alternative<PipeFrameError>(first);
  }
  // The edits leave plenty of frames whole and break plenty of others.
  EXPECT_GT(decoded, streams.size() / 10);
  EXPECT_GT(failed, streams.size() / 10);
}

}  // namespace
}  // namespace zov::server::pipe
