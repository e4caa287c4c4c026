/*
 * Pins the JSON shape of the search replies: which members appear, in what order, and whether an
 * absent value is left out or written as null. Records are filled in by hand and passed through
 * to_reply, so no search runs here.
 */
#include "framework_services/search/search_results.hpp"

#include <gtest/gtest.h>

namespace zov::server::search {
namespace {

// Keeps the object's own iteration order, so comparing against a list checks order as well as
// membership.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(SearchResults, MembersInNameOrderAndAbsentOnesLeftOut) {
  // The nullopt is the project generation. It is missing from the key list until it gets a value
  // below.
  SearchFilesResult files{"/r", std::nullopt, "q", {{"/r/a", "a", SearchFileKind::dir, "a"}}, false};
  auto json = *files.to_reply();
  EXPECT_EQ(keys(json), (std::vector<std::string>{"count", "dto", "items", "query", "root", "truncated", "version"}));
  EXPECT_EQ(json["items"][0]["kind"], "dir");
  files.project_generation = 7;
  EXPECT_EQ((*files.to_reply())["projectGeneration"], 7);

  SearchThreadConfig config;
  config.calculated_search_threads = 4;
  config.default_search_threads = 4;
  config.source = "availableParallelismMinusOne";
  json = *config.to_reply();
  // Two kinds of absence in one record: an unknown parallelism is written as null, an unset
  // environment value has no key.
  EXPECT_TRUE(json.contains("availableParallelism"));
  EXPECT_TRUE(json["availableParallelism"].is_null());
  EXPECT_FALSE(json.contains("tarnikEnvSearchThreads"));
  EXPECT_EQ(json["tarnikEnvVar"], "ZOV_TARNIK_SEARCH_THREADS");

  SearchContentMatch match;
  // The text is held through a shared pointer, and the reply carries the string it points to.
  match.line_text = std::make_shared<const std::string>("line");
  json = *match.to_reply();
  EXPECT_FALSE(json.contains("editTarget"));
  EXPECT_EQ(json["lineText"], "line");
  SearchContentFile file{"/r/a", "a", {}, {}, {}, {}, {}};
  // An empty match list still appears, unlike the unset optional members.
  EXPECT_EQ(keys(*file.to_reply()), (std::vector<std::string>{"matches", "path", "relativePath"}));

  SearchBenchmarkTarnikMetrics metrics;
  json = *metrics.to_reply();
  // In the metrics these keys stay present as null, so a reader can rely on finding them.
  for (const char* key : {"firstResultMs", "cancellationReason", "truncatedReason"}) {
    EXPECT_TRUE(json.contains(key) && json[key].is_null()) << key;
  }
}

TEST(SearchResults, JobPayloadsBeginWithTheirIdentity) {
  SearchJobDone done;
  done.identity = {"search-content-3", "search-result-3", "op", SearchJobKind::content, "/r", std::nullopt, "c1"};
  done.status = "completed";
  // The identity's members sit at the top level beside the payload's own, not in a nested object.
  const auto json = *done.to_reply();
  EXPECT_EQ(json["dto"], "SearchJobDone");
  EXPECT_EQ(json["version"], 1);
  EXPECT_EQ(json["correlationId"], "c1");
  EXPECT_FALSE(json.contains("projectGeneration"));
  EXPECT_FALSE(json.contains("truncatedReason"));
  // The inner result goes under its own key, so its members cannot collide with the identity's.
  SearchJobResult result{done.identity, Json{{"x", 1}}, 4};
  EXPECT_EQ((*result.to_reply())["result"]["x"], 1);
}

}  // namespace
}  // namespace zov::server::search
