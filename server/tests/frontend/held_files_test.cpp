/*
 * Exercises a cache that keeps small asset files in memory. answer takes an opened file and the
 * current time and records a check; recent then answers without opening the file while that check
 * is less than a second old. Time is passed in as nanoseconds, so the tests move it forward
 * without sleeping. Comparing the address of the held bytes tells a kept copy from a second read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "frontend/frontend_assets.hpp"
#include "frontend/held_files.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSecond = 1'000'000'000;

class HeldFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zov-held-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, closed at the end of its statement, so the text is on disk before a
  // test opens the file.
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
    return dir_ / name;
  }
  std::shared_ptr<http::FileBody> open(const std::string& name) {
    return http::open_file_body((dir_ / name).native(), 1 << 20);
  }

  fs::path dir_;
  // Files written by the test count as settled this long after they were written.
  const std::int64_t later_ = http::realtime_nanoseconds() + 10 * kSecond;
};

// Copies the headers out so one comparison covers names, values and order.
std::vector<http::Headers::Field> fields(const http::Response& response) {
  return {response.headers.begin(), response.headers.end()};
}

// Null means either no whole-file body or one that isn't held in memory. The pointer is borrowed,
// so keep the response while using it.
const std::string* held_bytes(const http::Response& response) {
  const http::FileBody* body = http::whole_file_body(response);
  return body && body->held() ? body->held().get() : nullptr;
}

TEST_F(HeldFilesTest, a_settled_file_is_answered_from_memory_with_the_files_own_headers) {
  write("app.js", "console.log(1);\n");
  HeldFiles held;
  http::Response first = held.answer("app.js", open("app.js"), later_);
  ASSERT_TRUE(held_bytes(first));
  EXPECT_EQ(*held_bytes(first), "console.log(1);\n");
  EXPECT_EQ(fields(first), fields(asset_response(open("app.js"))));

  // Half a second after the check is still recent, so no file is passed in.
  auto again = held.recent("app.js", later_ + kSecond / 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(fields(*again), fields(first));
  EXPECT_EQ(held_bytes(*again), held_bytes(first));  // the same bytes, not read again
}

TEST_F(HeldFilesTest, a_changed_file_is_served_changed_once_its_check_is_due) {
  write("app.js", "old text\n");
  HeldFiles held;
  held.answer("app.js", open("app.js"), later_);
  write("app.js", "new text, longer\n");
  // Checked a second ago: the file is opened again, its stamp has moved.
  EXPECT_FALSE(held.recent("app.js", later_ + kSecond));
  http::Response changed = held.answer("app.js", open("app.js"), later_ + kSecond);
  ASSERT_TRUE(held_bytes(changed));
  EXPECT_EQ(*held_bytes(changed), "new text, longer\n");
  EXPECT_EQ(changed.headers.get("Content-Length"), "17");
  // The second answer also renewed the check time, so recent works again at the same moment that
  // failed above.
  EXPECT_EQ(*held_bytes(*held.recent("app.js", later_ + kSecond)), "new text, longer\n");
}

TEST_F(HeldFilesTest, an_unchanged_file_is_checked_without_being_read_again) {
  write("app.css", "body{}");
  HeldFiles held;
  http::Response first = held.answer("app.css", open("app.css"), later_);
  // Five seconds on, the file is opened to compare its stamp, but the held bytes stay at the same
  // address.
  http::Response checked = held.answer("app.css", open("app.css"), later_ + 5 * kSecond);
  EXPECT_EQ(held_bytes(checked), held_bytes(first));
  EXPECT_TRUE(held.recent("app.css", later_ + 5 * kSecond));
  // A clock set back does not make an old check recent.
  EXPECT_FALSE(held.recent("app.css", later_ - kSecond));
}

TEST_F(HeldFilesTest, files_that_are_not_held) {
  write("fresh.js", "just written");
  write("large.js", std::string(2048, 'x'));
  // Sets a limit of 1024 bytes, so the 2048-byte file is answered in full but not kept.
  HeldFiles held(1024);
  // Just written: a second change could keep its stamp, so it is answered from the file.
  http::Response fresh = held.answer("fresh.js", open("fresh.js"), http::realtime_nanoseconds());
  ASSERT_TRUE(http::whole_file_body(fresh));
  EXPECT_FALSE(held_bytes(fresh));
  EXPECT_FALSE(held.recent("fresh.js", http::realtime_nanoseconds()));
  http::Response large = held.answer("large.js", open("large.js"), later_);
  ASSERT_TRUE(http::whole_file_body(large));
  EXPECT_FALSE(held_bytes(large));
  EXPECT_EQ(large.headers.get("Content-Length"), "2048");
}

TEST_F(HeldFilesTest, a_removed_file_is_not_found_and_forgotten) {
  write("gone.js", "x");
  HeldFiles held;
  held.answer("gone.js", open("gone.js"), later_);
  fs::remove(dir_ / "gone.js");
  // A null body stands for a file that couldn't be opened.
  EXPECT_EQ(held.answer("gone.js", nullptr, later_ + kSecond).status, 404u);
  EXPECT_FALSE(held.recent("gone.js", later_ + kSecond));
}

// Each file is 400 bytes and the budget 1000: two take 800, a third would make 1200, so a.js,
// checked first, is dropped.
TEST_F(HeldFilesTest, the_budget_keeps_the_files_checked_last) {
  for (const char* name : {"a.js", "b.js", "c.js"}) write(name, std::string(400, name[0]));
  HeldFiles held(1024, 1000);
  held.answer("a.js", open("a.js"), later_);
  held.answer("b.js", open("b.js"), later_ + 1);
  held.answer("c.js", open("c.js"), later_ + 2);
  // Only nanoseconds have passed since the checks, so a miss here means dropped, not out of date.
  EXPECT_FALSE(held.recent("a.js", later_ + 3));
  EXPECT_TRUE(held.recent("b.js", later_ + 3));
  EXPECT_TRUE(held.recent("c.js", later_ + 3));
}

}  // namespace
}  // namespace zov::server
