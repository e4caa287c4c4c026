/*
 * Runs run_search_benchmark over a three-file tree in which each file holds one line containing
 * "import", so the expected counts can be read off the fixture. A request goes in with a root and,
 * optionally, a mode, cases and thread counts. Back comes either a suite with one result per case
 * or a SearchError for a request that cannot run at all. A case that fails stays inside the suite
 * and turns the overall status to "error".
 */
#include "framework_services/search/search_benchmark.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "../scoped_env.hpp"
#include "temp_tree.hpp"

namespace zov::server::search {
namespace {

// A nullopt id leaves the choice of name to the benchmark; callers set the remaining optional
// fields on the returned case.
records::SearchBenchmarkCase bench_case(std::optional<std::string> id, std::string query) {
  records::SearchBenchmarkCase c;
  c.case_id = std::move(id);
  c.query = std::move(query);
  return c;
}

class Benchmark : public ::testing::Test {
 protected:
  Benchmark() {
    tree_.file("a.py", "import os\n");
    tree_.file("b.ts", "import x from 'y'\n");
    tree_.file("c_d.js", "import z\n");
    request_.root = tree_.root();
  }
  zov::testing::TempTree tree_;
  records::SearchBenchmarkRunRequest request_;
};

TEST_F(Benchmark, BuiltInSuite) {
  const auto suite = run_search_benchmark(request_);
  ASSERT_TRUE(suite);
  EXPECT_TRUE(std::regex_match(suite->suite_id, std::regex("search-benchmark-\\d+")));
  EXPECT_EQ(suite->mode, "genericSuite");
  EXPECT_EQ(suite->status, "ok");
  std::vector<std::string> ids;
  for (const auto& c : suite->cases) {
    ids.push_back(c.case_id);
    EXPECT_EQ(c.lane, "tarnikOnly");
    EXPECT_EQ(c.status, "ok");
  }
  // The order of the cases is part of the contract, and the counts below index into it: 3 files in
  // total, 1 left by the Python include, 2 left once b.ts is excluded.
  EXPECT_EQ(ids, (std::vector<std::string>{"raw-import", "include-py", "exclude-ts", "include-under-exclude-ts"}));
  EXPECT_EQ(suite->cases[0].tarnik.matches_found, 3u);
  EXPECT_EQ(suite->cases[1].tarnik.matches_found, 1u);
  EXPECT_EQ(suite->cases[2].tarnik.matches_found, 2u);
  EXPECT_EQ(suite->cases[3].tarnik.matches_found, 1u);
  EXPECT_EQ(suite->cases[0].tarnik.result_batches, 3u);
  EXPECT_TRUE(suite->cases[0].tarnik.first_result_ms.has_value());
  EXPECT_LE(suite->started_at_ms, suite->finished_at_ms);
}

TEST_F(Benchmark, ModesCasesAndThreads) {
  zov::testing::ScopedEnv env({"ZOV_TARNIK_SEARCH_THREADS"}, {{"ZOV_TARNIK_SEARCH_THREADS", "3"}});
  request_.mode = "oneShot";
  EXPECT_EQ(run_search_benchmark(request_).error(),
            SearchError::invalid_request("oneShot search benchmark requires at least one case"));
  // Mode names are case-sensitive, so this differs from the accepted "oneShot".
  request_.mode = "OneShot";
  EXPECT_EQ(run_search_benchmark(request_).error(), SearchError::invalid_request("unsupported search benchmark mode: OneShot"));
  request_.root = " ";  // the root is checked before the mode
  EXPECT_EQ(run_search_benchmark(request_).error(), SearchError::missing_root());
  request_.root = tree_.root();
  request_.mode = "oneShot";
  request_.search_threads = 8;
  auto zero = bench_case(std::nullopt, "import");
  zero.search_threads = 0;
  // As a regex "(" never closes, and the reported offset 1 is the end of the one-byte pattern.
  auto bad = bench_case("bad", "(");
  bad.is_regex = true;
  // A blank id counts as no id. With no thread count of its own the case takes the request's 100,
  // which is capped at 64.
  auto many = bench_case(" ", "nothing-here");
  request_.cases = {zero, bad, many};
  request_.search_threads = 100;
  const auto suite = run_search_benchmark(request_);
  ASSERT_TRUE(suite);
  EXPECT_EQ(suite->cases[0].case_id, "one-shot");
  EXPECT_EQ(suite->cases[0].tarnik.search_threads, 3u);  // 0 uses the default, not the request's
  EXPECT_EQ(suite->cases[1].status, "error");
  EXPECT_EQ(suite->cases[1].error, "missing closing parenthesis at offset 1");
  EXPECT_EQ(suite->cases[1].tarnik.first_result_ms, std::nullopt);
  EXPECT_EQ(suite->cases[2].case_id, "one-shot");
  EXPECT_EQ(suite->cases[2].tarnik.search_threads, 64u);
  EXPECT_EQ(suite->cases[2].tarnik.result_batches, 0u);
  EXPECT_EQ(suite->status, "error");
}

}  // namespace
}  // namespace zov::server::search
