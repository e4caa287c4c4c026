/*
 * Pins down three pieces of conditional requests: the weak tag derived from a file's stamp, the
 * comparison of If-None-Match with such a tag, and the 304 answer that carries it. The current
 * time is passed in as a fixed nanosecond value and stamps are placed relative to it, so the
 * results depend on neither the real clock nor a file on disk.
 */
#include <gtest/gtest.h>

#include "zov/http/conditional.hpp"

namespace zov::http {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kNow = 1'800'000'000 * kSecond;

// Both times get the same value, so a test that needs them to differ changes one afterwards. The
// size 7970 is 1f22 in hexadecimal, the first part of the tag expected below.
FileStamp stamp_at(std::int64_t changed_ns) { return FileStamp{2049, 1234, 7970, changed_ns, changed_ns}; }

TEST(http_conditional, a_file_is_tagged_once_its_stamp_is_settled) {
  const FileStamp old = stamp_at(kNow - 3 * kSecond);
  auto tag = file_entity_tag(old, kNow);
  ASSERT_TRUE(tag);
  EXPECT_TRUE(tag->starts_with("W/\"1f22-")) << *tag;
  // The current time decides whether there is a tag, not what it says: a second later the text is
  // the same.
  EXPECT_EQ(file_entity_tag(old, kNow + kSecond), tag);
  // Within two seconds of a change, a second change could leave the stamp as it is.
  EXPECT_FALSE(file_entity_tag(stamp_at(kNow - kSecond), kNow));
  // The modification time stays three seconds old and only ctime is fresh, which is enough to
  // withhold the tag.
  FileStamp touched = old;
  touched.ctime_ns = kNow;
  EXPECT_FALSE(file_entity_tag(touched, kNow));
}

TEST(http_conditional, every_field_of_the_stamp_moves_the_tag) {
  const FileStamp base = stamp_at(kNow - 10 * kSecond);
  std::vector<FileStamp> changed(5, base);
  changed[0].device += 1;
  changed[1].inode += 1;
  changed[2].size += 1;
  changed[3].mtime_ns += 1;
  changed[4].ctime_ns += 1;
  // The base is ten seconds old, so one extra nanosecond still leaves a settled stamp. Two empty
  // results would compare equal and fail here, so this also shows that a tag exists.
  for (const auto& stamp : changed) EXPECT_NE(file_entity_tag(stamp, kNow), file_entity_tag(base, kNow));
}

TEST(http_conditional, if_none_match) {
  const std::string tag = "W/\"1f22-00ab\"";
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, false},
      {{"W/\"1f22-00ab\""}, true},
      {{"\"1f22-00ab\""}, true},  // weak comparison: a strong tag with the same text matches
      {{"*"}, true},
      {{"W/\"other\", W/\"1f22-00ab\""}, true},
      {{"W/\"other\"", " W/\"1f22-00ab\" "}, true},
      {{"\"a,b\",W/\"1f22-00ab\""}, true},  // a comma inside a tag's quotes
      {{"W/\"1f22-00ab"}, false},
      {{"W/\"1f22-00abc\""}, false},
      {{"1f22-00ab"}, false},
      {{"W/\"other\""}, false},
      {{"bogus, W/\"1f22-00ab\""}, false},
  };
  for (const auto& [values, expected] : cases) {
    Headers headers;
    // Each string becomes a field of its own, so the case with two strings tests a list spread
    // over repeated fields, while a comma inside one string tests a list within a field.
    for (const auto& value : values) headers.add("If-None-Match", value);
    EXPECT_EQ(is_not_modified(headers, tag), expected) << (values.empty() ? "(none)" : values.front());
  }
}

TEST(http_conditional, not_modified_answer) {
  Response response = not_modified("W/\"1-2\"");
  EXPECT_EQ(response.status, 304u);
  EXPECT_EQ(response.headers.get("ETag"), "W/\"1-2\"");
  EXPECT_EQ(response.headers.size(), 1u);
  EXPECT_TRUE(response.body.empty());
  EXPECT_FALSE(response.stream);
}

}  // namespace
}  // namespace zov::http
