/*
 * Checks the JSON text written to disk and the atomic writer that puts it there. Random values are
 * serialised and compared byte for byte with Python's json.dumps. The file tests then work in a
 * fresh temporary directory for each test and look at contents, permission bits and directory
 * entries after successful, failed and killed writes. The rule behind them is that a reader finds
 * either the complete old value or the complete new one, and that a write which returns, even with
 * an error, leaves no temporary file behind.
 */
#include "zov/core/json_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <thread>

#include "process.hpp"
#include "zov/core/crypto.hpp"
#include "zov/core/durable_file.hpp"
#include "zov/core/json_text.hpp"

namespace zov {
namespace {

namespace fs = std::filesystem;

// Hex keeps a whole document on one line of plain ASCII, both as a process argument and in the
// script's output, where indented JSON would spread over several lines.
std::string hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Values with every JSON type, nested, with strings that need escaping or are not ASCII and with
// floats of every magnitude (the positional and exponent forms meet at 1e16 and 1e-4).
class ValueMaker {
 public:
  explicit ValueMaker(unsigned seed) : rng_(seed) {}

  Json value(int depth) {
    // Choices 0 to 4 are scalars, 5 is an array and 6 an object. From depth 4 on only scalars can
    // be picked, which bounds the recursion.
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return integer();
      case 3: return floating();
      case 4: return text();
      case 5: {
        Json array = Json::array();
        for (int n = pick(4); n > 0; --n) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Json object = Json::object();
        // Two equal random keys overwrite each other, so an object may end up with fewer members
        // than n.
        for (int n = pick(4); n > 0; --n) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

 private:
  // Uniform over 0 to n - 1; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  Json integer() {
    switch (pick(3)) {
      case 0: return std::uniform_int_distribution<std::int64_t>(-1000, 1000)(rng_);
      // With only the lower bound given, the upper one defaults to the type's maximum, so this
      // covers the whole signed range.
      case 1: return std::uniform_int_distribution<std::int64_t>(std::numeric_limits<std::int64_t>::min())(rng_);
      default: return std::uniform_int_distribution<std::uint64_t>()(rng_);
    }
  }

  double floating() {
    static const double fixed[] = {0.0, -0.0, 1.0, 0.1, 1e15, 9999999999999998.0, 1e16, 1.5e16, 1e-4, 1e-5,
                                   0.00012, 123456789.125, 5e-324, 1.7976931348623157e308, 2.5, -3e22, 100.0};
    // A third of the floats are fixed edge cases, such as negative zero, the smallest subnormal,
    // the largest double and the neighbours of the notation switch. The rest are split evenly
    // between raw bit patterns and ordinary magnitudes.
    if (pick(3) == 0) return fixed[pick(static_cast<int>(std::size(fixed)))];
    if (pick(2) == 0) {
      // Any finite bit pattern.
      for (;;) {
        const auto bits = std::uniform_int_distribution<std::uint64_t>()(rng_);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // Infinities and NaN are drawn again, because they are written as null and would not
        // survive the comparison.
        if (std::isfinite(value)) return value;
      }
    }
    const double mantissa = std::uniform_real_distribution<double>(-10, 10)(rng_);
    // The exponent runs from 0 - 20 = -20 to 40 - 20 = 20, so both notations turn up often.
    return mantissa * std::pow(10.0, pick(41) - 20);
  }

  std::string text() {
    static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\r", "\b", "\f", "\x01", "\x1f", "\x7f",
                                   "é", "€", "😀", "\u2028", "key", "0"};
    std::string out;
    for (int n = pick(6); n > 0; --n) out += pieces[pick(static_cast<int>(std::size(pieces)))];
    return out;
  }

