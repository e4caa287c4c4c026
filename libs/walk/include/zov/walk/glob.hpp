#pragma once
// Globs as the searches take them from users, matched against whole texts (a relative path or a
// file name): case-sensitive; `*` and `?` also match "/", so "*.ts" matches a.ts and src/a.ts;
// `**` as a whole path component spans any number of components ("**/x", "x/**", "a/**/b");
// `[...]` classes with ranges, negated by a leading "!" or "^"; `{a,b}` alternatives (not nested);
// a backslash takes the next character literally.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zov::walk {

class GlobSet {
 public:
  // Every pattern compiled as given; the first that does not compile fails the set with
  // "error parsing glob '<pattern>': <reason>". An empty list gives a set that matches nothing.
  static std::expected<GlobSet, std::string> build(std::span<const std::string> patterns);

  // Whether any pattern matches all of `candidate`. Safe from any number of threads.
  bool is_match(std::string_view candidate) const;
  std::size_t size() const { return size_; }

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
  std::size_t size_ = 0;
};

// The regular expression (PCRE2 syntax, to be compiled with UTF and DOTALL) that matches what
// `glob` matches, anchored at both ends; or the reason the glob does not compile.
std::expected<std::string, std::string> glob_to_regex(std::string_view glob);

}  // namespace zov::walk
