/*
 * Builds a throwaway git repository full of ignore rules and lists what a walk of a directory
 * shows. The rules come from .gitignore files, .git/info/exclude, a global file named by the
 * .gitconfig in a second tree, and a nested repository. Both listing functions run a walk with a
 * visitor that cuts each path down to its part below the root and appends it to one vector.
 */
#include "fixture.hpp"

#include <mutex>

namespace zov::walk::testing {

RulesFixture::RulesFixture() {
  global_excludes = home.path("global_ignore");
  home.file("global_ignore", "*.glob\n");
  home.file(".gitconfig", "[core]\n\texcludesFile = " + global_excludes + "\n");
  zov::testing::git(home.root(), tree.root(), {"init", "-q"});
  const auto& t = tree;
  t.file(".gitignore",
         "# a comment\n"
         "*.log\n"
         "!keep.log\n"
         "/build\n"
         "out/\n"
         "doc/*.txt\n"
         "**/deep\n"
         "cache/**\n"
         "a/**/b\n"
         "\\#hash\n"
         "\\!bang\n"
         "trail   \n"
         "trail2\\ \n"
         "file[!0-9].dat\n"
         "num[[:digit:]].dat\n"
         "ignored_dir/\n"
         "!ignored_dir/keep.txt\n"
         "vendor/*\n"
         "!vendor/keep\n"
         "crlf\r\n");
  for (const char* f : {"a.log", "keep.log", "sub/x.log", "sub/keep.log", "build/f", "sub/build/f", "out/f",
                        "sub/out", "doc/a.txt", "doc/sub/a.txt", "sub/doc/a.txt", "deep", "x/y/deep", "cache/a",
                        "cache/d/e", "a/b", "a/x/y/b", "a/c", "#hash", "!bang", "trail", "trail2 ", "trail2",
                        "filea.dat", "file1.dat", "num5.dat", "numa.dat", "ignored_dir/keep.txt",
                        "ignored_dir/other", "vendor/x", "vendor/keep", "local.txt", "excluded_by_info",
                        "a.glob", "plain.txt", ".hidden", ".hdir/f", "crlf", "sub/important.log", "sub/local.txt",
                        "nested/a.n", "nested/b.log", "nested/c.glob", "nested/d"}) {
    t.file(f, "x\n");
  }
  t.dir("sub2/real");
  t.link("sub2/out", "real");  // a link named like a directory rule
  t.link("sub/link", "../plain.txt");
  t.dir("empty");
  t.file("sub/.gitignore", "!important.log\nlocal.txt\n");
  t.file(".git/info/exclude", "excluded_by_info\n");
  // The outer .gitignore stops at this inner repository, so "*.log" does not reach nested/b.log,
  // while the global "*.glob" still covers nested/c.glob.
  zov::testing::git(home.root(), tree.path("nested"), {"init", "-q"});
  t.file("nested/.gitignore", "*.n\n");
}

namespace {

class Collector : public WalkVisitor {
 public:
  Collector(std::string root, bool dirs, std::mutex* mutex, std::vector<std::string>* out)
      : root_(std::move(root)), dirs_(dirs), mutex_(mutex), out_(out) {}
  WalkState visit(const WalkEntry& entry) override {
    // The root has no path below itself, and cutting one out would start past its end and throw.
    // Unwanted directories still return go_on, because skip would keep their contents out of the
    // walk.
    if (entry.depth == 0 || (entry.type == FileType::dir && !dirs_)) return WalkState::go_on;
    std::string relative(entry.path.substr(root_.size() + 1));
    if (mutex_ != nullptr) {
      std::lock_guard lock(*mutex_);
      out_->push_back(std::move(relative));
    } else {
      out_->push_back(std::move(relative));
    }
    return WalkState::go_on;
  }

 private:
  std::string root_;
  bool dirs_;
  std::mutex* mutex_;
  std::vector<std::string>* out_;
};

}  // namespace

// Zero threads selects the sequential walk and keeps its order. Otherwise the visitors append to
// one vector under one mutex, and the order depends on scheduling, so compare such a result
// sorted.
std::vector<std::string> walked_files(const std::string& root, const WalkOptions& options, std::size_t threads) {
  std::vector<std::string> out;
  if (threads == 0) {
    Collector collector(root, false, nullptr, &out);
    walk(root, options, collector);
  } else {
    std::mutex mutex;
    walk_parallel(root, options, threads, [&] { return std::make_unique<Collector>(root, false, &mutex, &out); });
  }
  return out;
}

std::vector<std::string> walked_entries(const std::string& root, const WalkOptions& options) {
  std::vector<std::string> out;
  Collector collector(root, true, nullptr, &out);
  walk(root, options, collector);
  return out;
}

}  // namespace zov::walk::testing
