#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mutate.hpp"
#include "process.hpp"
#include "request_types/http_records.hpp"

// records_fuzz.cpp
std::string check_records(std::string_view input);

namespace zov::server::records {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

// Request documents, then broken by a few random edits. Deterministic.
std::vector<std::string> mutated_documents() {
  const std::vector<std::string> seeds = {
      R"({"appId":"files","params":{"a":[1,2.5,null]}})",
      R"(["files",{}])",
      R"({"targetApp":"code_zov","intent":"document.open","context":{"path":"/a"},"payload":[true]})",
      R"({"target":{"appId":"a","shellId":"s","instanceId":"i"},"timeoutSeconds":5,"code":"1+1"})",
      R"([["a","s","i"],30,null])",
      R"({"name":"n","path":"/p","pinned":true,"tags":["x"]})",
      R"({"query":"q","isRegex":"yes","includePatterns":["*.py"],"presentationWindow":{"maxInitialFiles":5},"maxFiles":10})",
      R"([null,1,"/r",7,"q",1,0,null,[],[],false,null,null,null,null,null,[1,2,3],null])",
  };
  return zov::testing::mutated_inputs(seeds, "{}[]:,\"\\ 0123456789-.eEtrufalsn\x01\xc3\xa9\xff", 90210);
}

TEST(RecordsFuzz, CarriersAgreeOverMutatedDocuments) {
  for (const auto& text : mutated_documents()) EXPECT_EQ(check_records(text), "") << hex(text);
}

// Python's json (strict: no NaN, no control characters in strings) judges which
// documents are well-formed; a body refused as malformed (400 rather than 422) must be
// one Python refuses, and one Python reads must never be called malformed, except for
// an array longer than its record ("trailing characters", as the HTTP layer answers it).
constexpr const char* kPythonAccepts = R"(
import json, sys
def refuse(text):
    raise ValueError(text)
def finite(text):
    value = float(text)
    if value in (float('inf'), float('-inf')):
        raise ValueError(text)
    return value
def whole(text):
    float(int(text))
    return int(text)
for arg in sys.argv[1:]:
    try:
        value = json.loads(bytes.fromhex(arg).decode('utf-8'), parse_constant=refuse, parse_float=finite, parse_int=whole)
        json.dumps(value, ensure_ascii=False).encode('utf-8')
        print(1)
    except (ValueError, OverflowError):
        print(0)
)";

TEST(RecordsFuzz, MalformedBodiesAreTheOnesPythonRefuses) {
  const auto documents = mutated_documents();
  std::vector<std::string> verdicts;
  for (std::size_t first = 0; first < documents.size(); first += 400) {
    std::vector<std::string> args;
    for (std::size_t i = first; i < std::min(documents.size(), first + 400); ++i) args.push_back(hex(documents[i]));
    for (auto& line : zov::testing::run_python(kPythonAccepts, args)) verdicts.push_back(std::move(line));
  }
  ASSERT_EQ(verdicts.size(), documents.size());
  std::size_t malformed = 0;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto record = from_text<DebugRequest>(documents[i]);
    const bool syntax = !record && record.error().syntax && record.error().message != "trailing characters";
    malformed += syntax;
    if (verdicts[i] == "1") {
      EXPECT_FALSE(syntax) << hex(documents[i]) << " " << record.error().text();
    }
    if (syntax) {
      EXPECT_EQ(verdicts[i], "0") << hex(documents[i]);
    }
  }
  EXPECT_GT(malformed, documents.size() / 10);
}

}  // namespace
}  // namespace zov::server::records
