/*
 * Turns gitignore-style text into rules and finds the rule that decides a path. Each line becomes
 * an IgnoreRule with precomputed shortcuts, so that plain names and simple suffixes skip the
 * general glob matcher. IgnoreLevel objects form a chain from a directory up through its parents.
 * A lookup goes from the innermost level outwards, then to the repository's exclude file and last
 * to the global one, and the first file with a matching rule decides. The two readers at the end
 * fetch the files and locate a repository's shared git directory.
 */
#include "zov/walk/ignore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zov/walk/wildmatch.hpp"

namespace zov::walk {
namespace {

// Ignore files beyond this are not read: nobody writes one, and memory stays bounded.
constexpr std::size_t kMaxIgnoreFileBytes = 16 << 20;

// Equals pattern.size() when the whole pattern is literal; callers use that to recognise patterns
// that need no globbing.
std::size_t literal_length(std::string_view pattern) {
  std::size_t n = 0;
  while (n < pattern.size() && !is_glob_special(pattern[n])) ++n;
  return n;
}

// Trailing spaces go unless a backslash keeps the one after it.
void trim_trailing_spaces(std::string& line) {
  // `keep` is the start of the latest run of unescaped spaces. For "a", backslash, space, space,
  // the first space is skipped as escaped, keep becomes 3 and only the last space goes.
  std::size_t keep = line.size();
  bool in_spaces = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!in_spaces) keep = i;
      in_spaces = true;
    } else if (line[i] == '\\') {
      in_spaces = false;
      // Steps over the escaped character; a backslash at the very end leaves the line as it is.
      if (++i >= line.size()) return;
    } else {
      in_spaces = false;
    }
  }
  if (in_spaces) line.resize(keep);
}

std::optional<IgnoreRule> parse_rule(std::string line, std::uint32_t number) {
  if (line.empty() || line[0] == '#') return std::nullopt;
  // The carriage return goes first, or it would shield the spaces before it from trimming.
  if (line.back() == '\r') line.pop_back();
  trim_trailing_spaces(line);
  if (line.empty()) return std::nullopt;
  IgnoreRule rule;
  rule.text = line;
  rule.line = number;
  std::string_view p = line;
  if (p.front() == '!') {
    rule.negated = true;
    p.remove_prefix(1);
  }
  if (!p.empty() && p.back() == '/') {
    rule.directory_only = true;
    p.remove_suffix(1);
  }
  // Tested after the trailing slash is gone but before the leading one is: "build/" matches at any
  // depth, while "/build" stays tied to the file's own directory.
  rule.basename_only = p.find('/') == std::string_view::npos;
  // True for a star followed by literal text, such as "*.o"; a lone "*" qualifies too and accepts
  // every basename.
  rule.ends_with = !p.empty() && p.front() == '*' && literal_length(p.substr(1)) == p.size() - 1;
  if (!rule.basename_only && p.front() == '/') p.remove_prefix(1);
  rule.pattern = std::string(p);
  rule.literal_prefix = literal_length(rule.pattern);
  return rule;
}

bool match_basename(const IgnoreRule& rule, std::string_view basename) {
  const std::string& p = rule.pattern;
  // Cheapest test first: equality, then suffix comparison, then the glob matcher.
  if (rule.literal_prefix == p.size()) return basename == p;
  if (rule.ends_with) return basename.size() >= p.size() - 1 && basename.ends_with(std::string_view(p).substr(1));
  return wildmatch(p, basename);
}

bool match_pathname(const IgnoreRule& rule, std::string_view relative) {
  std::string_view p = rule.pattern;
  const std::size_t prefix = rule.literal_prefix;
  if (prefix > 0) {
    // A path shorter than the prefix compares unequal here, so remove_prefix below stays in range.
    if (relative.substr(0, prefix) != p.substr(0, prefix)) return false;
    if (prefix == p.size()) return relative.size() == prefix;
    p.remove_prefix(prefix);
    relative.remove_prefix(prefix);
  }
  return wildmatch(p, relative);
}

}  // namespace

IgnoreFile::IgnoreFile(std::string source, std::string base, std::string_view contents)
    : source_(std::move(source)), base_(std::move(base)) {
  // A UTF-8 byte order mark would otherwise become part of the first rule.
  if (contents.starts_with("\xEF\xBB\xBF")) contents.remove_prefix(3);
  std::uint32_t number = 0;
  while (!contents.empty()) {
    // Blank lines and comments count too, so a rule's number is its line in the file.
    ++number;
    const std::size_t end = contents.find('\n');
    const std::string_view line = contents.substr(0, end);
    if (auto rule = parse_rule(std::string(line), number)) rules_.push_back(std::move(*rule));
    if (end == std::string_view::npos) break;
    contents.remove_prefix(end + 1);
  }
}

// Goes through the rules backwards because the last matching one wins. The result may be a negated
// rule, and null means that this file has no say. The pointer refers into rules_, so it lives no
// longer than they do.
const IgnoreRule* IgnoreFile::match(std::string_view relative, bool is_dir) const {
  const std::size_t slash = relative.rfind('/');
  const std::string_view basename = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->directory_only && !is_dir) continue;
    if (it->basename_only ? match_basename(*it, basename) : match_pathname(*it, relative)) return &*it;
  }
  return nullptr;
}

