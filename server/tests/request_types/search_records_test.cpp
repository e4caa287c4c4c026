#include <gtest/gtest.h>

#include "outcome.hpp"
#include "request_types/change_view_records.hpp"
#include "request_types/content_search_records.hpp"
#include "request_types/file_search_records.hpp"

namespace zov::server::records {
namespace {

using namespace testing;

const EnvelopeContext kEnvelope{"/w", 9, "corr"};

template <class R>
std::string outcome(const std::expected<R, PipeError>& request, const Declaration<R>& declaration) {
  return request ? "ok " + to_compact(show_record(declaration, *request)) : request.error().code + " " + request.error().message;
}

std::optional<Json> params(std::optional<std::string_view> text) {
  return text ? std::optional<Json>(json(*text)) : std::nullopt;
}

TEST(ChangeViewRecords, Requests) {
  const std::vector<Row> rows = {
      {"-", R"(ok {"base":null,"correlationId":null,"dto":null,"headView":false,"offset":null,"projectGeneration":9,)"
            R"("projection":false,"root":"/w","searchThreads":null,"snapshotToken":null,"version":null})"},
      {R"({"headView":"true"})", R"(protocol.invalidParams invalid type: string "true", expected a boolean)"},
      {R"({"headView":1})", "protocol.invalidParams invalid type: integer `1`, expected a boolean"},
      {R"({"headView":null})", "protocol.invalidParams invalid type: null, expected a boolean"},
      {R"({"version":65536})", "protocol.invalidParams invalid value: integer `65536`, expected u16"},
      {R"({"version":-1})", "protocol.invalidParams invalid value: integer `-1`, expected u16"},
      {R"({"heedView":true,"offset":40})",
       R"(ok {"base":null,"correlationId":null,"dto":null,"headView":false,"offset":40,"projectGeneration":9,)"
       R"("projection":false,"root":"/w","searchThreads":null,"snapshotToken":null,"version":null})"},
      {R"([null,null,null,null,null,null,false,null,null,false])",
       "protocol.invalidParams invalid length 10, expected struct ChangesRequest with 11 elements"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(read_changes_request(row.input == "-" ? std::nullopt : params(row.input), kEnvelope),
                      ChangesRequest::declaration()),
              row.expected)
        << row.input;
  }

  const std::vector<Row> paths = {
      {R"({"paths":[]})", "protocol.invalidParams missing field `base`"},
      {R"({"base":"HEAD","paths":[],"extra":1})",
       "protocol.invalidParams unknown field `extra`, expected one of `root`, `base`, `paths`"},
      {R"({"base":"HEAD","paths":null})", "protocol.invalidParams invalid type: null, expected a sequence"},
      {R"(["/r","HEAD"])", "protocol.invalidParams invalid length 2, expected struct ChangesPathsRequest with 3 elements"},
      {R"({"base":"HEAD","paths":["a"]})", R"(ok {"base":"HEAD","paths":["a"],"root":"/w"})"},
  };
  for (const auto& row : paths) {
    EXPECT_EQ(outcome(read_changes_paths_request(params(row.input), kEnvelope), ChangesPathsRequest::declaration()),
              row.expected)
        << row.input;
  }
}

TEST(ContentSearchRecords, Requests) {
  const auto get = [](std::optional<std::string_view> text) {
    return outcome(read_search_content(false, params(text), kEnvelope), SearchContentRequest::get_declaration());
  };
  const auto start = [](std::optional<std::string_view> text) {
    return outcome(read_search_content(true, params(text), kEnvelope), SearchContentRequest::start_declaration());
  };
  EXPECT_EQ(get(R"({"query":"q"})"),
            R"(ok {"contextChars":null,"dto":null,"excludePatterns":[],"includePatterns":[],"isCaseSensitive":false,)"
            R"("isRegex":false,"isWholeWords":false,"maxFileSizeBytes":null,"maxFiles":null,"maxMatchesPerFile":null,)"
            R"("maxMatchesTotal":null,"presentationWindow":null,"projectGeneration":9,"query":"q","root":"/w",)"
            R"("searchThreads":null,"useIgnoreFiles":true,"version":null})");
  EXPECT_NE(get(R"({"query":"q","useIgnoreFiles":null})").find(R"("useIgnoreFiles":false)"), std::string::npos);
  EXPECT_EQ(get(R"({"query":"q","includePatterns":null})"),
            "protocol.invalidParams invalid search.content.get params: invalid type: null, expected a sequence");
  EXPECT_EQ(get(std::nullopt), "protocol.invalidParams invalid search.content.get params: missing field `query`");
  EXPECT_EQ(get(R"({"query":"q","version":2})"), "search.invalidRequest unsupported SearchContentRequest version 2");
  EXPECT_EQ(get(R"({"query":"q","version":70000})"),
            "protocol.invalidParams invalid search.content.get params: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(get(R"({"query":"q","dto":"SearchContentStartRequest"})"),
            "search.invalidRequest expected dto SearchContentRequest, got SearchContentStartRequest");
  EXPECT_EQ(get(R"({"query":"q","dto":null,"whatever":{"x":[1]}})").substr(0, 2), "ok");
  // `linePreview` is read beside the declared fields: keyed, a boolean, false otherwise.
  const auto preview = [](std::string_view text) {
    return read_search_content(true, params(text), kEnvelope).value().line_preview;
  };
  EXPECT_TRUE(preview(R"({"query":"q","linePreview":true})"));
  EXPECT_FALSE(preview(R"({"query":"q","linePreview":1})"));
  EXPECT_FALSE(preview(R"({"query":"q"})"));
  EXPECT_FALSE(preview(R"([null,null,null,null,null,"q",null,null,null,[],[],null,null,null,null,null,null,null,null])"));
  EXPECT_EQ(start(R"({"query":"q","dto":"SearchContentRequest"})"),
            "search.invalidRequest expected dto SearchContentStartRequest, got SearchContentRequest");
  EXPECT_NE(start(R"({"query":"q"})").find(R"("correlationId":"corr")"), std::string::npos);
  EXPECT_EQ(get(R"({"query":"q","presentationWindow":{"maxInitialFiles":5,"maxVisibleFiles":6}})"),
            "protocol.invalidParams invalid search.content.get params: duplicate field `maxVisibleFiles`");
  EXPECT_NE(get(R"({"query":"q","presentationWindow":{"maxInitialFiles":5}})")
                .find(R"("presentationWindow":{"maxVisibleFiles":5,"maxVisibleMatchesPerFile":null,"maxVisibleMatchesTotal":null})"),
            std::string::npos);
  EXPECT_EQ(get("[null,null,null,null,\"q\",null,null,null,[],[],null,null,null,null,null,null,null]"),
            "protocol.invalidParams invalid search.content.get params: invalid length 17, expected struct "
            "SearchContentRequest with 18 elements");
  EXPECT_EQ(get(R"([null,null,null,null,"q"])"),
            "protocol.invalidParams invalid search.content.get params: invalid length 11, expected struct "
            "SearchContentRequest with 18 elements");
  EXPECT_EQ(get("[null,null,null,null,\"q\",null,null,null,[\"*\"],[],null,null,null,null,null,null,null,null]").substr(0, 2),
            "ok");
  EXPECT_EQ(start("[null,null,null,null,null,\"q\",null,null,null,[],[],null,null,null,null,null,null,null]"),
            "protocol.invalidParams invalid search.content.start params: invalid length 18, expected struct "
            "SearchContentStartRequest with 19 elements");

  SearchContentRequest request;
  EXPECT_EQ(request.context_chars_or_default(), 75u);
  request.context_chars = 10000;
  EXPECT_EQ(request.context_chars_or_default(), 500u);
  request.context_chars = 0;
  EXPECT_EQ(request.context_chars_or_default(), 0u);
  EXPECT_EQ(search_thread_count(std::nullopt, 7), 7u);
  EXPECT_EQ(search_thread_count(0, 7), 7u);
  EXPECT_EQ(search_thread_count(200, 7), 64u);
}

TEST(FileSearchRecords, FilesAndCancel) {
  const auto get = [](std::optional<std::string_view> text) {
    return outcome(read_search_files(false, params(text), kEnvelope), SearchFilesRequest::get_declaration());
  };
  EXPECT_EQ(get(R"({"query":"q"})"),
            R"(ok {"dto":null,"excludePatterns":[],"includeHidden":false,"includePatterns":[],"maxResults":null,)"
            R"("projectGeneration":9,"query":"q","root":"/w","useIgnoreFiles":true,"version":null})");
  EXPECT_EQ(get("{}"), "protocol.invalidParams invalid search.files.get params: missing field `query`");
  EXPECT_EQ(get(std::nullopt), "protocol.invalidParams invalid search.files.get params: missing field `query`");
  EXPECT_EQ(get("null"),
            "protocol.invalidParams invalid search.files.get params: invalid type: null, expected struct SearchFilesRequest");
  EXPECT_EQ(get(R"({"query":"q","dto":"SearchFilesStartRequest"})"),
            "search.invalidRequest expected dto SearchFilesRequest, got SearchFilesStartRequest");
  EXPECT_EQ(get(R"({"query":"q","root":"  "})").find(R"("root":"  ")") != std::string::npos, true);
  EXPECT_EQ(get(R"([null,null,null,null,"q",5])").substr(0, 2), "ok");
  EXPECT_EQ(get(R"([null,null,null,null,"q"])"),
            "protocol.invalidParams invalid search.files.get params: invalid length 5, expected struct "
            "SearchFilesRequest with 10 elements");
  EXPECT_EQ(outcome(read_search_files(true, params(R"([null,null,null,null,null,"q"])"), {}),
                    SearchFilesRequest::start_declaration()),
            "protocol.invalidParams invalid search.files.start params: invalid length 6, expected struct "
            "SearchFilesStartRequest with 11 elements");
  SearchFilesRequest files;
  EXPECT_EQ(files.max_results_or_default(), 500u);
  files.max_results = 20000;
  EXPECT_EQ(files.max_results_or_default(), 10000u);
  files.max_results = 0;
  EXPECT_EQ(files.max_results_or_default(), 0u);

  const auto key = [](std::string_view text) {
    auto request = read_search_job_cancel(params(text));
    if (!request) return request.error().message;
    auto chosen = request->key();
    return chosen ? "key " + *chosen : chosen.error().code + " " + chosen.error().message;
  };
  const std::string refused = "search.invalidRequest search.job.cancel requires jobId, searchId, or opId";
  EXPECT_EQ(key("{}"), refused);
  EXPECT_EQ(key(R"({"jobId":"  ","searchId":"s"})"), refused);
  EXPECT_EQ(key(R"({"searchId":"s","opId":"o"})"), "key s");
  EXPECT_EQ(key(R"({"opId":" x "})"), "key  x ");
  EXPECT_EQ(key(R"([null,null,null,null,"o",null,null])"),
            "invalid search.job.cancel params: invalid length 7, expected struct SearchJobCancelRequest with 8 elements");
}

TEST(FileSearchRecords, Benchmark) {
  const auto read = [](std::string_view text) { return read_search_benchmark(params(text), kEnvelope); };
  auto empty = read("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->root, "/w");
  auto suite = empty->cases_to_run();
  ASSERT_TRUE(suite);
  ASSERT_EQ(suite->size(), 4u);
  EXPECT_EQ(suite->at(3).label(), "include-under-exclude-ts");
  EXPECT_EQ(suite->at(3).exclude_patterns, std::vector<std::string>{"*.ts"});
  EXPECT_EQ(empty->suite_label(1234), "search-benchmark-1234");
  EXPECT_EQ(read(R"({"mode":"oneShot"})")->cases_to_run().error().message,
            "oneShot search benchmark requires at least one case");
  EXPECT_EQ(read(R"({"mode":"OneShot"})")->cases_to_run().error().message, "unsupported search benchmark mode: OneShot");
  EXPECT_EQ(read(R"({"mode":""})")->checked_mode().error().message, "unsupported search benchmark mode: ");
  EXPECT_EQ(read(R"({"lanes":null})").error().message,
            "invalid search.benchmark.run params: invalid type: null, expected a sequence");
  EXPECT_EQ(read(R"({"cases":null})").error().message,
            "invalid search.benchmark.run params: invalid type: null, expected a sequence");
  EXPECT_EQ(read(R"({"cases":[{"caseId":"a"}]})").error().message,
            "invalid search.benchmark.run params: missing field `query`");
  EXPECT_EQ(read(R"({"cases":[["c","q",null,null,null,[],[],null]]})").error().message,
            "invalid search.benchmark.run params: invalid length 8, expected struct SearchBenchmarkCase with 14 elements");
  EXPECT_EQ(read(R"({"cases":[["c","q"]]})").error().message,
            "invalid search.benchmark.run params: invalid length 8, expected struct SearchBenchmarkCase with 14 elements");
  EXPECT_EQ(read(R"({"cases":[["c"]]})").error().message,
            "invalid search.benchmark.run params: invalid length 1, expected struct SearchBenchmarkCase with 14 elements");
  auto full = read(R"({"searchThreads":8,"suiteId":" s ","cases":[
      [null,"q",null,null,null,[],[],null,null,null,null,null,null,0],{"query":"q","caseId":" ","searchThreads":100},
      {"query":"q","caseId":"c"}]})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->suite_label(1), " s ");
  EXPECT_EQ(full->threads_for(full->cases[0], 3), 3u);
  EXPECT_EQ(full->threads_for(full->cases[1], 3), 64u);
  EXPECT_EQ(full->threads_for(full->cases[2], 3), 8u);
  EXPECT_EQ(full->cases[0].label(), "one-shot");
  EXPECT_EQ(full->cases[1].label(), "one-shot");
  EXPECT_EQ(full->cases[2].label(), "c");
  EXPECT_FALSE(full->cases[0].use_ignore_files);  // null reads as false
  EXPECT_TRUE(full->cases[1].use_ignore_files);
}

}  // namespace
}  // namespace zov::server::records