  std::mt19937_64 rng_;
};

TEST(JsonStateText, SameBytesAsPythonJsonDumps) {
  // The fixed seed makes a run repeatable.
  ValueMaker maker(20240611);
  std::vector<Json> values = {Json::object(), Json::array(), Json{{"b", 1}, {"a", 2}}, 1e16, 1e15, -0.0};
  for (int i = 0; i < 400; ++i) values.push_back(maker.value(0));
  std::vector<std::string> args;
  // The values travel in compact form and Python reads them back before printing, so an error in
  // either to_compact or to_pretty shows up as a difference.
  for (const auto& value : values) args.push_back(hex(to_compact(value)));
  const auto lines = testing::run_python(R"(
import json, sys
for arg in sys.argv[1:]:
    value = json.loads(bytes.fromhex(arg).decode())
    print(json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False).encode().hex())
)",
                                         args);
  ASSERT_EQ(lines.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(hex(to_pretty(values[i])), lines[i]) << to_compact(values[i]) << "\n" << to_pretty(values[i]);
  }
}

TEST(JsonStateText, TypedRecordsKeepTheirOrderAndNonFiniteIsNull) {
  // OrderedJson keeps insertion order, unlike Json, which sorts its keys.
  OrderedJson bookmark;
  bookmark["name"] = "home";
  bookmark["path"] = "/home/u";
  EXPECT_EQ(to_pretty(OrderedJson::array({bookmark})), "[\n  {\n    \"name\": \"home\",\n    \"path\": \"/home/u\"\n  }\n]");
  EXPECT_EQ(to_pretty(OrderedJson::array()), "[]");
  EXPECT_EQ(to_pretty(Json{{"x", std::numeric_limits<double>::infinity()}, {"y", NAN}}),
            "{\n  \"x\": null,\n  \"y\": null\n}");
}

class JsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("zov-json-file-" + *random_hex(8));
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> entries(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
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
    // Drops the file type bits: a regular file's 0100600 becomes 0600.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(JsonFile, WritesPrettyTextIntoNewDirectoriesOwnerOnly) {
  struct Case {
    fs::path target;
    Json value;
    std::string text;
  };
  // The order matters: the first case expects its file to be alone in dir_, which holds only until
  // the second case creates the folder a there.
  const Case cases[] = {
      {dir_ / "state_store.json", Json::object(), "{}"},
      {dir_ / "a" / "b" / "settings.json", Json{{"b", 1}, {"a", Json::array()}}, "{\n  \"a\": [],\n  \"b\": 1\n}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_json_file_atomic(c.target, c.value));
    EXPECT_EQ(contents(c.target), c.text);
    EXPECT_EQ(mode_of(c.target), 0600);
    // The target is the only entry, so the temporary file is gone after a successful write.
    EXPECT_EQ(entries(c.target.parent_path()), std::vector<std::string>{c.target.filename().string()});
  }
  // The folders it made are the user's alone too.
  EXPECT_EQ(mode_of(dir_ / "a"), 0700);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700);
  // A target people could read before is owner-only afterwards.
  const fs::path wide = dir_ / "bookmarks.json";
  std::ofstream(wide) << "[]";
  fs::permissions(wide, fs::perms(0644));
  ASSERT_TRUE(write_json_file_atomic(wide, OrderedJson::array()));
  EXPECT_EQ(mode_of(wide), 0600);
  EXPECT_EQ(contents(wide), "[]");
}

