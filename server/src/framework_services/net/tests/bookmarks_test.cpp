#include "framework_services/net/bookmarks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "zov/core/crypto.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

TEST(BookmarksFile, NameAndPathComeFirstThenTheOtherMembers) {
  const fs::path dir = fs::temp_directory_path() / ("zov-bookmarks-" + *random_hex(8));
  const fs::path target = dir / "framework" / "bookmarks.json";
  std::vector<records::Bookmark> bookmarks(2);
  bookmarks[0] = {"zeta", "/z", Json{{"color", "red"}, {"added", 3}}};
  bookmarks[1] = {"alpha", "/a", Json::object()};
  ASSERT_TRUE(write_bookmarks_file_atomic(target, bookmarks));
  std::ifstream in(target);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "[\n  {\n    \"name\": \"zeta\",\n    \"path\": \"/z\",\n    \"added\": 3,\n    \"color\": \"red\"\n  },\n"
            "  {\n    \"name\": \"alpha\",\n    \"path\": \"/a\"\n  }\n]");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(write_bookmarks_file_atomic(target, {}));
  std::ifstream again(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "[]");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zov::server
