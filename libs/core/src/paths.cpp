/*
 * Renders paths as text and tests containment name by name, without touching the filesystem.
 */
#include "zov/core/paths.hpp"

#include <algorithm>
#include <vector>

#include "zov/core/utf8.hpp"

namespace zov {
namespace {

// A trailing separator yields an empty name, which says nothing about containment.
std::vector<std::filesystem::path> names(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  for (const auto& name : path)
    if (!name.empty()) out.push_back(name);
  return out;
}

}  // namespace

std::string path_to_lossy_string(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// "/a/b" holds itself and "/a/b/c" but not "/a/bc". Names are compared as written, and an empty
// root holds nothing.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& candidate) {
  const auto root_names = names(root);
  const auto candidate_names = names(candidate);
  // The size check also keeps std::equal from reading past a shorter candidate.
  if (root_names.empty() || root_names.size() > candidate_names.size()) return false;
  return std::equal(root_names.begin(), root_names.end(), candidate_names.begin());
}

}  // namespace zov
