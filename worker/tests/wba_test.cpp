// The workbench adapter's record codec: records back to back, cut anywhere.

#include <gtest/gtest.h>

#include "code_zov/wba_codec/wba_codec.hpp"

namespace zov::worker {
namespace {

// Hands the decoder at most `piece` bytes per call; substr clamps, so the last piece may be
// shorter. A failed feed is recorded as a test failure and ends the loop, but the records of
// earlier feeds are still returned. `piece` must not be zero, or the loop would not advance.
std::vector<ServiceValue> feed_all(WbaStreamDecoder& stream, std::string_view bytes, std::size_t piece) {
  std::vector<ServiceValue> out;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    auto records = stream.feed(bytes.substr(at, piece));
    EXPECT_TRUE(records) << (records ? "" : records.error().message());
    if (!records) break;
    for (auto& record : *records) out.push_back(std::move(record));
  }
  return out;
}

TEST(WbaCodec, RecordsComeOutWhereverTheStreamIsCut) {
  const ServiceValue first(ValueMap{{"id", 1}, {"method", "ready"}});
  const ServiceValue second(ValueArray{"x", 2.5, ServiceValue(Binary{"\x01"})});
  const std::string bytes = *wba_encode(first) + *wba_encode(second);

  WbaStreamDecoder together;
  auto both = together.feed(bytes);
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (std::vector<ServiceValue>{first, second}));
  EXPECT_FALSE(together.holds_partial_record());

  // One byte at a time: nothing until a record's last byte, then exactly that record.
  WbaStreamDecoder bytewise;
  // The two encodings are simply joined, so the length of the first is also the offset where the
  // second begins. It is compared with i + 1, the number of bytes fed so far.
  const std::size_t first_end = wba_encode(first)->size();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto records = bytewise.feed(bytes.substr(i, 1));
    ASSERT_TRUE(records);
    if (i + 1 == first_end) {
      EXPECT_EQ(*records, std::vector<ServiceValue>{first});
    } else if (i + 1 == bytes.size()) {
      EXPECT_EQ(*records, std::vector<ServiceValue>{second});
    } else {
      EXPECT_TRUE(records->empty()) << i;
      EXPECT_TRUE(bytewise.holds_partial_record());
    }
  }
}

TEST(WbaCodec, EmptyChunksAndTheEndOfTheStream) {
  const std::string record = *wba_encode(ServiceValue(ValueMap{{"k", "v"}}));
  WbaStreamDecoder stream;
  EXPECT_TRUE(stream.feed("")->empty());
  // The record is five bytes: a map header, two for "k" and two for "v". The first three end after
  // the key, so the decoder has to keep them while the map still lacks its value.
  EXPECT_TRUE(stream.feed(record.substr(0, 3))->empty());
  EXPECT_TRUE(stream.holds_partial_record());  // finish would report the truncated record
  EXPECT_TRUE(stream.feed("")->empty());
  EXPECT_EQ(stream.feed(record.substr(3))->size(), 1u);
  EXPECT_FALSE(stream.holds_partial_record());
}

TEST(WbaCodec, ALargeChunkOfSmallRecords) {
  std::string bytes;
  std::vector<ServiceValue> expected;
  // Pads of 0 to 49 bytes vary the record lengths. The loop ends once 200,000 bytes are reached,
  // so the last record may run across the cut made below.
  for (int i = 0; bytes.size() < 200'000; ++i) {
    ServiceValue value(ValueMap{{"seq", i}, {"pad", std::string(i % 50, 'p')}});
    bytes += *wba_encode(value);
    expected.push_back(std::move(value));
  }
  const std::string chunk = bytes.substr(0, 200'000);
  WbaStreamDecoder stream;
  auto records = stream.feed(chunk);
  ASSERT_TRUE(records);
  // All complete records in order; the cut one waits for its rest.
  ASSERT_FALSE(records->empty());
  for (std::size_t i = 0; i < records->size(); ++i) EXPECT_EQ((*records)[i], expected[i]);
  // If the last record ended exactly at the cut, this chunk is empty and so is `rest`; the sum
  // below holds either way.
  auto rest = stream.feed(bytes.substr(200'000));
  ASSERT_TRUE(rest);
  EXPECT_EQ(records->size() + rest->size(), expected.size());
}

TEST(WbaCodec, AFailureBreaksTheStreamForGood) {
  const std::string good = *wba_encode(ServiceValue("ok"));
  WbaStreamDecoder stream;
  auto failed = stream.feed(good + "\xc1" + good);
  ASSERT_FALSE(failed);  // the record completed before it is not returned either
  EXPECT_EQ(failed.error().message(), "reserved MessagePack marker");
  // Even a whole valid record now gets the first failure's message: the decoder does not search
  // for a new starting point behind the broken byte.
  auto again = stream.feed(good);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "reserved MessagePack marker");
  EXPECT_TRUE(stream.holds_partial_record());
}

TEST(WbaCodec, RecordsUpToThirtyTwoMebibytes) {
  // The header of a binary this long takes five bytes, a marker and a 4-byte length, so limit - 5
  // content bytes fill the limit exactly and limit - 4 are one byte too many.
  const ServiceValue exact(Binary{std::string(kFrameByteLimit - 5, 'w')});
  auto record = wba_encode(exact);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), kFrameByteLimit);
  auto over = wba_encode(ServiceValue(Binary{std::string(kFrameByteLimit - 4, 'w')}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "error while writing multi-byte MessagePack value");
  EXPECT_EQ(over.error().causes(), std::vector<std::string>{"WBA pipe record exceeds byte limit"});

  // Fed in 64 KiB pieces it comes out once, whole.
  WbaStreamDecoder stream;
  auto records = feed_all(stream, *record, 65'536);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], exact);

  // A record that declares more than the limit fails at once, before its content arrives.
  const std::string oversize("\xc6\x02\x00\x00\x00", 5);
  WbaStreamDecoder refusing;
  // The length field reads 0x02000000, which is 33,554,432 content bytes, and the header comes on
  // top of that.
  auto refused = refusing.feed(oversize);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "frame byte limit exceeded");
}

}  // namespace
}  // namespace zov::worker
