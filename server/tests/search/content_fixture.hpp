#pragma once
// A project tree for content searches, and the ripgrep runs the searches are compared against.

#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "framework_services/search/content_search.hpp"
#include "temp_tree.hpp"

namespace zov::server::search::testing {

// (relative path, line, column, match text): what both searches must agree on.
using Hit = std::tuple<std::string, std::uint64_t, std::uint64_t, std::string>;

// A repository with nested ignore files, hidden entries, links, binary files, CRLF and
// byte-order-marked text, files above the in-memory size and lines above a block.
struct ContentTree {
  zov::testing::TempTree home;
  zov::testing::TempTree tree;
  ContentTree();
};

// Every hit of an rg --json run over `root` (the paths given below it).
std::set<Hit> rg_hits(const ContentTree& fixture, const std::vector<std::string>& flags);

// The hits of a result and its pages.
std::set<Hit> hits_of(const SearchContentResult& result);

// Runs a search with a result-page callback, collecting the pages (thread-safe).
struct PageCollector {
  std::mutex mutex;
  std::vector<SearchContentResult> pages;
  std::vector<SearchProgressCounts> progress;
  SearchControl control();
  std::set<Hit> hits();
};

records::SearchContentRequest content_request(const std::string& root, std::string query);

}  // namespace zov::server::search::testing
