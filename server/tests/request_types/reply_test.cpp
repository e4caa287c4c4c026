#include "request_types/reply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pipe/envelope.hpp"
#include "process.hpp"

namespace zov::server::records {
namespace {

struct Branch {
  std::string name;
  bool current = false;
  Result<Json> to_reply() const {
    ReplyObjectBuilder builder;
    if (auto written = builder.write_field("name", name); !written) return std::unexpected(written.error());
    if (auto written = builder.write_field("current", current); !written) return std::unexpected(written.error());
    return std::move(builder).finish();
  }
};

struct BranchList {
  std::string dto = "GitBranchList";
  std::uint16_t version = 1;
  std::string root;
  std::optional<std::string> current;  // null when absent
  std::vector<Branch> branches;
  std::optional<std::uint64_t> project_generation;  // left out when absent
  Result<Json> to_reply() const {
    ReplyObjectBuilder builder;
    for (auto written : {builder.write_field("dto", dto), builder.write_field("version", version),
                         builder.write_field("root", root), builder.write_field("current", current),
                         builder.write_field("branches", branches),
                         builder.write_if_present("projectGeneration", project_generation)}) {
      if (!written) return std::unexpected(written.error());
    }
    return std::move(builder).finish();
  }
};

pipe::PipeError refusal_with_details(std::optional<Json> details) {
  pipe::PipeError error;
  error.code = "c.x";
  error.message = "m";
  error.details = std::move(details);
  return error;
}

struct Failing {
  Result<Json> to_reply() const { return fail("cannot write this record"); }
};

struct Holder {
  std::vector<Failing> inner;
  Result<Json> to_reply() const {
    ReplyObjectBuilder builder;
    if (auto written = builder.write_field("a", 1u); !written) return std::unexpected(written.error());
    if (auto written = builder.write_field("inner", inner); !written) return std::unexpected(written.error());
    return std::move(builder).finish();
  }
};

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : bytes) {
    out += digits[static_cast<unsigned char>(byte) >> 4];
    out += digits[static_cast<unsigned char>(byte) & 0xF];
  }
  return out;
}

// The frame the pipe sends for a reply: a response carrying `result`, or an error
// carrying `error`.
std::string reply_frame(std::optional<Json> result, std::optional<pipe::PipeError> error = std::nullopt) {
  pipe::PipeEnvelope envelope;
  envelope.kind = error ? pipe::PipeMessageKind::error : pipe::PipeMessageKind::response;
  envelope.id = "r1";
  envelope.origin_nid = 1;
  envelope.origin_name = "framework.tarnik";
  envelope.result = std::move(result);
  envelope.error = std::move(error);
  auto frame = pipe::encode_pipe_envelope(envelope);
  EXPECT_TRUE(frame) << frame.error().to_string();
  return frame ? *frame : std::string();
}

// How python3-msgpack and Python's json see a reply: every map or object as its list of
// [key, value] pairs in the order they arrive. Arguments: "frame:<hex>" prints the
// frame's `result` or `error`; "json:<hex>" prints the JSON text's value.
constexpr const char* kAsPeersSeeIt = R"(
import json, sys, msgpack
pairs = lambda members: [[k, v] for k, v in members]
for arg in sys.argv[1:]:
    kind, data = arg.split(':', 1)
    data = bytes.fromhex(data)
    if kind == 'frame':
        frame = dict(msgpack.unpackb(data, object_pairs_hook=pairs, raw=False))
        value = frame['result'] if 'result' in frame else frame['error']
    else:
        value = json.loads(data.decode(), object_pairs_hook=pairs)
    print(json.dumps(value, separators=(',', ':')))
)";

TEST(ReplyEncoding, MembersInNameOrderAsPeersDecodeThem) {
  BranchList list;
  list.root = "/r";
  list.branches = {{"main", true}};
  auto value = list.to_reply();
  ASSERT_TRUE(value);
  list.project_generation = 3;
  auto with_generation = list.to_reply();
  ASSERT_TRUE(with_generation);

  pipe::PipeError with_null = refusal_with_details(Json());
  pipe::PipeError without = refusal_with_details(std::nullopt);
  const auto lines = zov::testing::run_python(
      kAsPeersSeeIt, {"frame:" + hex(reply_frame(*value)), "json:" + hex(to_compact(*value)),
                      "frame:" + hex(reply_frame(*with_generation)), "frame:" + hex(reply_frame(std::nullopt, with_null)),
                      "frame:" + hex(reply_frame(std::nullopt, without))});
  ASSERT_EQ(lines.size(), 5u);
  // `current` absent is null; `projectGeneration` absent is left out.
  const std::string branches = R"([["branches",[[["current",true],["name","main"]]]],["current",null],)"
                               R"(["dto","GitBranchList"],)";
  EXPECT_EQ(lines[0], branches + R"(["root","/r"],["version",1]])");
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], branches + R"(["projectGeneration",3],["root","/r"],["version",1]])");
  // A PipeError's `details` present and null is sent as null; absent, it is left out.
  EXPECT_EQ(lines[3], R"([["code","c.x"],["message","m"],["retryable",false],["details",null]])");
  EXPECT_EQ(lines[4], R"([["code","c.x"],["message","m"],["retryable",false]])");
}

TEST(ReplyEncoding, ValueKinds) {
  ReplyObjectBuilder builder;
  ASSERT_TRUE(builder.write_field("neg", std::int64_t{-1}));
  ASSERT_TRUE(builder.write_field("pos", std::int64_t{5}));
  ASSERT_TRUE(builder.write_field("nan", std::nan("")));
  ASSERT_TRUE(builder.write_field("inf", std::numeric_limits<double>::infinity()));
  ASSERT_TRUE(builder.write_field("cpu", 0.5));
  ASSERT_TRUE(builder.write_field("dir", SearchFileKind::dir));
  ASSERT_TRUE(builder.write_field("file", SearchFileKind::file));
  ASSERT_TRUE(builder.write_field("empty", std::vector<std::string>{}));
  ASSERT_TRUE(builder.write_field("map", std::map<std::string, std::string>{}));
  ASSERT_TRUE(builder.write_field("details", std::optional<Json>(Json())));
  ASSERT_TRUE(builder.write_if_present("absent", std::optional<Json>()));
  ASSERT_TRUE(builder.write_field("twice", "first"));
  ASSERT_TRUE(builder.write_field("twice", "second"));
  const Json object = std::move(builder).finish();
  EXPECT_EQ(to_compact(object),
            R"({"cpu":0.5,"details":null,"dir":"dir","empty":[],"file":"file","inf":null,"map":{},"nan":null,"neg":-1,)"
            R"("pos":5,"twice":"second"})");
  EXPECT_TRUE(object.at("pos").is_number_unsigned());
  EXPECT_TRUE(object.at("neg").is_number_integer() && !object.at("neg").is_number_unsigned());
}

TEST(ReplyEncoding, AFailingFieldDropsTheObject) {
  auto written = Holder{{Failing{}}}.to_reply();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "cannot write this record");

  ReplyObjectBuilder builder;
  ASSERT_TRUE(builder.write_field("a", 1u));
  EXPECT_FALSE(builder.write_field("b", Failing{}));
  EXPECT_EQ(to_compact(std::move(builder).finish()), R"({"a":1})");
}

}  // namespace
}  // namespace zov::server::records
