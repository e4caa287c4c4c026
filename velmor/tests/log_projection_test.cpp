/*
 * Checks how one log record becomes the text a reader sees, by feeding literal bytes to
 * project_log_record and comparing text, diagnostic, omissions and raw reference. A record that
 * fits the text budget is shown whole; past it, plain text is cut, while JSON and MessagePack
 * first try to shed large object members. The helper project builds a matching raw reference and
 * reports an unexpected error, while cases that must fail call project_log_record directly to read
 * the message. Many sizes here sit on a limit or one step past it, so a changed budget means
 * working them out again.
 */
#include <gtest/gtest.h>

#include "velmor/log_projection.hpp"
#include "zov/msgpack/writer.hpp"

namespace zov::velmor {
namespace {

constexpr std::uint64_t kText = 8'192;
constexpr std::uint64_t kParse = 1'048'576;

// The range starts at 100 by default, so a projection that rebuilt its offsets from zero instead
// of passing the reference through would fail the raw comparisons.
LogRawReference raw_of(std::string_view bytes, std::uint64_t start = 100) {
  return {"00112233445566778899aabbccddeeff", start, start + bytes.size()};
}

LogRecordProjection project(std::string_view bytes, LogCodec codec, std::uint64_t text = kText,
                            std::uint64_t parse = kParse) {
  // A failed projection is reported with its message and replaced by an empty one, so the caller's
  // remaining checks still run.
  auto projected = project_log_record(bytes, raw_of(bytes), codec, text, parse);
  EXPECT_TRUE(projected) << projected.error().message();
  return projected.value_or(LogRecordProjection{});
}

std::string diagnostic(const LogRecordProjection& p) { return p.diagnostic.value_or("none"); }

TEST(LogProjection, TextAtAndAroundTheTextBudget) {
  struct Case {
    std::string record;
    std::string text;
    std::string diagnostic;
  };
  const std::string e_acute = "\xc3\xa9";
  // The budget counts bytes, not characters. After 8,191 letters the two-byte character would end
  // at byte 8,193 and is dropped; after 8,190 it ends exactly at 8,192 and stays.
  const std::vector<Case> cases = {
      {"hello\n", "hello\n", "none"},
      {std::string(8'192, 'a'), std::string(8'192, 'a'), "none"},
      {std::string(8'191, 'a') + "\n", std::string(8'191, 'a') + "\n", "none"},
      {std::string(8'193, 'a'), std::string(8'192, 'a'), "record_too_large"},
      {std::string(10'000, 'a'), std::string(8'192, 'a'), "record_too_large"},
      // A two-byte character across the budget is left out whole.
      {std::string(8'191, 'a') + e_acute, std::string(8'191, 'a'), "record_too_large"},
      {std::string(8'190, 'a') + e_acute, std::string(8'190, 'a') + e_acute, "none"},
      // Invalid bytes show as U+FFFD; three bytes each, so a short record can outgrow the budget.
      {"a\xff\n", "a\xef\xbf\xbd\n", "none"},
      {std::string(8'000, '\xff'), [] {
         // 2,730 replacement characters take 8,190 bytes and one more would reach 8,193, so the
         // text ends two bytes under the budget.
         std::string s;
         for (int i = 0; i < 2'730; ++i) s += "\xef\xbf\xbd";
         return s;
       }(),
       "record_too_large"},
  };
  for (const auto& c : cases) {
    auto p = project(c.record, LogCodec::text);
    EXPECT_EQ(p.text, c.text) << c.record.size();
    EXPECT_EQ(diagnostic(p), c.diagnostic) << c.record.size();
    // The reference covers the whole record even where the text was cut, so the bytes left out can
    // still be located.
    EXPECT_EQ(p.raw, raw_of(c.record));
    EXPECT_TRUE(p.omissions.empty());
  }
}

TEST(LogProjection, JsonRecords) {
  const std::string letters(8'900, 'L');
  // In JSON the payload is 8,900 letters plus two quotes, hence the 8,902 bytes its omission
  // reports.
  const std::string big = R"({"id":7,"method":"run","payload":")" + letters + "\"}\n";
  // Array elements are not candidates for omission, so this record can only be shown as a prefix
  // of itself.
  const std::string array = R"([")" + std::string(4'500, 'x') + R"(",")" + std::string(4'500, 'y') + R"("])";
  // The large value sits under id, which must stay. Dropping x would not bring the record within
  // 8,192 bytes, so nothing is omitted and the prefix is shown instead.
  const std::string id_only = R"({"id":")" + letters + R"(","x":1})";
  struct Case {
    std::string record;
    std::string text;
    std::string diagnostic;
    std::vector<LogOmission> omissions;
  };
  const std::vector<Case> cases = {
      {"{not json\n", "{not json\n", "none", {}},  // small: shown as it is
      {"{ \"b\" : 1 }\n", "{ \"b\" : 1 }\n", "none", {}},
      {std::string(9'000, '{'), std::string(8'192, '{'), "invalid_json", {}},
      {big, R"({"id":7,"method":"run"})", "values_omitted", {{"/payload", "string", 8'902}}},
      // Whitespace only makes it too long: the compact form fits whole.
      {"{\"a\":" + std::string(9'000, ' ') + "1}", "{\"a\":1}", "none", {}},
      {array, array.substr(0, 8'192), "structured_summary_required", {}},
      {id_only, id_only.substr(0, 8'192), "structured_summary_required", {}},
  };
  for (const auto& c : cases) {
    auto p = project(c.record, LogCodec::json);
    EXPECT_EQ(p.text, c.text) << c.record.substr(0, 40);
    EXPECT_EQ(diagnostic(p), c.diagnostic) << c.record.substr(0, 40);
    EXPECT_EQ(p.omissions, c.omissions) << c.record.substr(0, 40);
    EXPECT_EQ(p.raw, raw_of(c.record));
  }
}

TEST(LogProjection, ParseBudgetAtAndAroundItsLimit) {
  // An object of exactly `size` bytes whose one large member must go.
  auto object_of = [](std::size_t size) { return R"({"v":")" + std::string(size - 8, 'v') + "\"}"; };
  for (std::size_t size : {std::size_t{20'000}, std::size_t{20'001}}) {
    auto p = project(object_of(size), LogCodec::json, kText, 20'000);
    EXPECT_EQ(diagnostic(p), size <= 20'000 ? "values_omitted" : "parse_budget_exceeded") << size;
  }
  // The parse budget may equal the text budget, not go below it; the text budget starts at 32.
  EXPECT_TRUE(project_log_record("x", raw_of("x"), LogCodec::json, 32, 32));
  for (auto [text, parse] : {std::pair<std::uint64_t, std::uint64_t>{31, kParse}, {8'192, 8'191}}) {
    auto p = project_log_record("x", raw_of("x"), LogCodec::text, text, parse);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "invalid projection budgets");
  }
  // The range 5 to 7 covers two bytes where the record has three. The range after it ends before
  // it starts, and must be refused as well.
  auto wrong = project_log_record("abc", {"g", 5, 7}, LogCodec::text, kText, kParse);
  EXPECT_EQ(wrong.error().message(), "raw reference does not match record bytes");
  EXPECT_EQ(project_log_record("abc", {"g", 7, 5}, LogCodec::text, kText, kParse).error().message(),
            "raw reference does not match record bytes");
}

TEST(LogProjection, OmissionOrderPointersAndProtectedMembers) {
  // Members are left out largest first, equal sizes by pointer; nested objects are descended into.
  Json value = {{"id", std::string(100, 'i')},
                {"jsonrpc", "2.0"},
                {"method", "m"},
                {"error", {{"code", std::string(3'000, 'c')}, {"data", std::string(3'000, 'd')}}},
                {"a/b", std::string(3'000, 's')},
                {"a~b", std::string(3'000, 't')},
                {"empty", Json::object()},
                {"list", Json::array({std::string(2'200, 'l')})}};
  const std::string record = value.dump();
  auto p = project(record, LogCodec::json);
  EXPECT_EQ(diagnostic(p), "values_omitted");
  // The compact record takes 14,409 bytes. Dropping the first two members leaves 8,391, still over
  // 8,192, so the third goes too and leaves 5,381. The list, at 2,204 bytes, is smaller and is not
  // reached, and error/code stays although it is as large as those removed. Pointers write ~ as ~0
  // and / as ~1, which sorts a~b before a/b.
  const std::vector<LogOmission> expected = {
      {"/a~0b", "string", 3'002}, {"/a~1b", "string", 3'002}, {"/error/data", "string", 3'002}};
  ASSERT_EQ(p.omissions, expected);
  Json reduced = value;
  reduced.erase("a/b");
  reduced.erase("a~b");
  reduced["error"].erase("data");
  EXPECT_EQ(p.text, reduced.dump());
  EXPECT_LE(p.text.size(), kText);

  // Only protected members are large: nothing can go.
  Json protected_only = {{"method", std::string(9'000, 'm')}, {"error", {{"code", std::string(9'000, 'c')}}}};
  EXPECT_EQ(diagnostic(project(protected_only.dump(), LogCodec::json)), "structured_summary_required");

  // At most 128 values are left out: 229 members of 80 bytes need 128 removals, 230 need 129.
  for (int members : {229, 230}) {
    Json many = Json::object();
    // Counting from 1000 keeps the number at four digits, so the members are all equally long.
    for (int i = 0; i < members; ++i) many["k" + std::to_string(1000 + i)] = std::string(70, 'x');
    auto p_many = project(many.dump(), LogCodec::json);
    EXPECT_EQ(diagnostic(p_many), members == 229 ? "values_omitted" : "structured_summary_required");
    EXPECT_EQ(p_many.omissions.size(), members == 229 ? 128u : 0u);
    EXPECT_LE(p_many.text.size(), kText);
  }
}

TEST(LogProjection, CandidatePointersLongerThan1024BytesStopTheReduction) {
  // The pointer is a slash and the name: 1,024 bytes may go, 1,025 stop the reduction.
  for (std::size_t name_length : {std::size_t{1'023}, std::size_t{1'024}}) {
    Json value = {{std::string(name_length, 'n'), std::string(9'000, 'v')}};
    auto p = project(value.dump(), LogCodec::json);
    EXPECT_EQ(diagnostic(p), name_length == 1'023 ? "values_omitted" : "structured_summary_required");
    EXPECT_EQ(p.omissions.size(), name_length == 1'023 ? 1u : 0u);
  }
}

std::string packed(const Json& value) {
  std::string out;
  msgpack::Writer(out).json(value);
  return out;
}

TEST(LogProjection, MessagePackFrames) {
  const std::string frame = packed({{"b", 1}, {"a", {true, nullptr}}});
  auto p = project(frame, LogCodec::messagepack);
  // A frame is shown as compact JSON even when it is small, since its own bytes are not readable
  // text.
  EXPECT_EQ(p.text, R"({"a":[true,null],"b":1})");
  EXPECT_EQ(diagnostic(p), "none");
  EXPECT_EQ(p.raw, raw_of(frame));

  const std::string large = packed({{"id", 1}, {"method", "m"}, {"params", {{"blob", std::string(9'000, 'b')}}}});
  auto reduced = project(large, LogCodec::messagepack);
  EXPECT_EQ(reduced.text, R"({"id":1,"method":"m","params":{}})");
  EXPECT_EQ(reduced.omissions, (std::vector<LogOmission>{{"/params/blob", "string", 9'002}}));
  EXPECT_EQ(reduced.raw, raw_of(large));

  // Two frames, a frame without its last byte and no bytes at all get the same error: the record
  // must be exactly one frame with nothing left over.
  for (const std::string& bad : {frame + frame, frame.substr(0, frame.size() - 1), std::string()}) {
    auto r = project_log_record(bad, raw_of(bad), LogCodec::messagepack, kText, kParse);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "expected one complete MessagePack frame");
  }
  // 0xc1 is the one marker that MessagePack leaves unassigned, so this fails on the marker itself,
  // with a message of its own.
  const std::string reserved = "\xc1";
  EXPECT_EQ(project_log_record(reserved, raw_of(reserved), LogCodec::messagepack, kText, kParse).error().message(),
            "wrong msgpack marker Reserved");
  // A frame beyond the parse budget is no complete frame within it.
  const std::string over = packed(std::string(40'000, 'o'));
  EXPECT_EQ(project_log_record(over, raw_of(over), LogCodec::messagepack, kText, 20'000).error().message(),
            "MessagePack frame exceeds byte budget");
}

TEST(LogProjection, JsonFormOfAProjection) {
  // The quote, the line feed and the control byte are escaped while é stays as UTF-8, and the
  // pointer is written as it stands.
  LogRecordProjection p{"a\"b\n\x01é", {"gen", 1, 9}, {{"/x~1y", "string", 12}}, "values_omitted"};
  EXPECT_EQ(log_record_projection_json(p),
            R"({"text":"a\"b\n\u0001é","raw":{"generation":"gen","byte_start":1,"byte_end":9},)"
            R"("omissions":[{"pointer":"/x~1y","original_type":"string","serialized_bytes":12}],)"
            R"("diagnostic":"values_omitted"})");
  // An absent diagnostic and an empty omission list are still written, as null and [], so the set
  // of members does not vary.
  p.diagnostic.reset();
  p.omissions.clear();
  EXPECT_EQ(log_record_projection_json(p),
            R"({"text":"a\"b\n\u0001é","raw":{"generation":"gen","byte_start":1,"byte_end":9},)"
            R"("omissions":[],"diagnostic":null})");
}

}  // namespace
}  // namespace zov::velmor
