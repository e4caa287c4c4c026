/*
 * Pins down two path helpers: is_within, which must compare path components and not raw
 * characters, and path_to_lossy_string, which must always yield valid UTF-8 here.
 */
#include "zov/core/paths.hpp"

#include <gtest/gtest.h>

namespace zov {
namespace {

TEST(Paths, IsWithinComparesWholeNames) {
  struct Case {
    const char* root;
    const char* candidate;
    bool within;
  };
  // "/srv/repository" begins with the characters of "/srv/repo" but is another name, so it is
  // outside; a trailing slash on either side changes nothing, and an empty root holds nothing.
  const Case cases[] = {
      {"/srv/repo", "/srv/repo", true},
      {"/srv/repo", "/srv/repo/a", true},
      {"/srv/repo", "/srv/repo/a/b/c.txt", true},
      {"/srv/repo/", "/srv/repo/a", true},
      {"/srv/repo", "/srv/repo/", true},
      {"/", "/etc/passwd", true},
      {"/", "/", true},
      {"/srv/repo", "/srv/repository", false},
      {"/srv/repo", "/srv/rep", false},
      {"/srv/repo", "/srv", false},
      {"/srv/repo", "/", false},
      {"/srv/repo", "/other/repo", false},
      {"/srv/repo/a", "/srv/repo/b/a", false},
      {"", "/srv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_within(c.root, c.candidate), c.within) << c.root << " ? " << c.candidate;
}

TEST(Paths, LossyStringReplacesInvalidBytes) {
  EXPECT_EQ(path_to_lossy_string("/srv/caf\xC3\xA9"), "/srv/caf\xC3\xA9");
  // The literal is split because "b" is a hex digit and would otherwise join the \xFF escape. The
  // cut-off sequence E2 82 becomes one replacement character, not two.
  EXPECT_EQ(path_to_lossy_string("/srv/a\xFF"
                                 "b/\xE2\x82"),
            "/srv/a\xEF\xBF\xBD"
            "b/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zov
