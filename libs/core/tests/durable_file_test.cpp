/*
 * Exercises atomic writes, bounded reads and staged files in a real folder that the fixture
 * creates and removes around each test. Most checks look at the disk afterwards: contents, exact
 * permission bits, and the sorted list of entries, which exposes any temporary left behind.
 * Failure tests also pin the wording of messages and causes. Umask and working directory belong to
 * the whole process, so tests that change them put them back before any assertion can return.
 */
#include "zov/core/durable_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "zov/core/crypto.hpp"

namespace zov {
namespace {

namespace fs = std::filesystem;

// Each test gets its own randomly named folder, so runs at the same time do not meet and entries()
// sees nothing foreign.
class DurableFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zov-durable-" + *random_hex(8));
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Keeps the permission, setuid, setgid and sticky bits and cuts off the file type.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(DurableFile, CreatesAndReplacesWithExactModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // Some umasks would strip bits from a plain create: 0640 under 077 would become 0600, and 0755
  // under 027 would become 0750. The mode asked for must still come out exactly.
  const Case cases[] = {{022, 0644}, {077, 0640}, {077, 0600}, {0, 0600}, {027, 0755}};
  const fs::path target = dir_ / "state.json";
  for (const auto& c : cases) {
    const mode_t previous = ::umask(c.umask);
    // The mode is part of the text (0644 prints as 420), so consecutive versions differ and a
    // replacement that did nothing would show.
    const std::string text = "mode " + std::to_string(c.mode) + std::string(100000, 'x');
    const auto written = write_file_atomic(target, text, c.mode);
    ::umask(previous);
    ASSERT_TRUE(written) << written.error().report();
    EXPECT_EQ(contents(target), text);
    EXPECT_EQ(mode_of(target), c.mode) << std::oct << c.mode;
    EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});  // no temporary left behind
  }
}

TEST_F(DurableFile, WritesEmptyAndBinaryContent) {
  // The explicit length keeps the text from ending at its leading NUL.
  const std::string binary("\0\xFF\n\r\x80", 5);
  for (const std::string& text : {std::string(), binary}) {
    ASSERT_TRUE(write_file_atomic(dir_ / "f", text));
    EXPECT_EQ(contents(dir_ / "f"), text);
  }
}

TEST_F(DurableFile, RelativeTargetLandsInTheWorkingDirectory) {
  const auto previous = fs::current_path();
  fs::current_path(dir_);
  const auto written = write_file_atomic("relative.txt", "here");
  // Must happen before the assertion: an early return would leave the process inside a folder that
  // TearDown removes.
  fs::current_path(previous);
  ASSERT_TRUE(written) << written.error().report();
  EXPECT_EQ(contents(dir_ / "relative.txt"), "here");
}

TEST_F(DurableFile, FailureLeavesTargetAndDirectoryUntouched) {
  // A directory cannot be replaced by a file: the rename fails after the data was written.
  const fs::path occupied = dir_ / "occupied";
  fs::create_directory(occupied);
  fs::create_directory(occupied / "keep");
  auto result = write_file_atomic(occupied, "data");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to write " + occupied.string());
  EXPECT_EQ(result.error().causes(), std::vector<std::string>{"Is a directory (os error 21)"});
  EXPECT_TRUE(fs::is_directory(occupied / "keep"));
  // The temporary was already written when the rename failed, so this shows that it is cleaned up
  // on the error path.
  EXPECT_EQ(entries(), std::vector<std::string>{"occupied"});

  // A failure to create the new file names it.
  const fs::path missing = dir_ / "no-such-dir" / "f";
  result = write_file_atomic(missing, "data");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to write " + missing.string());
  ASSERT_EQ(result.error().causes().size(), 1u);
  // The cause names the temporary, not the target, because creating that file is the step that
  // failed. It sits in the target's own folder, which a rename needs to stay on one filesystem.
  EXPECT_TRUE(std::regex_match(result.error().causes()[0],
                               std::regex("No such file or directory \\(os error 2\\) at path \"" + dir_.string() +
                                          "/no-such-dir/\\.tmp[A-Za-z0-9]{6}\""))) << result.error().causes()[0];
}

TEST_F(DurableFile, TemporaryNamesFollowThePrefixAndSkipTakenNames) {
  // Writers that die mid-write leave their temporaries; a new writer never opens one of them.
  const std::string stale = "half written";
  // Both names fit the pattern a new temporary could get, so they stand for leftovers of earlier
  // writers.
  for (const char* name : {".zov-json-AAAAAA.tmp", ".zov-json-zzzzzz.tmp"}) {
    std::ofstream(dir_ / name) << stale;
  }
  const AtomicWriteOptions options{.mode = 0600, .naming = {.prefix = ".zov-json-", .suffix = ".tmp"}};
  ASSERT_TRUE(write_file_atomic(dir_ / "state.json", "{}", options));
  EXPECT_EQ(contents(dir_ / "state.json"), "{}");
  EXPECT_EQ(contents(dir_ / ".zov-json-AAAAAA.tmp"), stale);
  // The stale files stay: a writer cleans up its own temporary, not those of others.
  EXPECT_EQ(entries(), (std::vector<std::string>{".zov-json-AAAAAA.tmp", ".zov-json-zzzzzz.tmp", "state.json"}));

  // The name a failed write used: the prefix, six letters and digits, ".tmp".
  auto result = write_file_atomic(dir_ / "missing" / "f", "{}", options);
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::regex_match(result.error().causes().at(0),
                               std::regex(".* at path \"" + dir_.string() + "/missing/\\.zov-json-[A-Za-z0-9]{6}\\.tmp\"")))
      << result.error().causes().at(0);
}

