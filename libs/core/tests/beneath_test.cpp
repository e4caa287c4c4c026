/*
 * Runs reach_beneath over a temporary tree of folders and links and checks where each walk stops.
 * The table-driven test hands every row to ended(), which turns the returned folder descriptor and
 * name, or the error, into one string to compare. Rows vary the root, the relative path, whether
 * links on the way may be followed, and how a link in last place is taken. A second test starts at
 * the system root.
 */
#include "zov/core/beneath.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "temp_tree.hpp"

namespace zov {
namespace {

// Where a walk ended, as "<folder below the tree> <name>", or its error.
std::string ended(const zov::testing::TempTree& tree, const std::string& root, const std::string& relative,
                  LinksOnTheWay links, LastLink last) {
  // Leaving the root is flagged on the error itself and reads as "outside", apart from errno
  // failures such as a loop or a missing folder.
  auto reached = reach_beneath(root, relative, links, last);
  if (!reached) return reached.error().outside_root ? "outside" : "errno " + std::to_string(reached.error().errnum);
  struct stat got {};
  ::fstat(reached->dir.get(), &got);
  // The walk yields an open descriptor, not a path, so the folder is recognised by device and
  // inode. The folder "outside" is not listed: a walk that ended there would read "elsewhere" and
  // match no row.
  for (const char* folder : {"root", "root/sub", "root/sub/deep"}) {
    struct stat st {};
    ::stat(tree.path(folder).c_str(), &st);
    if (st.st_dev == got.st_dev && st.st_ino == got.st_ino) return std::string(folder) + " " + reached->name;
  }
  return "elsewhere " + reached->name;
}

TEST(ReachBeneath, LinksLeadOnInsideTheRootAndAreRefusedOutsideIt) {
  zov::testing::TempTree tree;
  tree.dir("root/sub/deep");
  tree.dir("outside");
  tree.file("root/file", "x");
  tree.link("root/in", "sub");
  // Resolves through another link and back up: in leads to root/sub, then deep, two steps up to
  // root, and in again, so it ends at root/sub. Thus "chain/deep/x" stops in root/sub/deep.
  tree.link("root/chain", "in/deep/../../in");
  tree.link("root/abs_in", tree.path("root/sub/deep"));
  tree.link("root/sub/up", "..");
  tree.link("root/out", "../outside");
  tree.link("root/abs_out", tree.path("outside"));
  // Relative targets count from the link's own folder: from root/sub the first ".." is still root,
  // the second one leaves it.
  tree.link("root/sub/climb", "../../outside");
  tree.link("root/loop_a", "loop_b");
  tree.link("root/loop_b", "loop_a");
  tree.link("root/to_root", ".");
  // A second way to name the root. The target of abs_in is spelled through "root", so with this
  // root a comparison of path prefixes would wrongly call it outside.
  tree.link("alias", "root");
  const std::string root = tree.path("root");
  const auto stay = LinksOnTheWay::stay_inside;
  struct Case {
    std::string root;
    std::string relative;
    LinksOnTheWay links;
    LastLink last;
    std::string expected;
  };
  // LastLink decides about the final name alone: "in" gives "root in" as entry, but "root sub" as
  // target. A final name need not exist ("sub/missing"), while a missing folder on the way is
  // ENOENT.
  const Case cases[] = {
      {root, "sub/deep/x", stay, LastLink::target, "root/sub/deep x"},
      {root, "in/x", stay, LastLink::target, "root/sub x"},
      {root, "chain/deep/x", stay, LastLink::target, "root/sub/deep x"},
      {root, "abs_in/x", stay, LastLink::target, "root/sub/deep x"},
      {tree.path("alias"), "abs_in/x", stay, LastLink::target, "root/sub/deep x"},
      {root, "sub/up/in", stay, LastLink::entry, "root in"},
      {root, "in", stay, LastLink::target, "root sub"},
      {root, "to_root", stay, LastLink::target, "root ."},
      {root, "", stay, LastLink::target, "root ."},
      {root, "out", stay, LastLink::entry, "root out"},
      {root, "out", stay, LastLink::target, "outside"},
      {root, "out/x", stay, LastLink::entry, "outside"},
      {root, "abs_out/x", stay, LastLink::entry, "outside"},
      {root, "in/climb/x", stay, LastLink::entry, "outside"},
      {root, "../outside/x", stay, LastLink::entry, "outside"},
      {root, "loop_a/x", stay, LastLink::entry, "errno " + std::to_string(ELOOP)},
      {root, "missing/x", stay, LastLink::entry, "errno " + std::to_string(ENOENT)},
      {root, "file/x", stay, LastLink::entry, "errno " + std::to_string(ENOTDIR)},
      {root, "sub/missing", stay, LastLink::target, "root/sub missing"},
      {root, "sub/deep/x", LinksOnTheWay::refuse, LastLink::entry, "root/sub/deep x"},
      {root, "in/x", LinksOnTheWay::refuse, LastLink::entry, "errno " + std::to_string(ELOOP)},
      {root, "in", LinksOnTheWay::refuse, LastLink::entry, "root in"},
      {root, "in", LinksOnTheWay::refuse, LastLink::target, "errno " + std::to_string(ELOOP)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ended(tree, c.root, c.relative, c.links, c.last), c.expected) << c.root << " " << c.relative;
  }
}

// Below "/" nothing leads out: ".." there stays at "/", as the kernel takes it.
TEST(ReachBeneath, AtTheSystemRootDotDotStays) {
  zov::testing::TempTree tree;
  tree.dir("root/sub");
  // The path continues with the tree's absolute path, so its leading slash separates it from the
  // last "..".
  const std::string relative = "../../.." + tree.path("root/sub") + "/x";
  auto reached = reach_beneath("/", relative, LinksOnTheWay::stay_inside, LastLink::entry);
  ASSERT_TRUE(reached);
  struct stat got {}, sub {};
  ::fstat(reached->dir.get(), &got);
  ::stat(tree.path("root/sub").c_str(), &sub);
  EXPECT_EQ(got.st_ino, sub.st_ino);
  EXPECT_EQ(reached->name, "x");
}

}  // namespace
}  // namespace zov
