#pragma once
// The repository the walker and rule tests share: every kind of ignore rule git knows, laid out so
// that each rule decides at least one path, plus a nested repository and a global excludes file.

#include <set>
#include <string>

#include "temp_tree.hpp"
#include "zov/walk/walker.hpp"

namespace zov::walk::testing {

struct RulesFixture {
  zov::testing::TempTree home;  // HOME of every peer, holding .gitconfig and the global excludes
  zov::testing::TempTree tree;  // the repository
  std::string global_excludes;

  RulesFixture();
  std::string repo() const { return tree.root(); }
};

// Paths below `root` of the non-directory entries a walk shows, in walk order.
std::vector<std::string> walked_files(const std::string& root, const WalkOptions& options, std::size_t threads = 0);
// ... and of every entry, directories included.
std::vector<std::string> walked_entries(const std::string& root, const WalkOptions& options);

}  // namespace zov::walk::testing