TEST_F(DurableFile, ConcurrentWritersLeaveOneWholeVersion) {
  const fs::path target = dir_ / "shared";
  std::vector<std::string> versions;
  // Each version repeats a single letter 200000 times, so a mix of two writers or a short file
  // equals none of them.
  for (char c = 'a'; c < 'a' + 8; ++c) versions.emplace_back(200000, c);
  std::vector<std::thread> writers;
  for (const auto& text : versions) {
    writers.emplace_back([&target, &text] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(write_file_atomic(target, text));
    });
  }
  // A reader meanwhile only ever sees a complete version.
  for (int i = 0; i < 50; ++i) {
    // The limit lies well above the 200000 bytes of a version, so a failed read here is not due to
    // size.
    const auto seen = read_file(target, 1 << 20);
    if (!seen) continue;  // not created yet
    EXPECT_NE(std::find(versions.begin(), versions.end(), *seen), versions.end());
  }
  for (auto& writer : writers) writer.join();
  EXPECT_NE(std::find(versions.begin(), versions.end(), contents(target)), versions.end());
  EXPECT_EQ(entries(), std::vector<std::string>{"shared"});
}

TEST_F(DurableFile, ReadFileHonoursTheLimit) {
  ASSERT_TRUE(write_file_atomic(dir_ / "ten", "0123456789"));
  struct Case {
    std::size_t max_bytes;
    bool ok;
  };
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9. An oversized file
  // is an error, not a shortened result.
  for (const auto& c : {Case{10, true}, Case{11, true}, Case{1 << 20, true}, Case{9, false}, Case{0, false}}) {
    const auto got = read_file(dir_ / "ten", c.max_bytes);
    ASSERT_EQ(got.has_value(), c.ok) << c.max_bytes;
    if (got) {
      EXPECT_EQ(*got, "0123456789");
    } else {
      EXPECT_EQ(got.error().report(), "failed to read " + (dir_ / "ten").string() +
                                          "\n\nCaused by:\n    file is larger than " + std::to_string(c.max_bytes) +
                                          " bytes");
    }
  }
  ASSERT_TRUE(write_file_atomic(dir_ / "empty", ""));
  // A limit of 0 still admits an empty file.
  EXPECT_EQ(read_file(dir_ / "empty", 0), "");
}

TEST_F(DurableFile, ReadFileBoundsFilesWithoutAKnownSize) {
  // /proc files report a size of 0 but have content.
  const auto status = read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().report();
  EXPECT_NE(status->find("Name:"), std::string::npos);
  // The reported size of 0 would pass any limit, so the bound has to hold for the bytes actually
  // read.
  EXPECT_FALSE(read_file("/proc/self/status", 16));
}

TEST_F(DurableFile, ReadFileNamesThePathOnSystemErrors) {
  const auto missing = read_file(dir_ / "absent", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().report(), "failed to read " + (dir_ / "absent").string() +
                                          "\n\nCaused by:\n    No such file or directory (os error 2)");
  const auto directory = read_file(dir_, 100);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().causes(), std::vector<std::string>{"Is a directory (os error 21)"});
}

TEST_F(DurableFile, StagedFilesAreExclusiveRandomlyNamedAndRemovedUnlessPlaced) {
  const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  std::set<std::string> names;
  {
    // Keeping all 50 alive at once makes every name compete with the earlier ones. The moves
    // matter too: a moved-from object dies in each round and must not remove the file, or fewer
    // than 50 entries would remain.
    std::vector<StagedFile> files;
    for (int i = 0; i < 50; ++i) {
      auto staged = StagedFile::create(dir, dir_, 0600);
      ASSERT_TRUE(staged) << staged.error().report();
      EXPECT_TRUE(std::regex_match(staged->name(), std::regex("\\.tmp[A-Za-z0-9]{6}")));
      names.insert(staged->name());
      files.push_back(std::move(*staged));
    }
    EXPECT_EQ(entries().size(), 50u);
  }
  EXPECT_EQ(names.size(), 50u);
  EXPECT_TRUE(entries().empty());  // none was placed

  ASSERT_TRUE(write_file_atomic(dir_ / "target", "old"));
  {
    auto staged = StagedFile::create(dir, dir_, 0640);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->write("new"));
    ASSERT_TRUE(staged->sync());
    // The outer result tells of an error, the inner bool whether the swap took place; the content
    // checks apply only if it did.
    auto swapped = staged->exchange("target");
    ASSERT_TRUE(swapped);
    if (*swapped) {
      EXPECT_EQ(contents(dir_ / "target"), "new");
      EXPECT_EQ(contents(dir_ / staged->name()), "old");  // the previous file, under the staged name
    }
  }
  // After a swap the staged name holds the old file, so dropping the StagedFile removes that one
  // and the target stays.
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
  ::close(dir);
}

}  // namespace
}  // namespace zov
