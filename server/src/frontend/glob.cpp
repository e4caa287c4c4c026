/*
 * Splits a pattern at its slashes, checks each component's syntax before the disk is touched, then
 * recurses one component per level with the path matched so far. Paths that satisfy the last
 * component collect in the expander's `out`. A name that is not there just yields no match, while
 * a directory that cannot be listed ends the whole walk with an error in place of the paths found
 * so far.
 */
#include "frontend/glob.hpp"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

namespace zov::server {
namespace {

namespace fs = std::filesystem;

using Unexpected = std::unexpected<GlobFailure>;

bool has_magic(std::string_view component) { return component.find_first_of("*?[") != std::string_view::npos; }

// Each class is skipped as a unit: in `[]a]` the `]` at index 1 is a member, so the search starts
// at 2 and finds the end at 3. `[]` has no end left and is refused.
std::optional<Error> check_component(std::string_view c) {
  if (c.find("**") != std::string_view::npos && c != "**")
    return Error("recursive wildcards must form a single path component");
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < c.size() && (c[j] == '!' || c[j] == '^')) ++j;
    if (j < c.size() && c[j] == ']') ++j;  // a leading ']' is a member of the class
    j = c.find(']', j);
    if (j == std::string_view::npos) return Error("invalid range pattern");
    i = j;
  }
  return std::nullopt;
}

// An inode number is unique only within its device, so it takes both to identify a directory.
struct DirId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const DirId&) const = default;
};

class Expander {
 public:
  explicit Expander(std::vector<std::string> components) : components_(std::move(components)) {}

  std::expected<void, GlobFailure> expand(const fs::path& base, std::size_t index) {
    if (index == components_.size()) {
      out.push_back(base);
      return {};
    }
    const std::string& component = components_[index];
    const bool last = index + 1 == components_.size();
    if (component == "**") {
      // A directory reached again through a link to one of its ancestors is not entered twice.
      struct stat st {};
      if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
      const DirId id{st.st_dev, st.st_ino};
      if (ancestors_.contains(id)) return {};
      ancestors_.insert(id);
      auto result = expand(base, index + 1);
      if (result) {
        auto children = list(base);
        if (!children) result = std::unexpected(children.error());
        for (const auto& child : children ? *children : std::vector<fs::path>{}) {
          std::error_code ec;
          if (!fs::is_directory(child, ec)) continue;
          result = expand(child, index);
          if (!result) break;
        }
      }
      // Only directories on the current path stay in the set, so two sibling links to one
      // directory are both entered. Errors wait in `result` instead of returning early so that
      // this line runs.
      ancestors_.erase(id);
      return result;
    }
    if (!has_magic(component)) {
      const fs::path next = base / component;
      std::error_code ec;
      if (last ? fs::exists(next, ec) : fs::is_directory(next, ec)) return expand(next, index + 1);
      return {};
    }
    std::error_code ec;
    if (!fs::is_directory(base, ec)) return {};
    auto children = list(base);
    if (!children) return std::unexpected(children.error());
    for (const auto& child : *children) {
      if (::fnmatch(component.c_str(), child.filename().c_str(), 0) != 0) continue;
      if (!last && !fs::is_directory(child, ec)) continue;
      if (auto r = expand(child, index + 1); !r) return r;
    }
    return {};
  }

  std::vector<fs::path> out;

 private:
  // Reads the whole directory before any recursion, so no handle stays open on the way down; an
  // error midway gives a failure, not a short list.
  static std::expected<std::vector<fs::path>, GlobFailure> list(const fs::path& dir) {
    std::vector<fs::path> children;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) children.push_back(it->path());
    if (ec) return Unexpected(GlobFailure{GlobFailure::Kind::unreadable, Error(ec.message())});
    std::ranges::sort(children);
    return children;
  }

  std::vector<std::string> components_;
  std::set<DirId> ancestors_;
};

}  // namespace

std::expected<std::vector<fs::path>, GlobFailure> expand_glob(std::string_view pattern) {
  std::vector<std::string> components;
  for (std::size_t start = 0; start <= pattern.size();) {
    auto slash = pattern.find('/', start);
    if (slash == std::string_view::npos) slash = pattern.size();
    auto component = pattern.substr(start, slash - start);
    if (!component.empty()) {
      if (auto bad = check_component(component)) return Unexpected(GlobFailure{GlobFailure::Kind::bad_pattern, *bad});
      components.emplace_back(component);
    }
    start = slash + 1;
  }
  // Empty components were dropped, so `a//b/` equals `a/b`; an empty pattern or `/` alone has none
  // left and matches nothing.
  if (components.empty()) return std::vector<fs::path>{};
  Expander expander(std::move(components));
  const fs::path base = pattern.starts_with('/') ? fs::path("/") : fs::path(".");
  if (auto r = expander.expand(base, 0); !r) return std::unexpected(r.error());
  return std::move(expander.out);
}

}  // namespace zov::server
