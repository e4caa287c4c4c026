/*
 * Checks the ignore rules in three layers: the wildcard matcher by table, the parsing of one
 * ignore file, and the full decision for a path compared with git check-ignore. For the last, a
 * helper rebuilds the chain of ignore levels from the repository root down to the path's directory
 * and formats the deciding rule as git prints it. The comparison therefore covers which rule
 * decided, not just whether the path is ignored.
 */
#include "zov/walk/ignore.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"
#include "zov/walk/wildmatch.hpp"

namespace zov::walk {
namespace {

namespace fs = std::filesystem;

TEST(Wildmatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"foo", "foo", true},        {"foo", "bar", false},       {"*", "", true},
      {"f*", "foo", true},         {"*f", "foo", false},        {"*foo*", "foo", true},
      {"???", "foo", true},        {"??", "foo", false},        {"*", "a/b", false},
      {"*/b", "a/b", true},        {"a?b", "a/b", false},       {"**/foo", "foo", true},
      {"**/foo", "x/y/foo", true}, {"foo/**", "foo/x/y", true}, {"foo/**", "foo", false},
      {"a/**/b", "a/b", true},     {"a/**/b", "a/x/y/b", true}, {"a/**/b", "a/xb", false},
      {"**foo", "x/foo", false},   {"foo**", "foobar", true},   {"[!a]", "b", true},
      {"[^a]", "a", false},        {"[a-c]", "b", true},        {"[]]", "]", true},
      {"[!]]", "a", true},         {"[ab", "a", false},         {"\\*", "*", true},
      {"\\*", "a", false},         {"[[:digit:]]", "5", true},  {"[[:digit:]x]", "x", true},
      {"[[:alpha:]]", "5", false}, {"[[:nope:]]", "n", false},  {"[a/]", "/", false},
      {"*.c", "a.c", true},        {"*.c", "dir/a.c", false},   {"[[:space:]]", " ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wildmatch(c.pattern, c.text), c.expected) << c.pattern << " vs " << c.text;
}

TEST(IgnoreFile, ParsesGitSyntax) {
  // The leading three bytes are a UTF-8 byte order mark; if it stayed, "# c" would no longer start
  // with "#" and would become a rule. The line of two blanks yields no rule, and the carriage
  // return is cut from "cr".
  IgnoreFile file("/r/.gitignore", "/r", "\xEF\xBB\xBF# c\n\n!keep\ndir/\n/anchored\ntrail  \nesc\\ \n  \ncr\r\n");
  std::vector<std::string> patterns;
  for (const auto& rule : file.rules()) patterns.push_back(rule.pattern + (rule.negated ? " !" : "") + (rule.directory_only ? " /" : ""));
  EXPECT_EQ(patterns, (std::vector<std::string>{"keep !", "dir /", "anchored", "trail", "esc\\ ", "cr"}));
  EXPECT_EQ(file.rules()[2].line, 5u);
  EXPECT_EQ(file.rules()[2].text, "/anchored");
}

// What git check-ignore reports for a path: the deciding rule, a parent directory's rule when an
// ancestor is ignored, and nothing when no rule speaks.
std::string explain(const std::string& repo, const std::string& global, const std::string& relative) {
  auto repository = std::make_shared<IgnoreRepository>();
  repository->work_tree = repo;
  if (auto text = read_small_file(AT_FDCWD, (repo + "/.git/info/exclude").c_str(), true)) {
    repository->exclude.emplace(repo + "/.git/info/exclude", repo, *text);
  }
  if (auto text = read_small_file(AT_FDCWD, global.c_str(), true)) {
    repository->global = std::make_shared<IgnoreFile>(global, "", *text);
  }
  auto gitignore = [&](const std::string& dir) { return read_small_file(AT_FDCWD, (dir + "/.gitignore").c_str(), false); };
  auto root_text = gitignore(repo);
  auto level = IgnoreLevel::child(nullptr, repo, std::nullopt, root_text, repository);
  auto report = [&](const IgnoreLevel::Match& match) {
    std::string source = match.file->source();
    // Git prints files inside the repository relative to it, while the global file keeps its full
    // path.
    if (source.starts_with(repo + "/")) source = source.substr(repo.size() + 1);
    return source + ":" + std::to_string(match.rule->line) + ":" + match.rule->text;
  };
  std::string dir = repo;
  const auto parts = zov::testing::split(relative, '/');
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string next = dir + "/" + parts[i];
    if (const auto match = level->match(next, true); match.ignored()) return report(match);
    dir = next;
    auto text = gitignore(dir);
    level = IgnoreLevel::child(level, dir, std::nullopt, text, nullptr);
  }
  const std::string path = repo + "/" + relative;
  // The status of the link itself is asked for, so a link to a directory is not a directory and
  // "out/" does not apply to sub2/out. A negated rule is reported too, as git does with -v.
  const auto match = level->match(path, fs::is_directory(fs::symlink_status(path)));
  return match.rule ? report(match) : "";
}

TEST(IgnoreRules, AgreeWithGitCheckIgnoreOnEveryPath) {
  walk::testing::RulesFixture fixture;
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(fixture.repo()); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().string().substr(fixture.repo().size() + 1);
    if (relative == ".git" || relative == "nested") {
      it.disable_recursion_pending();
      continue;
    }
    paths.push_back(relative);
  }
  // With -n git also prints the paths no rule matches, which gives one line per path and lets the
  // results be compared by index.
  std::vector<std::string> args{"check-ignore", "-v", "-n", "--no-index", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  // check-ignore exits 1 when some path is not ignored; its output is what counts.
  std::vector<std::string> argv{"/usr/bin/git", "-C", fixture.repo()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = zov::testing::run_process(argv, zov::testing::isolated_env(fixture.home.root()));
  const auto lines = zov::testing::split(result.output, '\n');
  ASSERT_EQ(lines.size(), paths.size()) << result.output;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto tab = lines[i].find('\t');
    ASSERT_NE(tab, std::string::npos);
    std::string expected = lines[i].substr(0, tab);
    // Git leaves source, line and pattern empty when no rule matched, so only the two colons
    // remain; the helper returns an empty string for that.
    if (expected == "::") expected.clear();
    EXPECT_EQ(lines[i].substr(tab + 1), paths[i]);
    EXPECT_EQ(explain(fixture.repo(), fixture.global_excludes, paths[i]), expected) << paths[i];
  }
}

}  // namespace
}  // namespace zov::walk