// Only regular files named as the writer names its temporaries and older than the start go.
TEST_F(JsonFile, LeftoversOfUnfinishedWritesAreRemovedAndNothingElse) {
  // Creates a file and sets its modification time back by age; a negative age puts it in the
  // future.
  auto put = [&](const std::string& name, std::chrono::seconds age) {
    std::ofstream(dir_ / name) << "partial";
    fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - age);
  };
  put(".zov-json-Ab12Cd.tmp", std::chrono::seconds(60));    // removed
  put(".zov-json-zzzzzz.tmp", std::chrono::seconds(3600));  // removed
  put(".zov-json-Ab12Cd.tmp.keep", std::chrono::seconds(60));
  put(".zov-json-Ab12C.tmp", std::chrono::seconds(60));
  put(".zov-json-Ab1-Cd.tmp", std::chrono::seconds(60));
  put("state_store.json", std::chrono::seconds(60));
  put(".tmpAb12Cd", std::chrono::seconds(60));
  put(".zov-json-young1.tmp", std::chrono::seconds(-60));  // a write begun after the start
  put(".zov-json-theirs.tmp", std::chrono::seconds(60));   // another user's, where one can be made
  // Giving a file away normally needs root. Where it fails the file would still be the user's own
  // and would be removed as a third leftover, so it is taken out of the test and of the expected
  // list.
  const bool theirs = ::lchown((dir_ / ".zov-json-theirs.tmp").c_str(), 65534, 65534) == 0;
  if (!theirs) fs::remove(dir_ / ".zov-json-theirs.tmp");
  fs::create_directory(dir_ / ".zov-json-folder.tmp");
  // "folder" and "linked" are six letters like a real suffix, so the name alone does not protect
  // them. Following the link would lead to a regular file that is old enough to be removed.
  fs::create_symlink(dir_ / "state_store.json", dir_ / ".zov-json-linked.tmp");
  EXPECT_EQ(remove_json_write_leftovers(dir_, std::chrono::system_clock::now()), 2u);
  std::vector<std::string> kept{".tmpAb12Cd", ".zov-json-Ab1-Cd.tmp", ".zov-json-Ab12C.tmp", ".zov-json-Ab12Cd.tmp.keep",
                                ".zov-json-folder.tmp", ".zov-json-linked.tmp", ".zov-json-theirs.tmp",
                                ".zov-json-young1.tmp", "state_store.json"};
  if (!theirs) std::erase(kept, ".zov-json-theirs.tmp");
  EXPECT_EQ(entries(dir_), kept);
  // A missing directory counts as nothing to remove.
  EXPECT_EQ(remove_json_write_leftovers(dir_ / "missing", std::chrono::system_clock::now()), 0u);
}

TEST_F(JsonFile, FailedWritesLeaveTheOldTargetAndNoTemporary) {
  const fs::path target = dir_ / "state_store.json";
  ASSERT_TRUE(write_json_file_atomic(target, Json{{"old", true}}));
  const std::string old = contents(target);

  // The file size limit makes the write step fail after the temporary file exists.
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write return EFBIG instead.
  auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  // Only the soft limit is lowered, so the process can raise it again without privileges.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is checked after the limit and the handler are restored, because a failing ASSERT
  // returns at once and would leave later tests with an 8-byte file limit.
  auto written = write_json_file_atomic(target, Json{{"new", std::string(100, 'x')}});
  ::setrlimit(RLIMIT_FSIZE, &previous);
  ::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(written);
  EXPECT_TRUE(std::regex_match(written.error().causes().at(0),
                               std::regex("File too large \\(os error 27\\) at path \"" + dir_.string() +
                                          "/\\.zov-json-[A-Za-z0-9]{6}\\.tmp\"")))
      << written.error().report();

  // A directory in the target's place: the rename fails.
  const fs::path occupied = dir_ / "settings.json";
  // The child folder makes the directory non-empty and shows afterwards that its contents were not
  // touched.
  fs::create_directories(occupied / "keep");
  EXPECT_FALSE(write_json_file_atomic(occupied, Json::object()));
  EXPECT_TRUE(fs::is_directory(occupied / "keep"));

  EXPECT_EQ(contents(target), old);
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"settings.json", "state_store.json"}));
}

TEST_F(JsonFile, KilledWriterLeavesTheOldOrTheNewValue) {
  const fs::path target = dir_ / "state_store.json";
  const Json small = Json{{"version", "small"}};
  Json large = Json::object();
  for (int i = 0; i < 2000; ++i) large["key" + std::to_string(i)] = std::string(64, 'v');
  // Written before the first fork, so that even a child killed before its first write leaves a
  // readable target.
  ASSERT_TRUE(write_json_file_atomic(target, small));
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot run the rest of the test or the fixture's
      // cleanup. Even rounds write the large value, odd ones the small.
      for (unsigned i = 0;; ++i) (void)write_json_file_atomic(target, i % 2 ? small : large);
    }
    // A random delay of 0.2 to 20 milliseconds lets the kill land at different points of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 20000)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    // Once the child is reaped nothing writes the target any more, so the value read below is the
    // one the kill left behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto text = read_file(target, 1 << 24);
    ASSERT_TRUE(text);
    auto value = json_text::parse(*text);
    ASSERT_TRUE(value) << "round " << round;
    EXPECT_TRUE(*value == small || *value == large) << "round " << round;
  }
}

}  // namespace
}  // namespace zov