std::shared_ptr<const IgnoreLevel> IgnoreLevel::child(std::shared_ptr<const IgnoreLevel> parent, std::string dir,
                                                      std::optional<std::string_view> dot_ignore,
                                                      std::optional<std::string_view> gitignore,
                                                      std::shared_ptr<const IgnoreRepository> repository_here) {
  // A level without files of its own and without a repository root adds nothing to its parent.
  if (parent && !dot_ignore && !gitignore && !repository_here) return parent;
  auto level = std::make_shared<IgnoreLevel>();
  level->dir_ = dir;
  const std::string prefix = dir.empty() ? "" : dir + "/";
  if (dot_ignore) {
    IgnoreFile file(prefix + ".ignore", dir, *dot_ignore);
    // A file without rules is not stored, so it cannot set has_rules_.
    if (!file.empty()) level->dot_ignore_ = std::move(file);
  }
  if (gitignore) {
    IgnoreFile file(prefix + ".gitignore", dir, *gitignore);
    if (!file.empty()) level->gitignore_ = std::move(file);
  }
  level->repository_root_ = repository_here != nullptr;
  // The nearest repository wins: this directory's own, else the inherited one. `parent` is still
  // read here and below, so it is moved into parent_ last.
  level->repository_ = repository_here ? std::move(repository_here) : parent ? parent->repository_ : nullptr;
  const bool repository_rules =
      level->repository_ && ((level->repository_->exclude && !level->repository_->exclude->empty()) ||
                             (level->repository_->global && !level->repository_->global->empty()));
  level->has_rules_ = level->dot_ignore_ || level->gitignore_ || repository_rules || (parent && parent->has_rules_);
  level->parent_ = std::move(parent);
  return level;
}

IgnoreLevel::Match IgnoreLevel::match(std::string_view path, bool is_dir) const {
  if (!has_rules_) return {};
  auto relative_to = [&](const std::string& base) -> std::optional<std::string_view> {
    // The slash check keeps "/a/bc" from counting as below "/a/b". An empty base, the file system
    // root, turns "/a" into "a".
    if (path.size() <= base.size() || !path.starts_with(base) || path[base.size()] != '/') return std::nullopt;
    return path.substr(base.size() + 1);
  };
  // Git's files count below the innermost repository's root only.
  bool git_scope = repository_ != nullptr;
  for (const IgnoreLevel* level = this; level != nullptr; level = level->parent_.get()) {
    if (!level->dot_ignore_ && !(git_scope && level->gitignore_)) {
      // Even a level with nothing to test must end git's scope at the repository root.
      if (level->repository_root_) git_scope = false;
      continue;
    }
    const auto relative = relative_to(level->dir_);
    if (!relative) break;
    // Within one directory, .ignore outranks .gitignore.
    if (level->dot_ignore_) {
      if (const IgnoreRule* rule = level->dot_ignore_->match(*relative, is_dir)) return {rule, &*level->dot_ignore_};
    }
    if (git_scope && level->gitignore_) {
      if (const IgnoreRule* rule = level->gitignore_->match(*relative, is_dir)) return {rule, &*level->gitignore_};
    }
    // Cleared only after the root's own .gitignore had its turn; those further out no longer
    // count, while .ignore files still do.
    if (level->repository_root_) git_scope = false;
  }
  if (repository_) {
    // Both files are matched relative to the work tree, wherever they are stored.
    const auto relative = relative_to(repository_->work_tree);
    if (relative) {
      if (repository_->exclude) {
        if (const IgnoreRule* rule = repository_->exclude->match(*relative, is_dir)) return {rule, &*repository_->exclude};
      }
      if (repository_->global) {
        if (const IgnoreRule* rule = repository_->global->match(*relative, is_dir)) return {rule, repository_->global.get()};
      }
    }
  }
  return {};
}

std::optional<std::string> read_small_file(int dir_fd, const char* name, bool follow_link) {
  // Without O_NONBLOCK, opening a FIFO of this name would hang until a writer came; fstat then
  // turns away whatever is not a regular file.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::openat(dir_fd, name, flags);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxIgnoreFileBytes) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // End of file or an error ends the loop, and the text is cut to the bytes that arrived.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    out = std::move(text);
  }
  ::close(fd);
  return out;
}

// Follows a .git file to its git directory, then that directory's commondir file to the shared
// one. With "gitdir: /r/.git/worktrees/w" and a commondir of "../..", the result is
// "/r/.git/worktrees/w/../..". Empty when the .git file is unreadable or lacks the "gitdir: "
// prefix.
std::optional<std::string> repository_common_dir(const std::string& work_tree, bool dot_git_is_file) {
  const std::string dot_git = work_tree + "/.git";
  if (!dot_git_is_file) return dot_git;
  auto trimmed = [](std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
  };
  // Relative paths count from the directory of the file that names them, not from the process's
  // working directory.
  auto absolute = [](const std::string& base, std::string path) { return path.starts_with('/') ? path : base + "/" + path; };
  const auto link = read_small_file(AT_FDCWD, dot_git.c_str(), true);
  if (!link || !link->starts_with("gitdir: ")) return std::nullopt;
  const std::string git_dir = absolute(work_tree, trimmed(link->substr(8)));
  const auto common = read_small_file(AT_FDCWD, (git_dir + "/commondir").c_str(), true);
  if (!common) return git_dir;
  return absolute(git_dir, trimmed(*common));
}

}  // namespace zov::walk
