#pragma once
// A fresh directory tree for a test, removed when the test ends, and the peers run on it (git, rg).

#include <string>
#include <string_view>
#include <vector>

#include "process.hpp"

namespace zov::testing {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The canonical absolute path of the tree's root.
  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const { return relative.empty() ? root_ : root_ + "/" + std::string(relative); }

  // Parents are created as needed.
  void file(std::string_view relative, std::string_view contents = {}) const;
  void dir(std::string_view relative) const;
  void link(std::string_view relative, std::string_view target) const;
  std::string read(std::string_view relative) const;

 private:
  std::string root_;
};

// While it lives, the calling thread (and every thread it starts) is held to files' modes even when
// it runs as root: root's overrides for reading and listing are out of its effective capabilities,
// so a file made unreadable with chmod is unreadable to it as to any user.
class ModesApply {
 public:
  ModesApply();
  ~ModesApply();
  ModesApply(const ModesApply&) = delete;
  ModesApply& operator=(const ModesApply&) = delete;

 private:
  unsigned effective_ = 0;  // the first word of the effective set taken away, given back at the end
};

// Runs git in `dir` with a HOME of `home` and nothing from the system's or the user's configuration
// unless `home` holds it; fails the test when git does.
std::string git(const std::string& home, const std::string& dir, const std::vector<std::string>& args);
// The environment git() uses, for other peers (rg reads git's global excludes too).
std::vector<std::string> isolated_env(const std::string& home);

std::vector<std::string> split(std::string_view text, char separator);

}  // namespace zov::testing
