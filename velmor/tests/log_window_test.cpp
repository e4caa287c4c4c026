/*
 * Tests windows over a log: which records a request selects, how much fits its byte budget, and
 * what each record shows. The fixture writes a file in a temporary directory, gets the index entry
 * for it from its cache and passes that entry to read_log_window, so repeated reads in one test go
 * through the same cache. Other tests take logs written by Python or by a spawned shell, to check
 * byte offsets against an independent writer. The last ones read while a writer appends and the
 * test truncates the file, relying on the generation to tell old content from new.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "log_test_support.hpp"
#include "process.hpp"
#include "support.hpp"
#include "velmor/log_window.hpp"
#include "velmor/spawn.hpp"

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;
using test::append_bytes;
using test::write_bytes;

class LogWindowTest : public ::testing::Test {
 protected:
  // The first dereference unwraps the result and the second reaches the entry, with no check
  // between them, so callers must pass a path that can be indexed.
  LogIndexEntry& entry(const fs::path& path, LogCodec codec) { return **log_index_cache_entry(cache_, path, codec); }

  // The same codec is used for the index entry and for the read, so a test that needs them to
  // differ has to call read_log_window itself. Leaving the generation out means that none is
  // demanded.
  Result<LogWindow> window(const fs::path& path, LogCodec codec, LogWindowAction action, std::uint64_t current,
                           std::uint64_t count, std::uint64_t shift, std::uint64_t max_bytes = kShellWindowBytes,
                           std::optional<std::string> generation = std::nullopt) {
    return read_log_window(entry(path, codec), action, current, count, shift, codec, max_bytes, generation);
  }

  // Each line carries its own index, which lets a window's texts prove which records were selected
  // and not merely how many.
  fs::path numbered(const std::string& name, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i) + "\n";
    write_bytes(dir_.path() / name, text);
    return dir_.path() / name;
  }

  using RecordNumber = std::function<std::optional<long>(const LogRecordProjection& record, bool partial)>;
  void read_while_appending(const std::string& mode, LogCodec codec, std::uint64_t start_size,
                            const RecordNumber& number);

  test::TempDir dir_;
  LogIndexCache cache_;
};

void expect_texts_are_lines(const LogWindow& w) {
  // Here i is the record's position in the whole log, while records is indexed from the window's
  // start.
  for (std::uint64_t i = w.start; i < w.end; ++i)
    EXPECT_EQ(w.records[i - w.start].text, "line " + std::to_string(i) + "\n");
}

TEST_F(LogWindowTest, SelectionTable) {
  const fs::path log120 = numbered("120.log", 120);
  const fs::path log50 = numbered("50.log", 50);
  struct Case {
    fs::path log;
    LogWindowAction action;
    std::uint64_t current, count, shift;
    std::uint64_t start, end;
    bool at_start, at_tail;
  };
  using A = LogWindowAction;
  // For older, the window ends at the cursor and reaches back by the smaller of count and shift:
  // from 100 with 200 and 50 it is 50 to 100. For newer it goes forward in the same way, so 0 with
  // 3 and 50 gives 0 to 3. A cursor past the end counts as the end. The tail rows ignore cursor
  // and shift, and the current rows ignore shift. The row with UINT64_MAX twice would wrap if
  // cursor and shift were simply added.
  const std::vector<Case> cases = {
      {log50, A::tail, 0, 200, 1, 0, 50, true, true},
      {log120, A::tail, 7, 20, 1, 100, 120, false, true},
      {log120, A::tail, 0, 1, 9, 119, 120, false, true},
      {log120, A::older, 0, 10, 10, 0, 0, true, false},
      {log120, A::older, 100, 200, 50, 50, 100, false, false},
      {log120, A::older, 5, 200, 50, 0, 5, true, false},
      {log120, A::older, 500, 10, 10, 110, 120, false, true},
      {log120, A::newer, 100, 200, 50, 100, 120, false, true},
      {log120, A::newer, 120, 10, 10, 120, 120, false, true},
      {log120, A::newer, UINT64_MAX, 10, UINT64_MAX, 120, 120, false, true},
      {log120, A::newer, 0, 3, 50, 0, 3, true, false},
      {log120, A::current, 10, 5, 1, 10, 15, false, false},
      {log120, A::current, 10, 5, 999, 10, 15, false, false},
      {log120, A::current, 118, 5, 1, 118, 120, false, true},
      {log120, A::current, 0, 1000, 1, 0, 120, true, true},
  };
  for (const auto& c : cases) {
    auto w = window(c.log, LogCodec::text, c.action, c.current, c.count, c.shift);
    ASSERT_TRUE(w) << w.error().message();
    const std::string where = std::to_string(static_cast<int>(c.action)) + " " + std::to_string(c.current);
    EXPECT_EQ(w->start, c.start) << where;
    EXPECT_EQ(w->end, c.end) << where;
    // at_start means that the window begins at record 0 and at_tail that it ends at the total, so
    // an empty window at either end still sets its flag.
    EXPECT_EQ(w->at_start, c.at_start) << where;
    EXPECT_EQ(w->at_tail, c.at_tail) << where;
    EXPECT_EQ(w->records.size(), c.end - c.start) << where;
    EXPECT_EQ(w->total, c.log == log50 ? 50u : 120u);
    expect_texts_are_lines(*w);
  }
}

TEST_F(LogWindowTest, EmptyLogAndPartialLastLine) {
  write_bytes(dir_.path() / "e.log", "");
  auto w = window(dir_.path() / "e.log", LogCodec::text, LogWindowAction::tail, 0, 10, 1);
  ASSERT_TRUE(w);
  // The generation differs from log to log, so the expected text borrows it from the window;
  // everything else is fixed.
  EXPECT_EQ(log_window_json(*w), R"({"generation":")" + w->generation +
                                     R"(","start":0,"end":0,"total":0,"at_start":true,"at_tail":true,)"
                                     R"("records":[],"pending_bytes":0})");
  // An unfinished last line is a record of its own and also counts as pending: tw fills bytes 4 to
  // 6, and pending_bytes is 2.
  write_bytes(dir_.path() / "p.log", "one\ntw");
  auto text = window(dir_.path() / "p.log", LogCodec::text, LogWindowAction::tail, 0, 10, 1);
  ASSERT_EQ(text->records.size(), 2u);
  EXPECT_EQ(text->records[1].text, "tw");
  EXPECT_EQ(text->records[1].raw.byte_start, 4u);
  EXPECT_EQ(text->records[1].raw.byte_end, 6u);
  EXPECT_EQ(text->pending_bytes, 2u);
}

TEST_F(LogWindowTest, RequestChecksTable) {
  const fs::path log = numbered("n.log", 3);
  struct Case {
    std::uint64_t count, shift, max_bytes;
    LogCodec codec;
    std::string error;  // empty: accepted
  };
  // Count may run from 1 to 1,000 and max_bytes from 512 to 1,048,576, both ends included, and
  // shift must be at least 1. The row with count and shift both 0 fixes the order, as the budget
  // error is the one reported.
  const std::vector<Case> cases = {
      {0, 1, 4'096, LogCodec::text, "invalid window budget"},
      {1'001, 1, 4'096, LogCodec::text, "invalid window budget"},
      {1, 1, 4'096, LogCodec::text, ""},
      {1'000, 1, 4'096, LogCodec::text, ""},
      {10, 1, 511, LogCodec::text, "invalid window budget"},
      {10, 1, 512, LogCodec::text, ""},
      {10, 1, 1'048'576, LogCodec::text, ""},
      {10, 1, 1'048'577, LogCodec::text, "invalid window budget"},
      {10, 0, 4'096, LogCodec::text, "invalid window navigation"},
      {0, 0, 4'096, LogCodec::text, "invalid window budget"},
      {10, 1, 4'096, LogCodec::json, ""},  // same framing as the text entry
      {10, 1, 4'096, LogCodec::messagepack, "codec does not match index framing"},
  };
  for (const auto& c : cases) {
    // This goes around the fixture's window helper so that the entry stays a text entry while the
    // requested codec changes.
    auto w = read_log_window(entry(log, LogCodec::text), LogWindowAction::tail, 0, c.count, c.shift, c.codec,
                             c.max_bytes, std::nullopt);
    EXPECT_EQ(w ? "" : w.error().message(), c.error) << c.count << " " << c.shift << " " << c.max_bytes;
  }
  // A generation taken from one read is accepted by the next while the log is unchanged; a
  // different one is refused.
  auto first = window(log, LogCodec::text, LogWindowAction::tail, 0, 10, 1);
  EXPECT_TRUE(window(log, LogCodec::text, LogWindowAction::tail, 0, 10, 1, 4'096, first->generation));
  EXPECT_EQ(window(log, LogCodec::text, LogWindowAction::tail, 0, 10, 1, 4'096, std::string(32, '0')).error().message(),
            "stale generation");
  // The generation is checked before the navigation.
  EXPECT_EQ(window(log, LogCodec::text, LogWindowAction::tail, 0, 10, 0, 4'096, std::string("x")).error().message(),
            "stale generation");
  // Action names are matched with their case, and the message lists the accepted spellings.
  auto action = parse_window_action("Tail");
  ASSERT_FALSE(action);
  EXPECT_EQ(action.error().message(), "unknown variant `Tail`, expected one of `tail`, `older`, `newer`, `current`");
  EXPECT_EQ(*parse_window_action("older"), LogWindowAction::older);
  EXPECT_EQ(*parse_window_action("current"), LogWindowAction::current);
}

// The window stops at the first record that would take its text past max_bytes.
TEST_F(LogWindowTest, ByteBudgetKeepsTheRecordsNearestTheCursor) {
  // A record is 7,990 letters, a bar, four digits and a line feed: 7,996 bytes, under the 8,192 at
  // which its text would be cut. The numbers start at 1000 to keep the records equally long.
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += std::string(7'990, static_cast<char>('a' + i % 26)) + "|" + std::to_string(1000 + i) + "\n";
  const fs::path log = dir_.path() / "wide.log";
  write_bytes(log, text);
  for (std::uint64_t max_bytes : {kShellWindowBytes, std::uint64_t{100'000}, std::uint64_t{8'500}}) {
    for (auto action : {LogWindowAction::tail, LogWindowAction::newer}) {
      // Count and shift of 1,000 exceed the 300 records, so only the byte budget can end the
      // window. The smallest budget, 8,500, holds a single record, since two texts alone take over
      // 15,900 bytes.
      auto w = window(log, LogCodec::text, action, 10, 1'000, 1'000, max_bytes);
      ASSERT_TRUE(w) << w.error().message();
      const std::string json = log_window_json(*w);
      // The budget applies to the whole JSON form, with names, escapes and references, and not
      // just to the texts.
      EXPECT_LE(json.size(), max_bytes);
      ASSERT_FALSE(w->records.empty());
      if (action == LogWindowAction::tail) EXPECT_EQ(w->end, 300u);
      else EXPECT_EQ(w->start, 10u);
      // One more record, on the growing side, would not have fitted.
      const std::uint64_t next = action == LogWindowAction::tail ? w->start - 1 : w->end;
      // The neighbour is read by itself under the largest budget, so its projection is complete
      // and can be added to a copy of the window.
      auto extra = window(log, LogCodec::text, LogWindowAction::current, next, 1, 1, kWindowMaxBytes);
      LogWindow bigger = *w;
      if (action == LogWindowAction::tail) {
        bigger.start = next;
        bigger.records.insert(bigger.records.begin(), extra->records[0]);
      } else {
        bigger.end = next + 1;
        bigger.records.push_back(extra->records[0]);
      }
      // Both flags are worked out again because true and false differ in length, and the
      // comparison below is made in exact bytes.
      bigger.at_start = bigger.start == 0;
      bigger.at_tail = bigger.end == bigger.total;
      EXPECT_GT(log_window_json(bigger).size(), max_bytes);
    }
  }
  // 512 is a valid budget, yet not even one record fits in it. That is an error and not an empty
  // window, which a reader could mistake for the end of the log.
  auto tiny = window(log, LogCodec::text, LogWindowAction::tail, 0, 10, 1, 512);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().message(), "window budget cannot fit first record; increase max_bytes");
}

TEST_F(LogWindowTest, RecordsAtAndAroundTheWholeRecordLimit) {
  const fs::path log = dir_.path() / "long.log";
  // The sizes include the line feed, so the first record is exactly 1 MiB and the second one byte
  // more. Each text is cut to 8,192 bytes, and only the diagnostic tells whether the record was
  // within the parse budget.
  const std::vector<std::uint64_t> sizes = {1'048'576, 1'048'577, 2'000'001};
  std::string text;
  for (auto size : sizes) text += std::string(size - 1, 'x') + "\n";
  write_bytes(log, text);
  auto w = window(log, LogCodec::text, LogWindowAction::tail, 0, 10, 1);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_EQ(w->records.size(), 3u);
  const std::vector<std::string> diagnostics = {"record_too_large", "parse_budget_exceeded", "parse_budget_exceeded"};
  // The running offset shows that an oversized record still gets its full byte range and does not
  // shift the records after it.
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(w->records[i].text, std::string(8'192, 'x'));
    EXPECT_EQ(w->records[i].diagnostic, diagnostics[i]);
    EXPECT_EQ(w->records[i].raw.byte_start, at);
    EXPECT_EQ(w->records[i].raw.byte_end, at + sizes[i]);
    at += sizes[i];
  }
}

TEST_F(LogWindowTest, PythonLinesThroughJsonWindows) {
  const fs::path log = dir_.path() / "lines.log";
  // The writer reports what it wrote, so the record count is compared with Python's own account of
  // the file.
  auto expected = test::run_log_writer({"lines", log.string()});
  auto w = window(log, LogCodec::json, LogWindowAction::tail, 0, 1'000, 1);
  ASSERT_TRUE(w) << w.error().message();
  const auto& compact = expected["compact"];
  ASSERT_EQ(w->records.size(), compact.size());
  EXPECT_EQ(w->records[0].text, "plain text\n");
  EXPECT_EQ(w->records[2].text, "crlf line\r\n");
  EXPECT_EQ(w->records[3].text, "ünïcödé\n");
  EXPECT_EQ(w->records[4].diagnostic, "values_omitted");
  // The 9,002 bytes are the 9,000 of the string and its two quotes.
  EXPECT_EQ(w->records[4].omissions, (std::vector<LogOmission>{{"/params/data", "string", 9'002}}));
  EXPECT_EQ(w->records[4].text, R"({"id":1,"method":"x","params":{}})");
  EXPECT_EQ(w->records[5].text, "[1, 2, 3]\n");  // small: shown as written
  EXPECT_EQ(w->records[6].diagnostic, "invalid_json");
  EXPECT_EQ(w->records[7].text, "{not json\n");
  EXPECT_EQ(w->records[8].text, "unfinished");
  // The last line has no line feed; it is shown as record 8, and its 10 bytes are also the pending
  // ones.
  EXPECT_EQ(w->pending_bytes, 10u);
  // The text codec of the same bytes cuts the long line instead.
  auto t = window(log, LogCodec::text, LogWindowAction::tail, 0, 1'000, 1);
  EXPECT_EQ(t->records[6].diagnostic, "record_too_large");
  // The file is the same but the codec is not, and the generations differ: a generation belongs to
  // one index entry and not to the path alone.
  EXPECT_NE(t->generation, w->generation);
}

TEST_F(LogWindowTest, PythonMessagePackThroughWindows) {
  const fs::path log = dir_.path() / "frames.log";
  auto expected = test::run_log_writer({"messagepack", log.string()});
  const auto ends = expected["ends"].get<std::vector<std::uint64_t>>();
  const auto& values = expected["values"];
  auto w = window(log, LogCodec::messagepack, LogWindowAction::tail, 0, 1'000, 1);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_EQ(w->records.size(), ends.size());
  // An unfinished frame is only counted here. Unlike an unfinished line it is no record, so there
  // are exactly as many records as ends.
  EXPECT_EQ(w->pending_bytes, 40u);
  EXPECT_TRUE(w->at_start && w->at_tail);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const auto& record = w->records[i];
    EXPECT_EQ(record.raw.byte_start, i == 0 ? 0 : ends[i - 1]);
    EXPECT_EQ(record.raw.byte_end, ends[i]);
    // Only records shown whole are compared here; those with a diagnostic are checked by number
    // below.
    if (values[i].is_null() || record.diagnostic) continue;
    EXPECT_EQ(record.text, values[i].get<std::string>()) << i;
  }
  // JSON has no binary type, so six bytes appear as twelve hex digits inside a marked object.
  EXPECT_EQ(w->records[11].text, R"({"$zez":"binary","hex":"00ff00ff00ff"})");
  EXPECT_EQ(w->records[8].diagnostic, "values_omitted");
  EXPECT_EQ(w->records[8].omissions, (std::vector<LogOmission>{{"/params/blob", "string", 9'002}}));
  for (std::size_t i : {9, 10}) {
    EXPECT_EQ(w->records[i].diagnostic, "structured_summary_required");
    // No member of these two can go, so the text is the first 8,192 bytes of the JSON form and not
    // of the frame.
    EXPECT_EQ(w->records[i].text, values[i].get<std::string>().substr(0, 8'192));
  }
  // The frame beyond the observation budget is shown from its first bytes; the next one whole.
  EXPECT_EQ(w->records[13].diagnostic, "parse_budget_exceeded");
  // Finding this record intact shows that the index stepped over the oversized frame to its exact
  // end.
  EXPECT_EQ(w->records[14].text, R"({"after":"big"})");
  EXPECT_EQ(w->records[14].diagnostic, std::nullopt);
}

// Frames of 1 MiB - 16, 1 MiB and 1 MiB + 16 bytes, written by Python: the first two are observed
// whole (and reduced), the third is shown from its first bytes; a bin frame under the limit whose
// observation outgrows the parse budget is cut.
TEST_F(LogWindowTest, MessagePackRecordsAtAndAroundTheWholeRecordLimit) {
  const fs::path log = dir_.path() / "sizes.log";
  const auto ends = test::run_log_writer({"sizes", log.string()})["ends"].get<std::vector<std::uint64_t>>();
  // The differences give the frame sizes: 1,048,560, then 1,048,576, 1,048,592 and 1,048,560
  // again, and 13 bytes for the small closing frame.
  ASSERT_EQ(ends, (std::vector<std::uint64_t>{1'048'560, 2'097'136, 3'145'728, 4'194'288, 4'194'301}));
  auto w = window(log, LogCodec::messagepack, LogWindowAction::tail, 0, 10, 1);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_EQ(w->records.size(), 5u);
  EXPECT_EQ(w->pending_bytes, 0u);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    EXPECT_EQ(w->records[i].raw.byte_start, i == 0 ? 0 : ends[i - 1]);
    EXPECT_EQ(w->records[i].raw.byte_end, ends[i]);
  }
  // {"data":"x..."} is as long in compact JSON as in MessagePack: at most the parse budget.
  for (std::size_t i : {0, 1}) {
    const std::uint64_t size = ends[i] - (i == 0 ? 0 : ends[i - 1]);
    EXPECT_EQ(w->records[i].text, "{}");
    EXPECT_EQ(w->records[i].diagnostic, "values_omitted");
    // Map marker, the name data with its marker, and the string header take 1, 5 and 5 bytes, so
    // the string holds size less 11. Its two quotes are added back: 1,048,551 for the first frame
    // and 1,048,567 for the second.
    EXPECT_EQ(w->records[i].omissions, (std::vector<LogOmission>{{"/data", "string", size - 11 + 2}}));
  }
  // Past the limit: the first 8,196 bytes of the frame, decoded with replacement and cut.
  EXPECT_EQ(w->records[2].diagnostic, "parse_budget_exceeded");
  // The map, name and string markers are not valid UTF-8 and become three bytes each. With data
  // and the four length bytes that makes 17, leaving 8,175 for the letters. The length 1,048,581
  // is 00 10 00 05 in hex; it needs an explicit size because it begins with a zero byte.
  EXPECT_EQ(w->records[2].text,
            "\ufffd\ufffddata\ufffd" + std::string("\x00\x10\x00\x05", 4) + std::string(8'192 - 17, 'x'));
  EXPECT_EQ(w->records[3].diagnostic, "parse_budget_exceeded");
  // The binary value holds 1,048,555 bytes, so its hex form needs twice as many digits and
  // outgrows the parse budget although the frame is under the limit. The opening takes 24 bytes,
  // which leaves 8,168 digits, each 62 standing for one letter b.
  EXPECT_EQ(w->records[3].text, R"({"$zez":"binary","hex":")" + [] {
    std::string hex;
    while (hex.size() < 8'192 - 24) hex += "62";
    return hex;
  }());
  EXPECT_EQ(w->records[4].text, R"({"after":"sizes"})");
  EXPECT_EQ(w->records[4].diagnostic, std::nullopt);
  // Raw reads reach every byte of the record that was not shown whole.
  auto& e = entry(log, LogCodec::messagepack);
  // The offset counts from the start of the record, and a request for 65,536 bytes stops at the
  // record's end, here after the last 16.
  EXPECT_EQ(*check_raw_reference(e, w->records[2].raw, ends[2] - ends[1] - 16, 65'536), std::string(16, 'x'));
  EXPECT_EQ(*check_raw_reference(e, w->records[3].raw, 0, 5), std::string("\xc6\x00\x0f\xff\xeb", 5));
}

TEST(LogWindowForShell, ReadsAShellsStdoutAndWritesTheWindowIntoAReply) {
  test::TempDir dir;
  auto manager = test::make_manager(dir);
  NativeSpawnRequest request;
  request.command = {"/usr/bin/python3", "-c",
                     "import json, sys\nfor i in range(30):\n"
                     "    line = json.dumps({'n': i, 's': 'é' * i}, ensure_ascii=False) + '\\n'\n"
                     "    sys.stdout.buffer.write(line.encode())\n"};
  SpawnExtras extras;
  // The codec is chosen when the shell starts and applies to one named stream; the reads below
  // pass only the stream name.
  extras.log_codecs = {{"stdout", "json"}};
  auto record = spawn_proc_shell(manager, request, extras);
  ASSERT_TRUE(record) << record.error().report();
  test::wait_exited(manager, record->id);
  std::optional<LogWindow> w;
  // The exit of the process is not taken as proof that its output can be read, so the test polls
  // until all 30 records are counted.
  ASSERT_TRUE(test::wait_until([&] {
    auto got = read_log_window_for_shell(manager, record->id, "stdout", LogWindowAction::tail, 0, 5, 1, std::nullopt);
    if (got && got->total == 30) w = *got;
    return w.has_value();
  }));
  EXPECT_EQ(w->start, 25u);
  // Five records from 25 put number 29 at position 4. The spaces Python wrote after the colons
  // remain, because a short JSON record is shown as it was written.
  EXPECT_EQ(w->records[4].text, R"({"n": 29, "s": ")" + [] {
    std::string s;
    for (int i = 0; i < 29; ++i) s += "é";
    return s;
  }() + "\"}\n");
  // Paging back starts from the first window's start and names its generation, so the records 20
  // to 24 are sure to come from the same content.
  auto older = read_log_window_for_shell(manager, record->id, "stdout", LogWindowAction::older, w->start, 5, 5,
                                         w->generation);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->start, 20u);
  EXPECT_EQ(older->end, 25u);
  EXPECT_EQ(read_log_window_for_shell(manager, "vlm_none", "stdout", LogWindowAction::tail, 0, 5, 1, std::nullopt)
                .error()
                .message(),
            "Shell not found: vlm_none");

  JsonObjectWriter writer;
  writer.field("ok", "true");
  write_log_window_json(writer, "window", *older);
  // Finishing takes the text out of the writer, so the writer must not be used after this.
  const std::string reply = std::move(writer).finish();
  const Json parsed = Json::parse(reply);
  EXPECT_EQ(parsed["window"]["records"].size(), 5u);
  EXPECT_TRUE(reply.starts_with(R"({"ok":true,"window":{"generation":")")) << reply;
  // Python reads the same reply, with the members in their order.
  auto keys = zov::testing::run_python(
      "import json, sys\nw = json.loads(sys.argv[1])['window']\nprint(','.join(w))\n"
      "print(','.join(w['records'][0]))\nprint(','.join(w['records'][0]['raw']))\n",
      {reply});
  EXPECT_EQ(keys, (std::vector<std::string>{"generation,start,end,total,at_start,at_tail,records,pending_bytes",
                                            "text,raw,omissions,diagnostic", "generation,byte_start,byte_end"}));
}

// A Python writer (write_logs.py `mode`) appends numbered records, each in one write, while windows
// are read and the log is truncated as the host truncates it: every window holds consecutive records
// of one generation, and a reader that names an old generation is told so. `number` checks one
// record of a window and gives its number; nothing for the line still being written.
void LogWindowTest::read_while_appending(const std::string& mode, LogCodec codec, std::uint64_t start_size,
                                         const RecordNumber& number) {
  test::TempDir dir;
  auto manager = test::make_manager(dir);
  const fs::path log = dir.path() / "appended.log";
  NativeSpawnRequest request;
  // The last argument is the path of the file whose appearance tells the writer to end; the test
  // creates it once the reading is done.
  request.command = {"/usr/bin/python3", test::log_writer_script(), mode, log.string(), (dir.path() / "stop").string()};
  auto record = spawn_proc_shell(manager, request, {});
  ASSERT_TRUE(record) << record.error().report();
  // Reading waits until the log has passed start_size, so the first windows already have records
  // in them.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(log) && fs::file_size(log) > start_size; }));

  // A read can race the writer (its write stamps the new time before the new size shows): the
  // reader is told and reads again.
  const std::set<std::string> allowed = {"log changed during read", "log generation changed",
                                         "log changed during indexing"};
  int windows = 0, truncations = 0;
  std::string generation;  // of the last window read
  // A loaded machine makes more reads race the writer: read on until enough windows came through.
  for (int round = 0; round < 60 || (windows <= 20 && round < 600); ++round) {
    auto w = window(log, codec, LogWindowAction::tail, 0, 200, 1);
    if (!w) {
      EXPECT_TRUE(allowed.count(w.error().message())) << w.error().message();
    } else {
      ++windows;
      generation = w->generation;
      std::optional<long> expected;
      for (std::size_t i = 0; i < w->records.size(); ++i) {
        // Only the last record of a line codec can be unfinished. A MessagePack log may have
        // pending bytes too, but they are not among the records, so its last record must be
        // complete.
        const bool partial = i + 1 == w->records.size() && w->pending_bytes > 0 && codec != LogCodec::messagepack;
        const auto n = number(w->records[i], partial);
        if (!n) continue;
        if (expected) {
          EXPECT_EQ(*n, *expected);
        }
        // The next number is set from the record just seen, so one gap gives one failure and not
        // one for each record after it. The first record of a window may have any number.
        expected = *n + 1;
      }
    }
    if (round % 10 == 9 && !generation.empty()) {
      // The file is emptied in place while the writer is still appending. Its size alone could not
      // reveal this once it has grown back, so the truncation is marked explicitly right after.
      ASSERT_EQ(::truncate(log.c_str(), 0), 0);
      ASSERT_TRUE(mark_log_truncated(log));
      // Past the races with the writer, the old generation is refused as stale.
      auto refusal = [&](const auto& read) {
        std::string message;
        for (int attempt = 0; attempt < 20; ++attempt) {
          auto answer = read();
          if (answer) return std::string("accepted");
          message = answer.error().message();
          if (!allowed.count(message)) break;
        }
        return message;
      };
      EXPECT_EQ(refusal([&] { return window(log, codec, LogWindowAction::tail, 0, 10, 1, kShellWindowBytes, generation); }),
                "stale generation");
      // A raw read must refuse the old generation too; otherwise offsets from before the
      // truncation would fetch unrelated new bytes.
      EXPECT_EQ(refusal([&] { return check_raw_reference(entry(log, codec), {generation, 0, 0}, 0, 1); }),
                "stale generation");
      ++truncations;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ofstream(dir.path() / "stop") << "";
  test::wait_exited(manager, record->id);
  // These totals guard against a run in which nearly every read lost its race and the checks above
  // hardly ran.
  EXPECT_GT(windows, 20);
  EXPECT_GE(truncations, 6);
}

TEST_F(LogWindowTest, TruncationWhileAWriterAppends) {
  const std::regex line("seq (\\d{8}) p*\n");
  // The line being written: any first part of it, even "s", since a reader may see a write that
  // is only partly done.
  const std::regex started_line("s|se|seq|seq \\d{0,8}|seq \\d{8} p*");
  read_while_appending("append", LogCodec::text, 10'000,
                       [&](const LogRecordProjection& r, bool partial) -> std::optional<long> {
                         if (partial) {
                           EXPECT_TRUE(std::regex_match(r.text, started_line)) << r.text;
                           return std::nullopt;
                         }
                         std::smatch m;
                         EXPECT_TRUE(std::regex_match(r.text, m, line)) << r.text;
                         // Without a match there is no number to convert, so -1 is returned; the
                         // failure is already recorded and the scan goes on.
                         return m.empty() ? -1 : std::stol(m[1]);
                       });
}

// The same with MessagePack frames, some of 100 KB (longer than an index chunk).
TEST_F(LogWindowTest, MessagePackTruncationWhileAWriterAppends) {
  int blobs = 0;
  read_while_appending("append_frames", LogCodec::messagepack, 300'000,
                       [&](const LogRecordProjection& r, bool) -> std::optional<long> {
                         // A reduced record is still valid JSON and keeps its seq, so frames with
                         // and without a blob can be numbered in the same way.
                         const Json value = Json::parse(r.text);
                         const long seq = value.at("seq").get<long>();
                         if (r.diagnostic) {
                           // Only the frames with a blob are too long to show whole; the blob goes.
                           EXPECT_EQ(r.diagnostic, "values_omitted");
                           // Every fiftieth frame, 49, 99 and so on, carries the blob, so a
                           // diagnostic on another number means that a small frame was misread.
                           EXPECT_EQ(seq % 50, 49);
                           EXPECT_EQ(r.omissions.at(0).pointer, "/blob");
                           ++blobs;
                         } else {
                           // The padding depends on the number, so frame 350 must have 50 letters;
                           // a frame put together from parts of two records would not agree with
                           // itself.
                           EXPECT_EQ(value.at("pad").get<std::string>(), std::string(seq % 300, 'p'));
                         }
                         return seq;
                       });
  // Without at least one blob the branch for reduced frames would never have been tested.
  EXPECT_GT(blobs, 0);
}

}  // namespace
}  // namespace zov::velmor
