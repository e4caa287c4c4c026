#pragma once
// Ignore rules as git reads them (`.gitignore`, `info/exclude`, `core.excludesFile`), plus `.ignore`
// files in the same syntax, and the stack of them that applies to a directory:
// - within one file the last matching rule decides, and a rule beginning with "!" re-includes;
// - a deeper directory's files decide before its parents'; in one directory `.ignore` before
//   `.gitignore`;
// - `.gitignore` files count only inside a repository (a directory holding `.git`, as a directory or
//   a file), and only up to its root: a nested repository starts afresh; below those come the
//   repository's `info/exclude`, then the global excludes file;
// - `.ignore` files count everywhere.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zov::walk {

struct IgnoreRule {
  std::string pattern;   // what is matched: without "!", the trailing "/" and the leading "/"
  std::string text;      // the rule as written, trailing blanks removed (for reports)
  std::uint32_t line = 0;
  bool negated = false;
  bool directory_only = false;  // written with a trailing "/"
  bool basename_only = false;   // no "/" inside: matched against the last component at any depth
  std::size_t literal_prefix = 0;  // bytes before the first glob character
  bool ends_with = false;          // "*" followed by a literal
};

// One file's rules, relative to the directory `base` (absolute, without a trailing "/").
class IgnoreFile {
 public:
  IgnoreFile(std::string source, std::string base, std::string_view contents);

  // The last rule that matches `relative` (a path below `base`, "/"-separated, no leading "/").
  const IgnoreRule* match(std::string_view relative, bool is_dir) const;

  const std::string& source() const { return source_; }
  const std::string& base() const { return base_; }
  bool empty() const { return rules_.empty(); }
  const std::vector<IgnoreRule>& rules() const { return rules_; }

 private:
  std::string source_;
  std::string base_;
  std::vector<IgnoreRule> rules_;
};

// The repository a directory belongs to, for its `info/exclude` and the global excludes.
struct IgnoreRepository {
  std::string work_tree;  // the directory holding `.git`
  std::optional<IgnoreFile> exclude;
  std::shared_ptr<const IgnoreFile> global;
};

// The ignore files of one directory level and of everything above it.
class IgnoreLevel {
 public:
  struct Match {
    const IgnoreRule* rule = nullptr;  // none: no rule spoke
    const IgnoreFile* file = nullptr;
    bool ignored() const { return rule != nullptr && !rule->negated; }
    bool whitelisted() const { return rule != nullptr && rule->negated; }
  };

  // `dir` absolute without a trailing "/" ("" for the file system root). `git_dir_entry` when
  // `dir` holds `.git`: the repository starts here. `dot_ignore` and `gitignore` are the contents
  // of the files, when present.
  static std::shared_ptr<const IgnoreLevel> child(std::shared_ptr<const IgnoreLevel> parent, std::string dir,
                                                  std::optional<std::string_view> dot_ignore,
                                                  std::optional<std::string_view> gitignore,
                                                  std::shared_ptr<const IgnoreRepository> repository_here);

  // The decision for an entry, `path` being absolute below this level's directory.
  Match match(std::string_view path, bool is_dir) const;

  // Whether any file here or above has rules: without, matching can be skipped.
  bool has_rules() const { return has_rules_; }
  const std::string& dir() const { return dir_; }
  const std::shared_ptr<const IgnoreRepository>& repository() const { return repository_; }

 private:
  std::shared_ptr<const IgnoreLevel> parent_;
  std::string dir_;
  std::optional<IgnoreFile> dot_ignore_;
  std::optional<IgnoreFile> gitignore_;
  bool repository_root_ = false;
  std::shared_ptr<const IgnoreRepository> repository_;  // the innermost repository, if any
  bool has_rules_ = false;
};

// The path of the directory that holds a repository's shared files (`info/exclude`), given the
// directory `work_tree` holding `.git`: `.git` itself, or for a `.git` file ("gitdir: <path>") that
// directory's `commondir` when it names one. None when `.git` cannot be read.
std::optional<std::string> repository_common_dir(const std::string& work_tree, bool dot_git_is_file);

// Reads a small regular file whole (ignore and repository files), none when it cannot be read;
// `name` is relative to `dir_fd` (or absolute), its last component a link only with `follow_link`.
std::optional<std::string> read_small_file(int dir_fd, const char* name, bool follow_link);

}  // namespace zov::walk
