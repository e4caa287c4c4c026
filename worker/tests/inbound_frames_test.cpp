// Frames from the server that the value decoder refuses are passed over one at a time: the frames
// around them arrive whole and the refused one is reported with the envelope fields before its fault.

#include "code_zov/pipe/inbound_frames.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zov/msgpack/writer.hpp"

namespace zov::worker {
namespace {

// A valid envelope to put around a refused frame; the id tells the one before from the one after.
ServiceValue good_envelope(const std::string& id) {
  return ServiceValue(ValueMap{
      {"jsonrpc", "2.0"},
      {"protocolVersion", ServiceValue(std::uint64_t{1})},
      {"kind", "response"},
      {"id", ServiceValue(id)},
      {"originNid", ServiceValue(std::uint64_t{1})},
      {"originName", "framework.tarnik"},
      {"result", ServiceValue(ValueMap{{"items", ServiceValue(ValueArray{ServiceValue("a"), ServiceValue("b")})}})},
  });
}

// Encodes through the same buffer and writer that the pipe's own frames use.
std::string encode(const ServiceValue& value) {
  BoundedBuffer buffer = pipe_frame_buffer();
  EXPECT_TRUE(write_service_value(buffer, value));
  return buffer.bytes;
}

// An envelope whose last field is written by `body`, after the scalar fields the server puts first.
template <class Body>
std::string bad_envelope(const char* kind, const char* id, Body body) {
  std::string out;
  msgpack::Writer w(out);
  // The count covers the result field, so `body` must write exactly one complete value. Anything
  // more or less would move the end of the frame and spoil the one after it.
  w.map_header(id ? 6 : 5);
  w.str("jsonrpc");
  w.str("2.0");
  w.str("protocolVersion");
  w.unsigned_integer(1);
  w.str("kind");
  w.str(kind);
  if (id) {
    w.str("id");
    w.str(id);
  }
  w.str("originNid");
  w.unsigned_integer(1);
  w.str("result");
  body(w);
  return out;
}

// One row of the table: a frame that must be refused, and what must be reported of it. An empty
// reason accepts whatever text the decoder gives, as long as there is one.
struct Refusal {
  const char* name;
  std::string frame;
  std::string reason;
  const char* id;  // the id read back, or null
};

std::vector<Refusal> refusals() {
  std::vector<Refusal> table;
  // One element more than the whole budget, each a single nil byte.
  table.push_back({"over the node budget", bad_envelope("response", "call-7", [](msgpack::Writer& w) {
                     w.array_header(kNodeBudget + 1);
                     for (std::size_t i = 0; i < kNodeBudget + 1; ++i) w.nil();
                   }),
                   "container node budget exceeded", "call-7"});
  // Each array holds just the next one, and the innermost holds a text, so the frame is well
  // formed and only its depth is refused.
  table.push_back({"nested too deep, no id", bad_envelope("notification", nullptr, [](msgpack::Writer& w) {
                     for (std::size_t i = 0; i < kMaxNesting + 4; ++i) w.array_header(1);
                     w.str("deep");
                   }),
                   "value depth/node budget exceeded", nullptr});
  // The invalid bytes open a text of 70,002 bytes, so the rest of a long text still has to be
  // passed over after the fault is known.
  table.push_back({"text not UTF-8", bad_envelope("request", "req-2", [](msgpack::Writer& w) {
                     w.str(std::string("\xff\xfe", 2) + std::string(70'000, 'x'));
                   }),
                   "", "req-2"});
  table.push_back({"reserved marker", bad_envelope("response", "call-5", [](msgpack::Writer& w) {
                     w.map_header(1);
                     w.str("a");
                     w.nil();
                   }),
                   "reserved MessagePack marker", "call-5"});
  // The frame ends with the nil written above, a single byte. It is replaced by 0xc1, the one
  // marker MessagePack never uses, so the fault sits in the frame's last byte.
  table.back().frame.back() = '\xc1';
  // 600,000 entries are 1,200,000 keys and values, so the budget runs out partway and a long
  // stretch of the frame still follows.
  table.push_back({"long frame over many map entries", bad_envelope("response", "call-9", [](msgpack::Writer& w) {
                     w.map_header(600'000);
                     for (std::size_t i = 0; i < 600'000; ++i) {
                       w.str("k" + std::to_string(i));
                       w.unsigned_integer(i);
                     }
                   }),
                   "container node budget exceeded", "call-9"});
  return table;
}

// Feeds `stream` in pieces of `piece` bytes and collects every frame.
std::vector<InboundFrame> read_stream(std::string_view stream, std::size_t piece, std::string* error) {
  InboundFrameReader reader;
  std::vector<InboundFrame> frames;
  for (std::size_t at = 0; at < stream.size();) {
    std::string_view chunk = stream.substr(at, std::min(piece, stream.size() - at));
    // One piece can end a frame and begin the next, so it is fed until it is used up. With the
    // whole stream as one piece, all three frames come out of this loop.
    while (!chunk.empty()) {
      auto fed = reader.feed(chunk);
      if (!fed) {
        *error = fed.error().message();
        return frames;
      }
      // No count means that the piece was taken in whole and the frame goes on in the next one.
      if (!*fed) break;
      // The count is how many bytes belonged to the finished frame. The frame is taken out before
      // the rest of the piece is fed.
      frames.push_back(reader.take());
      chunk.remove_prefix(**fed);
    }
    at += piece;
  }
  // A stream of whole frames must leave nothing half read.
  EXPECT_FALSE(reader.started());
  return frames;
}

// Puts each refused frame between two good ones and cuts the stream at several sizes. Three frames
// must come out each time, with the outer two unchanged, which shows that the reader found the
// exact end of the refused one.
TEST(InboundFrames, ARefusedFrameCostsOnlyItself) {
  const ServiceValue first = good_envelope("before");
  const ServiceValue last = good_envelope("after");
  for (const Refusal& refusal : refusals()) {
    const std::string stream = encode(first) + refusal.frame + encode(last);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{8192}, stream.size()}) {
      if (piece == 1 && stream.size() > 200'000) continue;  // byte at a time is covered by the short frames
      SCOPED_TRACE(std::string(refusal.name) + ", pieces of " + std::to_string(piece));
      std::string error;
      auto frames = read_stream(stream, piece, &error);
      ASSERT_EQ(error, "");
      ASSERT_EQ(frames.size(), 3u);
      ASSERT_TRUE(std::holds_alternative<ServiceValue>(frames[0]));
      EXPECT_EQ(std::get<ServiceValue>(frames[0]), first);
      ASSERT_TRUE(std::holds_alternative<ServiceValue>(frames[2]));
      EXPECT_EQ(std::get<ServiceValue>(frames[2]), last);
      ASSERT_TRUE(std::holds_alternative<RefusedFrame>(frames[1]));
      const auto& refused = std::get<RefusedFrame>(frames[1]);
      if (!refusal.reason.empty()) {
        EXPECT_EQ(refused.reason, refusal.reason);
      }
      EXPECT_FALSE(refused.reason.empty());
      const auto& fields = refused.header;
      // Points into the refused frame's header, or is null when the field was not read.
      auto field = [&](const std::string& name) -> const ServiceValue* {
        for (const auto& [key, value] : fields)
          if (key == name) return &value;
        return nullptr;
      };
      if (refusal.id) {
        ASSERT_NE(field("id"), nullptr);
        EXPECT_EQ(*field("id"), ServiceValue(refusal.id));
      } else {
        EXPECT_EQ(field("id"), nullptr);
      }
      ASSERT_NE(field("kind"), nullptr);
      EXPECT_EQ(*field("originNid"), ServiceValue(std::uint64_t{1}));
      // The field with the fault is not part of the header; only the scalars before it are.
      EXPECT_EQ(field("result"), nullptr);
    }
  }
}

TEST(InboundFrames, BytesWithoutAnEndStillStopTheStream) {
  // Nesting past what the pass-over follows leaves no way to tell where the frame ends.
  std::string deep = bad_envelope("response", "call-3", [](msgpack::Writer& w) {
    // The envelope's own map is one more level around these arrays.
    for (std::size_t i = 0; i < InboundFrameReader::kPassOverDepth; ++i) w.array_header(1);
    w.nil();
  });
  const std::string stream = encode(good_envelope("before")) + deep + encode(good_envelope("after"));
  for (std::size_t piece : {std::size_t{5}, stream.size()}) {
    std::string error;
    auto frames = read_stream(stream, piece, &error);
    // Only the frame before the fault arrives. The good one after it is lost, even when it came in
    // the same piece.
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(error, "depth limit exceeded");
  }
}

TEST(InboundFrames, HeaderReadingStopsAtTheFirstContainerOrCut) {
  // Six fields with a nil result: the header holds the five before it.
  std::string bytes = bad_envelope("response", "call-4", [](msgpack::Writer& w) { w.nil(); });
  const ValueMap whole = read_frame_header(bytes);
  ASSERT_EQ(whole.size(), 5u);
  EXPECT_EQ(whole[3].first, "id");
  // Cut inside the id's text: the fields before it only.
  const ValueMap cut = read_frame_header(std::string_view(bytes).substr(0, bytes.find("call-4") + 2));
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut.back().first, "kind");
  // An array of three numbers: without a map at the top there are no fields to read.
  EXPECT_TRUE(read_frame_header("\x93\x01\x02\x03").empty());
}

}  // namespace
}  // namespace zov::worker
