#include "request_types/reply.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

// Member order as python3-msgpack and Python's json read it: each MessagePack map as its
// keys, "|" and its values; the key lists of the JSON objects, innermost first.
constexpr const char* kMemberOrder = R"(
import json, sys, msgpack
for arg in sys.argv[1:]:
    packed, text = arg.split(':', 1)
    value = msgpack.unpackb(bytes.fromhex(packed),
                            object_pairs_hook=lambda pairs: [k for k, _ in pairs] + ['|'] + [v for _, v in pairs])
    print(json.dumps(value, separators=(',', ':')))
    order = []
    json.loads(bytes.fromhex(text).decode(), object_pairs_hook=lambda pairs: order.append([k for k, _ in pairs]))
    print(json.dumps(order, separators=(',', ':')))
)";

TEST(ReplyEncoding, MembersInNameOrderAsPeersDecodeThem) {
  BranchList list;
  list.root = "/r";
  list.branches = {{"main", true}};
  auto value = list.to_reply();
  ASSERT_TRUE(value);
  EXPECT_EQ(to_compact(*value),
            R"({"branches":[{"current":true,"name":"main"}],"current":null,"dto":"GitBranchList","root":"/r","version":1})");

  const std::string json_text = to_compact(*value);
  const auto lines = zov::testing::run_python(
      kMemberOrder, {hex(Json::to_msgpack(*value)) + ":" + hex({json_text.begin(), json_text.end()})});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(["branches","current","dto","root","version","|",[["current","name","|",true,"main"]],null,)"
                      R"("GitBranchList","/r",1])");
  EXPECT_EQ(lines[1], R"([["current","name"],["branches","current","dto","root","version"]])");

  list.project_generation = 3;
  EXPECT_EQ(list.to_reply()->at("projectGeneration"), 3u);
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
