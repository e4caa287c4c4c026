/*
 * Builds the tree that content searches run on and brings the output of ripgrep and of the search
 * into the same form, a set of `Hit`. Since sets ignore order and repeats, the two can be compared
 * directly however their threads interleave. `PageCollector` does the same for a search that hands
 * its results out page by page through callbacks.
 */
#include "content_fixture.hpp"

#include <gtest/gtest.h>

#include "zov/core/json.hpp"

namespace zov::server::search::testing {

namespace {

// Writes the little-endian byte-order mark, then a zero byte after each character, which is
// correct UTF-16 for ASCII input only.
std::string utf16le(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace

ContentTree::ContentTree() {
  // By default ripgrep honours .gitignore files only inside a repository, so the tree has to be
  // one.
  zov::testing::git(home.root(), tree.root(), {"init", "-q"});
  const auto& t = tree;
  t.file(".gitignore", "*.log\nbuild/\n");
  t.file("src/a.txt",
         "foo\nFoo Bar\nFOO bar\nfood\nfoo_bar\nxfoo\nfoo.\nÉCOLE foo école\nnothing here\n(foo) [foo] {foo}\n"
         "foofoofoo\nbar\n");
  t.file("src/b.rs", "fn foo() {}\nlet foobar = 1;\n  foo  \n// FOO!\n");
  t.file("src/.hidden.txt", "foo hidden\n");
  t.file(".hdir/f.txt", "foo\n");
  t.file("build/out.txt", "foo\n");
  t.file("a.log", "foo\n");
  t.file("sub/.gitignore", "local.txt\n");
  t.file("sub/local.txt", "foo\n");
  t.file("sub/kept.txt", "foo kept\nbar\n");
  t.file("sub/.ignore", "*.tmp\n");
  t.file("sub/x.tmp", "foo\n");
  t.file("sub/deeper/d.txt", "a foo\nbar foo\n");
  t.link("link.txt", "src/a.txt");
  // The length of 8 keeps the bytes after the NUL, which would otherwise end the string.
  t.file("bin.dat", std::string("foo\0bar\n", 8));
  t.file("crlf.txt", "foo\r\nbar foo\r\nfoo$end\r\nbar\r\n");
  t.file("bom8.txt", "\xEF\xBB\xBF" "foo first\nsecond foo\nbar\n");
  t.file("bom16.txt", utf16le("foo sixteen\nbar foo\nbar\n"));
  std::string big;
  for (int i = 0; i < 60000; ++i) big += (i % 1000 == 7 ? "the foo line " : "filler text ") + std::to_string(i) + "\n";
  t.file("big.txt", big);  // beyond the in-memory size: streamed
  std::string longline;
  // Words of "foo" at i = 3, 503, 1003 and 1503, spread over a single line of roughly 200 kB.
  for (int i = 0; i < 2000; ++i) longline += i % 500 == 3 ? "foo " : std::string(100, 'x') + " ";
  t.file("long.txt", "short foo\n" + longline + "\nbar\n");
  t.file("multi.txt", "foo\nbar\nfoo\r\nbar\nfoobar\nFOO\nBAR\n");
  t.file("empty.txt", "");
}

std::set<Hit> rg_hits(const ContentTree& fixture, const std::vector<std::string>& flags) {
  // `--no-config` keeps a user's own ripgrep settings out, and `--crlf` lets `$` match before
  // "\r\n".
  std::vector<std::string> argv{"/usr/bin/rg", "--json", "--no-config", "--crlf"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(fixture.tree.root());
  const auto result = zov::testing::run_process(argv, zov::testing::isolated_env(fixture.home.root()));
  // ripgrep exits with 1 when it finds nothing, which is a valid outcome here; 2 means an error.
  EXPECT_LE(result.exit_code, 1) << "rg failed";
  std::set<Hit> hits;
  const std::string prefix = fixture.tree.root() + "/";
  for (const auto& line : zov::testing::split(result.output, '\n')) {
    const Json message = Json::parse(line);
    if (message["type"] != "match") continue;
    const Json& data = message["data"];
    const std::string path = data["path"]["text"].get<std::string>().substr(prefix.size());
    const std::string lines = data["lines"]["text"];
    const std::uint64_t first = data["line_number"];
    for (const auto& sub : data["submatches"]) {
      const std::size_t start = sub["start"];
      // A match message may span several lines but carries one line number and offsets into the
      // whole block. For "foo\nbar" with a submatch at 4, one line break lies before it, so the
      // line is `first` + 1 and the column 4 - 4 + 1 = 1.
      const std::string before = lines.substr(0, start);
      const auto last_nl = before.rfind('\n');
      const std::uint64_t number = first + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
      const std::uint64_t column = start - (last_nl == std::string::npos ? 0 : last_nl + 1) + 1;
      hits.emplace(path, number, column, sub["match"]["text"].get<std::string>());
    }
  }
  return hits;
}

std::set<Hit> hits_of(const SearchContentResult& result) {
  std::set<Hit> hits;
  for (const auto& file : result.files) {
    for (const auto& match : file.matches) hits.emplace(file.relative_path, match.line_number, match.column_number, match.match_text);
  }
  return hits;
}

SearchControl PageCollector::control() {
  SearchControl control;
  // The callbacks keep `this`, so the collector must outlive the search. They lock because a
  // parallel search may call them from several threads.
  control.result_page = [this](SearchContentResult page) {
    std::lock_guard lock(mutex);
    pages.push_back(std::move(page));
    return true;
  };
  control.progress = [this](const SearchProgressCounts& counts) {
    std::lock_guard lock(mutex);
    progress.push_back(counts);
    return true;
  };
  return control;
}

std::set<Hit> PageCollector::hits() {
  std::lock_guard lock(mutex);
  std::set<Hit> all;
  // `hits_of` returns a temporary set, whose nodes `merge` can take over without copying the
  // strings.
  for (const auto& page : pages) all.merge(hits_of(page));
  return all;
}

records::SearchContentRequest content_request(const std::string& root, std::string query) {
  records::SearchContentRequest request;
  request.root = root;
  request.query = std::move(query);
  return request;
}

}  // namespace zov::server::search::testing
