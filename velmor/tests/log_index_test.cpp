#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "log_test_support.hpp"
#include "support.hpp"
#include "velmor/log_index.hpp"
#include "velmor/shellspec.hpp"
#include "velmor/spawn.hpp"
#include "zov/msgpack/writer.hpp"

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;
using test::append_bytes;
using test::record_ends;
using test::write_bytes;

std::string packed(const Json& value) {
  std::string out;
  msgpack::Writer(out).json(value);
  return out;
}

// Heap bytes in use: the arena's and those of blocks mapped on their own.
std::int64_t heap_in_use() {
  const auto info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

bool is_generation(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{32}")); }

// Sets the file's modification time, so that a rewrite to the same length is told apart.
void touch(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class LogIndexTest : public ::testing::Test {
 protected:
  LogIndexEntry& entry(const fs::path& path, LogCodec codec) {
    auto found = log_index_cache_entry(cache_, path, codec);
    EXPECT_TRUE(found) << found.error().message();
    return **found;
  }
  LogIndexEntry& refreshed(const fs::path& path, LogCodec codec) {
    auto& e = entry(path, codec);
    auto done = refresh_log_index(e);
    EXPECT_TRUE(done) << done.error().message();
    return e;
  }
  fs::path log(const std::string& name) { return dir_.path() / name; }

  test::TempDir dir_;
  LogIndexCache cache_;
};

TEST_F(LogIndexTest, EmptyLogHasNoRecordsAndAFreshGeneration) {
  write_bytes(log("empty.log"), "");
  for (LogCodec codec : {LogCodec::text, LogCodec::json, LogCodec::messagepack}) {
    auto& e = refreshed(log("empty.log"), codec);
    EXPECT_EQ(e.total_records(), 0u);
    EXPECT_EQ(e.pending_bytes(), 0u);
    EXPECT_TRUE(is_generation(e.generation)) << e.generation;
  }
}

TEST_F(LogIndexTest, LinesGrowWithoutANewGeneration) {
  write_bytes(log("a.log"), "a\nb");
  auto& e = refreshed(log("a.log"), LogCodec::text);
  EXPECT_EQ(record_ends(e), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(e.record_count, 1u);
  EXPECT_EQ(e.pending_bytes(), 1u);
  EXPECT_EQ(e.total_records(), 2u);
  EXPECT_EQ(*log_record_end(e, 1), 3u);  // the partial record
  const std::string generation = e.generation;
  append_bytes(log("a.log"), "c\n");
  touch(log("a.log"), 1'000'000);  // a new modification time does not matter when the log grew
  ASSERT_TRUE(refresh_log_index(e));
  EXPECT_EQ(e.generation, generation);
  EXPECT_EQ(record_ends(e), (std::vector<std::uint64_t>{2, 5}));
  EXPECT_EQ(e.total_records(), 2u);
  EXPECT_EQ(e.pending_bytes(), 0u);
}

TEST_F(LogIndexTest, TextAndJsonOfOneLogAreTwoEntries) {
  write_bytes(log("a.log"), "x\n");
  const std::string text = refreshed(log("a.log"), LogCodec::text).generation;
  const std::string json = refreshed(log("a.log"), LogCodec::json).generation;
  EXPECT_NE(text, json);
  EXPECT_EQ(cache_.entries.size(), 2u);
  // The same log named differently is the same entry.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  EXPECT_EQ(refreshed(fs::path(".//a.log"), LogCodec::text).generation, text);
  fs::current_path(cwd);
  EXPECT_EQ(refreshed(dir_.path() / "." / "a.log", LogCodec::text).generation, text);
  EXPECT_EQ(cache_.entries.size(), 2u);
  EXPECT_FALSE(log_index_cache_entry(cache_, fs::path(), LogCodec::text));
}

TEST_F(LogIndexTest, PythonLinesAreCutAfterEachLineFeed) {
  auto expected = test::run_log_writer({"lines", log("lines.log").string()});
  for (LogCodec codec : {LogCodec::text, LogCodec::json}) {
    auto& e = refreshed(log("lines.log"), codec);
    EXPECT_EQ(record_ends(e), expected["ends"].get<std::vector<std::uint64_t>>());
    EXPECT_EQ(e.indexed_length, expected["length"].get<std::uint64_t>());
    EXPECT_EQ(e.pending_bytes(), std::string("unfinished").size());
    EXPECT_EQ(e.total_records(), expected["ends"].size() + 1);
  }
}

TEST_F(LogIndexTest, PythonFramesMatchUnpackerTell) {
  auto expected = test::run_log_writer({"messagepack", log("frames.log").string()});
  auto& e = refreshed(log("frames.log"), LogCodec::messagepack);
  const auto ends = expected["ends"].get<std::vector<std::uint64_t>>();
  EXPECT_EQ(record_ends(e), ends);
  // The frame beyond the observation budget did not stop the frames after it.
  EXPECT_GT(ends[ends.size() - 2] - ends[ends.size() - 3], 2u << 20);
  EXPECT_EQ(e.total_records(), ends.size());  // the half frame is no record
  EXPECT_EQ(e.pending_bytes(), 40u);
}

TEST_F(LogIndexTest, FrameArrivingByteByByteAcrossRefreshes) {
  const std::string frame = packed({{"k", std::string(300, 'v')}, {"n", {1, 2, 3}}});
  auto& missing = entry(log("f.log"), LogCodec::messagepack);
  EXPECT_FALSE(refresh_log_index(missing));  // no file yet: an open error
  write_bytes(log("f.log"), "");
  auto& e = refreshed(log("f.log"), LogCodec::messagepack);
  const std::string generation = e.generation;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    append_bytes(log("f.log"), frame.substr(i, 1));
    ASSERT_TRUE(refresh_log_index(e));
    EXPECT_EQ(e.record_count, i + 1 == frame.size() ? 1u : 0u);
    EXPECT_EQ(e.pending_bytes(), i + 1 == frame.size() ? 0u : i + 1);
  }
  EXPECT_EQ(e.generation, generation);
  EXPECT_EQ(record_ends(e), (std::vector<std::uint64_t>{frame.size()}));
}

TEST_F(LogIndexTest, FramesLargerThanTheObservationBudgetDoNotPoisonTheIndex) {
  // Frame sizes at and around the 1 MiB observation budget, and a 32 MiB pipe frame.
  const std::vector<std::size_t> sizes = {(1u << 20) - 16, (1u << 20), (1u << 20) + 16, 32u << 20};
  std::string bytes;
  std::vector<std::uint64_t> ends;
  for (std::size_t size : sizes) {
    std::string body;
    msgpack::Writer(body).bin(std::string(size, 'b'));
    bytes += body;
    ends.push_back(bytes.size());
    bytes += packed("small");
    ends.push_back(bytes.size());
  }
  write_bytes(log("big.log"), "");
  auto& e = refreshed(log("big.log"), LogCodec::messagepack);
  // Arrives in pieces, each refreshed: the scan resumes where it stopped, holding none of the bytes.
  const std::int64_t heap_before = heap_in_use();
  for (std::size_t at = 0; at < bytes.size(); at += 3'000'001) {
    append_bytes(log("big.log"), bytes.substr(at, 3'000'001));
    auto done = refresh_log_index(e);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_LE(e.scanner.held_bytes(), msgpack::kMaxHeaderBytes);
  }
  EXPECT_LT(heap_in_use() - heap_before, 1 << 20);
  EXPECT_EQ(record_ends(e), ends);
  EXPECT_EQ(e.pending_bytes(), 0u);
}

// A frame that never ends (a bin32 header claiming 4 GiB, then junk) costs the index no memory
// however much of it arrives: its bytes stay in the log, and only the count still to pass is kept.
TEST_F(LogIndexTest, AnEndlessFrameHoldsNoneOfItsBytes) {
  const fs::path path = log("endless.log");
  write_bytes(path, packed("before") + "\xc6\xff\xff\xff\xff");
  auto& e = refreshed(path, LogCodec::messagepack);
  const std::string junk(8u << 20, 'j');
  const std::int64_t heap_before = heap_in_use();
  for (int i = 0; i < 4; ++i) {
    append_bytes(path, junk);
    auto done = refresh_log_index(e);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(e.scanner.held_bytes(), 0u);
  }
  EXPECT_LT(heap_in_use() - heap_before, 1 << 20);
  EXPECT_EQ(e.record_count, 1u);
  EXPECT_EQ(e.pending_bytes(), 5u + 4 * junk.size());
  // A header cut by the end of the log is all that is kept of the bytes.
  write_bytes(path, packed("x") + std::string("\xcf\x00\x00", 3));
  auto& cut = refreshed(path, LogCodec::messagepack);
  EXPECT_EQ(cut.scanner.held_bytes(), 3u);
  EXPECT_EQ(cut.pending_bytes(), 3u);
  append_bytes(path, std::string(6, '\0'));
  ASSERT_TRUE(refresh_log_index(cut));
  EXPECT_EQ(record_ends(cut), (std::vector<std::uint64_t>{2, 11}));
  EXPECT_EQ(cut.scanner.held_bytes(), 0u);
}

TEST_F(LogIndexTest, CorruptFrameFailsEveryRefreshAndLeavesTheEntryUnindexed) {
  // An array at level 65: no frame that deep can be observed.
  write_bytes(log("deep.log"), packed(1) + std::string(66, '\x91') + "\xc0");
  auto& e = entry(log("deep.log"), LogCodec::messagepack);
  for (int i = 0; i < 2; ++i) {
    auto done = refresh_log_index(e);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "depth limit exceeded");
    EXPECT_FALSE(e.indexed);
  }
  // One level less is a frame (whose nil at level 65 only its projection refuses).
  write_bytes(log("deep.log"), packed(1) + std::string(65, '\x91') + "\xc0");
  auto& ok = refreshed(log("deep.log"), LogCodec::messagepack);
  EXPECT_EQ(record_ends(ok), (std::vector<std::uint64_t>{1, 67}));
}

TEST_F(LogIndexTest, RewriteToTheSameLengthStartsANewGeneration) {
  write_bytes(log("r.log"), "one\ntwo\n");
  touch(log("r.log"), 1'000);
  auto& e = refreshed(log("r.log"), LogCodec::text);
  const std::string first = e.generation;
  ASSERT_TRUE(refresh_log_index(e));
  EXPECT_EQ(e.generation, first);  // nothing changed
  write_bytes(log("r.log"), "ONE\nTWO\n");
  touch(log("r.log"), 2'000);
  ASSERT_TRUE(refresh_log_index(e));
  EXPECT_NE(e.generation, first);
  EXPECT_EQ(record_ends(e), (std::vector<std::uint64_t>{4, 8}));
  // Shrinking, and replacing the file, do too.
  const std::string second = e.generation;
  write_bytes(log("r.log"), "1\n");
  ASSERT_TRUE(refresh_log_index(e));
  EXPECT_NE(e.generation, second);
  EXPECT_EQ(record_ends(e), (std::vector<std::uint64_t>{2}));
  const std::string third = e.generation;
  write_bytes(log("other.log"), "1\n2\n");
  fs::rename(log("other.log"), log("r.log"));
  ASSERT_TRUE(refresh_log_index(e));
  EXPECT_NE(e.generation, third);
}

// A bounded log's writer cuts the head of a long log: the records it took go, under a new
// generation, and the index begins at the first kept byte, offsets unchanged.
TEST_F(LogIndexTest, ACutHeadStartsANewGenerationAtTheFirstKeptByte) {
  std::string lines;
  for (int i = 0; lines.size() < 3 * 4096; ++i) lines += "line " + std::to_string(i) + "\n";
  write_bytes(log("c.log"), lines);
  auto& e = refreshed(log("c.log"), LogCodec::text);
  const std::string first = e.generation;
  EXPECT_EQ(e.first_record_start, 0u);
  test::cut_log_head(log("c.log"), 8192);
  ASSERT_TRUE(refresh_log_index(e));
  EXPECT_NE(e.generation, first);
  EXPECT_EQ(e.first_record_start, 8192u);
  // The first record is the rest of the line the cut went through; every end is a line's end.
  const auto ends = record_ends(e);
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.front(), lines.find('\n', 8192) + 1);
  EXPECT_EQ(ends.back(), lines.size());
  EXPECT_EQ(e.record_count, static_cast<std::uint64_t>(std::count(lines.begin() + 8192, lines.end(), '\n')));
  // It grows on under that generation.
  append_bytes(log("c.log"), "more\n");
  const std::string second = e.generation;
  ASSERT_TRUE(refresh_log_index(e));
  EXPECT_EQ(e.generation, second);
  EXPECT_EQ(record_ends(e).back(), lines.size() + 5);
  auto bytes = read_log_range(e, 8192, 4096);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, lines.substr(8192, 4096));
}

TEST_F(LogIndexTest, TruncationMarkerStartsANewGeneration) {
  write_bytes(log("t.log"), "a\nb\n");
  auto& e = refreshed(log("t.log"), LogCodec::text);
  const std::string old = e.generation;
  EXPECT_EQ(*read_log_reset_marker(log("t.log")), "");
  write_bytes(log("t.log"), "");
  ASSERT_TRUE(mark_log_truncated(log("t.log")));
  const std::string marker = *read_log_reset_marker(log("t.log"));
  EXPECT_TRUE(is_generation(marker)) << marker;
  EXPECT_EQ(log_reset_marker_path(log("t.log")), dir_.path() / "t.log.zez-reset");
  append_bytes(log("t.log"), "new\n");
  auto raw = check_raw_reference(e, {old, 0, 1}, 0, 10);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message(), "stale generation");
  EXPECT_NE(e.generation, old);
  EXPECT_EQ(*check_raw_reference(e, {e.generation, 0, 4}, 0, 10), "new\n");
  // A second mark on the same log changes the generation again.
  const std::string before = e.generation;
  ASSERT_TRUE(mark_log_truncated(log("t.log")));
  EXPECT_NE(*read_log_reset_marker(log("t.log")), marker);
  ASSERT_TRUE(refresh_log_index(e));
  EXPECT_NE(e.generation, before);
}

TEST_F(LogIndexTest, ThirtyThirdLogEvictsTheLeastRecentlyUsed) {
  std::vector<std::string> generations;
  for (int i = 0; i < 33; ++i) {
    write_bytes(log("l" + std::to_string(i)), "x\n");
    generations.push_back(refreshed(log("l" + std::to_string(i)), LogCodec::text).generation);
    EXPECT_EQ(cache_.entries.size(), static_cast<std::size_t>(std::min(i + 1, 32)));
  }
  EXPECT_EQ(cache_.entries.front().key_path, log("l1"));
  EXPECT_NE(refreshed(log("l0"), LogCodec::text).generation, generations[0]);  // evicted: a new generation
  EXPECT_EQ(cache_.entries.front().key_path, log("l2"));
  // A hit moves the entry to the most recently used end.
  EXPECT_EQ(refreshed(log("l2"), LogCodec::text).generation, generations[2]);
  EXPECT_EQ(cache_.entries.back().key_path, log("l2"));
}

TEST_F(LogIndexTest, RawReadBoundsTable) {
  write_bytes(log("raw.log"), "0123456789\nabc");
  auto& e = refreshed(log("raw.log"), LogCodec::text);
  const std::string g = e.generation;
  std::string other = g;
  other[0] = g[0] == '0' ? '1' : '0';
  struct Case {
    LogRawReference reference;
    std::uint64_t offset, limit;
    std::string bytes_or_error;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{g, 0, 14}, 0, 0, "invalid raw read bounds", false},
      {{g, 0, 14}, 0, 65'537, "invalid raw read bounds", false},
      {{g, 0, 14}, 0, 1, "0", true},
      {{g, 0, 14}, 0, 65'536, "0123456789\nabc", true},
      {{g, 2, 5}, 0, 65'536, "234", true},
      {{g, 2, 5}, 1, 1, "3", true},
      {{g, 2, 5}, 3, 10, "", true},
      {{g, 2, 5}, 4, 10, "", true},
      {{g, 2, 5}, UINT64_MAX, 10, "", true},
      {{g, 11, 14}, 0, 100, "abc", true},  // the partial line; references need not fall on records
      {{g, 14, 14}, 0, 100, "", true},
      {{g, 0, 15}, 0, 10, "invalid raw reference", false},
      {{g, 5, 4}, 0, 10, "invalid raw reference", false},
      {{other, 0, 1}, 0, 10, "stale generation", false},
      {{"", 0, 1}, 0, 10, "stale generation", false},
  };
  for (const auto& c : cases) {
    auto got = check_raw_reference(e, c.reference, c.offset, c.limit);
    ASSERT_EQ(got.has_value(), c.ok) << c.bytes_or_error;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.bytes_or_error);
  }
  // 65,536 bytes come back whole in one read.
  write_bytes(log("raw.log"), std::string(70'000, 'r'));
  ASSERT_TRUE(refresh_log_index(e));
  EXPECT_EQ(check_raw_reference(e, {e.generation, 0, 70'000}, 10, 65'536)->size(), 65'536u);
}

TEST_F(LogIndexTest, ReadsNoticeARewriteDuringTheRead) {
  write_bytes(log("w.log"), "abc\n");
  touch(log("w.log"), 1'000);
  auto& e = refreshed(log("w.log"), LogCodec::text);
  EXPECT_EQ(*read_log_range(e, 0, 4), "abc\n");
  EXPECT_TRUE(verify_log_unchanged(e));
  touch(log("w.log"), 2'000);
  EXPECT_EQ(read_log_range(e, 0, 4).error().message(), "log changed during read");
  EXPECT_EQ(verify_log_unchanged(e).error().message(), "log changed during read");
  write_bytes(log("w.log"), "ab");
  EXPECT_EQ(read_log_range(e, 0, 2).error().message(), "log generation changed");
  EXPECT_EQ(verify_log_unchanged(e).error().message(), "log generation changed");
  write_bytes(log("w.log"), "abc\nmore\n");
  EXPECT_EQ(*read_log_range(e, 0, 4), "abc\n");  // growth is a continuation
  ASSERT_TRUE(mark_log_truncated(log("w.log")));
  EXPECT_EQ(read_log_range(e, 0, 4).error().message(), "log generation changed");
  EXPECT_EQ(verify_log_unchanged(e).error().message(), "log generation changed");
  fs::remove(log("w.log"));
  EXPECT_FALSE(refresh_log_index(e));
  EXPECT_FALSE(e.indexed);
}

TEST(LogCodecs, ResolveStreamCodecTable) {
  struct Case {
    std::string stream;
    Json codecs;
    std::string codec_or_error;
  };
  const std::vector<Case> cases = {
      {"stdout", Json::object(), "text"},
      {"stderr", {{"stdout", "json"}}, "text"},
      {"stdout", {{"stdout", "json"}}, "json"},
      {"stderr", {{"stderr", "messagepack"}}, "messagepack"},
      {"stdout", {{"stdout", "text"}}, "text"},
      {"stdout", {{"stdout", "JSON"}}, "invalid log codec"},
      {"stdout", {{"stdout", 1}}, "invalid log codec"},
      {"stdout", {{"stdout", nullptr}}, "invalid log codec"},
      {"stdin", Json::object(), "stream must be stdout or stderr"},
      {"Stdout", Json::object(), "stream must be stdout or stderr"},
  };
  for (const auto& c : cases) {
    auto got = resolve_stream_codec(c.stream, c.codecs);
    EXPECT_EQ(got ? std::string(log_codec_name(*got)) : got.error().message(), c.codec_or_error)
        << c.stream << " " << c.codecs.dump();
  }
  const Json stdin_key = {{"stdin", "text"}};
  EXPECT_EQ(parse_log_codecs(&stdin_key).error().message(), "log_codecs keys must be stdout or stderr");
}

// A child's stdout log, read through the manager by shell id.
TEST(LogRawRead, ReadsAShellLogByIdAndStream) {
  test::TempDir dir;
  auto manager = test::make_manager(dir);
  NativeSpawnRequest request;
  request.command = {"/usr/bin/python3", "-c",
                     "import sys, msgpack; sys.stdout.buffer.write(msgpack.packb({'a': 1}) + msgpack.packb([2]))"};
  SpawnExtras extras;
  extras.log_codecs = {{"stdout", "messagepack"}};
  auto record = spawn_proc_shell(manager, request, extras);
  ASSERT_TRUE(record) << record.error().report();
  test::wait_exited(manager, record->id);
  ASSERT_TRUE(test::wait_until([&] { return fs::file_size(record->stdout_log) == 6; }));

  LogRawReference reference;
  {
    auto cache = manager.log_index->lock(kLogIndexLockPoisoned);
    auto& e = **log_index_cache_entry(**cache, record->stdout_log, LogCodec::messagepack);
    ASSERT_TRUE(refresh_log_index(e));
    EXPECT_EQ(record_ends(e), (std::vector<std::uint64_t>{4, 6}));
    reference = {e.generation, 4, 6};
  }
  EXPECT_EQ(*read_log_raw(manager, record->id, "stdout", reference, 0, 100), "\x91\x02");
  EXPECT_EQ(read_log_raw(manager, record->id, "stdin", reference, 0, 100).error().message(),
            "stream must be stdout or stderr");
  EXPECT_EQ(read_log_raw(manager, "vlm_nope", "stdout", reference, 0, 100).error().message(),
            "Shell not found: vlm_nope");
  // The stderr log is text and has its own entry and generation.
  EXPECT_EQ(read_log_raw(manager, record->id, "stderr", reference, 0, 100).error().message(), "stale generation");

  // Truncation as the host does it: readers of the old generation are told.
  ASSERT_EQ(::truncate(record->stdout_log.c_str(), 0), 0);
  ASSERT_TRUE(mark_log_truncated(record->stdout_log));
  ASSERT_TRUE(reset_log_index_entry(manager, record->stdout_log));
  EXPECT_EQ(read_log_raw(manager, record->id, "stdout", reference, 0, 100).error().message(), "stale generation");

  // A reader that unwound with the lock held leaves it poisoned.
  try {
    auto cache = manager.log_index->lock(kLogIndexLockPoisoned);
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(read_log_raw(manager, record->id, "stdout", reference, 0, 100).error().message(),
            "log index lock poisoned");
  EXPECT_EQ(reset_log_index_entry(manager, record->stdout_log).error().message(), "log index lock poisoned");
}

TEST(LogRawRead, ResetMarksEveryCodecOfTheLog) {
  test::TempDir dir;
  auto manager = test::make_manager(dir);
  const fs::path path = dir.path() / "x.log";
  write_bytes(path, "a\n");
  std::vector<std::string> generations;
  {
    auto cache = manager.log_index->lock(kLogIndexLockPoisoned);
    for (LogCodec codec : {LogCodec::text, LogCodec::json}) {
      auto& e = **log_index_cache_entry(**cache, path, codec);
      ASSERT_TRUE(refresh_log_index(e));
      generations.push_back(e.generation);
    }
  }
  ASSERT_TRUE(reset_log_index_entry(manager, path));
  auto cache = manager.log_index->lock(kLogIndexLockPoisoned);
  EXPECT_EQ((*cache)->entries.size(), 2u);
  for (auto& e : (*cache)->entries) EXPECT_FALSE(e.indexed);
  auto& text = **log_index_cache_entry(**cache, path, LogCodec::text);
  ASSERT_TRUE(refresh_log_index(text));
  EXPECT_NE(text.generation, generations[0]);
}

}  // namespace
}  // namespace zov::velmor
