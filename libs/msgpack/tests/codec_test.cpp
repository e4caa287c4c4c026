/*
 * Checks the MessagePack writers, the reader and the frame scanner against python3-msgpack,
 * against hand-written bytes and against each other. Expected bytes from Python travel as hex
 * lines, and inputs built here mostly go through `encode`, which also checks that the three
 * writers agree. Scanner results have three states: an error, success with no length while the
 * frame is unfinished, and success with a length. `scan` is given a view that starts at the frame
 * and grows, while `feed` is given only new bytes and reports the end relative to that piece.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "process.hpp"
#include "zov/core/crypto.hpp"
#include "zov/msgpack/reader.hpp"
#include "zov/msgpack/writer.hpp"

namespace zov::msgpack {
namespace {

using nlohmann::json;

std::string hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Takes two digits at a time, so "d001" gives the bytes d0 01; a lone last digit is dropped.
// Writing the bound as `i + 1 < size` keeps empty text from wrapping around.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// `value` written by the appending writer; the piece and the sized writers must give the same bytes.
std::string encode(const json& value) {
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns a string. A mismatch is recorded as a failure, and the caller still gets
  // the appending writer's bytes. Failure texts are cut to 80 characters because some values run
  // to megabytes.
  std::string out;
  Writer(out).json(value);
  PieceBuffer pieces;
  PieceWriter(pieces).json(value);
  EXPECT_TRUE(std::move(pieces).take() == out) << value.dump().substr(0, 80);
  EXPECT_TRUE(pack_sized([&](auto& w) { w.json(value); }, 0).bytes == out) << value.dump().substr(0, 80);
  return out;
}

// python3-msgpack is the oracle: the same JSON documents packed by it, objects with sorted keys.
TEST(MsgpackWriter, JsonMatchesPythonMsgpackByteForByte) {
  // The values sit on both sides of the points where the format changes its marker: 127 and 128
  // for integers, -32 and -33 for negatives, 31 and 32 or 255 and 256 for string lengths. The
  // object with keys b, a, é, B checks key order: nlohmann::json keeps keys in byte order, giving
  // B, a, b, é, and the Python script sorts by UTF-8 bytes to match.
  const std::vector<std::string> documents = {
      "null", "true", "false", "0", "5", "127", "128", "255", "256", "300", "65535", "65536", "4294967295",
      "4294967296", "18446744073709551615", "-1", "-32", "-33", "-128", "-129", "-32768", "-32769",
      "-2147483648", "-2147483649", "-9223372036854775808", "2.0", "0.5", "-1.25", "1e300", "\"\"",
      "\"a\"", "\"" + std::string(31, 'x') + "\"", "\"" + std::string(32, 'x') + "\"",
      "\"" + std::string(255, 'y') + "\"", "\"" + std::string(256, 'y') + "\"", "\"" + std::string(70000, 'z') + "\"",
      "\"\\u00e9\\u4e2d\\ud83d\\ude00\"", "[]", "[1,[2,[3]],{}]", "{\"b\":1,\"a\":2,\"\\u00e9\":3,\"B\":4}",
  };
  // Both lists grow in step: `ours[i]` is the hex for the document `args[i]`. A push to one
  // without the other would shift every later comparison.
  std::vector<std::string> args;
  std::vector<std::string> ours;
  for (const auto& doc : documents) {
    args.push_back(doc);
    ours.push_back(hex(encode(json::parse(doc))));
  }
  // Many-element containers: 15/16 and 65535/65536 switch header forms.
  for (std::size_t n : {15u, 16u, 65535u, 65536u}) {
    json array = json::array();
    json object = json::object();
    // Keys are unpadded, so byte order differs from insertion order: "k10" comes before "k2" on
    // both sides.
    for (std::size_t i = 0; i < n; ++i) {
      array.push_back(i % 3);
      object["k" + std::to_string(i)] = i % 2 == 0;
    }
    args.push_back(array.dump());
    ours.push_back(hex(encode(array)));
    args.push_back(object.dump());
    ours.push_back(hex(encode(object)));
  }
  // Strings of every short length, and a listing whose values fall across the piece boundaries at
  // every offset.
  for (std::size_t n = 0; n <= 40; ++n) {
    args.push_back(json(std::string(n, static_cast<char>('a' + n % 26))).dump());
    ours.push_back(hex(encode(json::parse(args.back()))));
  }
  json listing = json::array();
  // The fields outgrow 32 bits at different rows: `size` passes the uint32 range at i = 2097 and
  // `delta` falls below the int32 range at i = 1291. Since name and tag lengths repeat with
  // periods 37 and 300, record sizes keep changing and the offsets drift.
  for (std::size_t i = 0; i < 6000; ++i) {
    listing.push_back({{"name", std::string(i % 37, 'n') + std::to_string(i)},
                       {"size", i * i * 977},
                       {"delta", -static_cast<std::int64_t>(i * i * i)},
                       {"mtime", 1.7e9 + static_cast<double>(i) / 7.0},
                       {"dir", i % 9 == 0},
                       {"tags", i % 5 == 0 ? json::array() : json{"src", std::string(i % 300, 'g')}}});
  }
  args.push_back(listing.dump());
  ours.push_back(hex(encode(listing)));
  // Through a file: the large documents do not fit an argument list.
  const std::string path = ::testing::TempDir() + "msgpack_documents.json";
  {
    // The inner scope closes the stream, which flushes it, before Python opens the path. The file
    // holds one JSON array of strings, each string being a JSON document itself, hence the two
    // decoding steps in the script.
    std::ofstream file(path);
    file << json(args).dump();
  }
  auto theirs = testing::run_python(
      "import sys, json, msgpack\n"
      "for doc in json.load(open(sys.argv[1])):\n"
      "    value = json.loads(doc, object_pairs_hook=lambda pairs: dict(sorted(pairs, key=lambda p: p[0].encode())))\n"
      "    print(msgpack.packb(value, use_bin_type=True).hex())\n",
      {path});
  // Must stop the test on a mismatch, since the loop below indexes `theirs` by positions in
  // `ours`.
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << args[i].substr(0, 80);
}

// Counted then written into memory of the exact size: the bytes and nodes of the appending writer,
// up to values of many huge pages.
TEST(MsgpackWriter, SizedPackingMatchesTheAppendingWriter) {
  for (const std::size_t n : {0u, 1u, 40u, 5000u, 300000u}) {
    // Generic because it runs against several writer types. It must produce the same output on
    // each run, as a counting pass has to foresee exactly what the writing pass stores.
    const auto write = [n](auto& w) {
      w.array_header(static_cast<std::uint32_t>(n));
      for (std::size_t i = 0; i < n; ++i) {
        w.map_header(2);
        w.str("name");
        w.str_parts({"dir/", std::string(i % 300, 'n')});
        w.str("size");
        w.unsigned_integer(i * 1'000'003);
      }
    };
    std::string expected;
    Writer appending(expected);
    write(appending);
    // The 2 is the nesting of an array of maps, and it comes back as `depth`. For n = 0 no map is
    // written, yet the depth is still expected to be 2.
    const Packed packed = pack_sized(write, 2);
    EXPECT_EQ(packed.bytes.size(), expected.size()) << n;
    EXPECT_TRUE(packed.bytes == expected) << n;
    EXPECT_EQ(packed.nodes, appending.values()) << n;
    EXPECT_EQ(packed.depth, 2u);
  }
  // Memory sized too small is written no further than its end; what did not fit is counted.
  char small[4] = {'-', '-', '-', '-'};
  // The buffer is told of three of the four bytes, so `small[3]` is a guard that must keep its
  // '-'. "abcdef" needs one header byte, 0xa0 | 6 = 0xa6, plus six of text, so `written()` reports
  // 7 although only three were stored.
  FixedBuffer fixed(small, 3);
  BasicWriter<FixedBuffer>(fixed).str("abcdef");
  EXPECT_EQ(fixed.written(), 7u);
  EXPECT_EQ(small[0], '\xa6');
  EXPECT_EQ(small[3], '-');
}

TEST(MsgpackReader, ReadsWhatPythonMsgpackWrites) {
  // Each case: a Python expression packed by msgpack, and the JSON we expect from it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"None", "null"},
      {"[True, False]", "[true,false]"},
      {"2**64 - 1", "18446744073709551615"},
      {"-2**63", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"float('nan')", "null"},
      {"float('inf')", "null"},
      {"{'z': 1, 'a': [1, {'b': None}]}", "{\"a\":[1,{\"b\":null}],\"z\":1}"},
      {"'\\u00e9'", "\"\\u00e9\""},
      {"'x' * 70000", "\"" + std::string(70000, 'x') + "\""},
  };
  std::vector<std::string> args;
  for (const auto& c : cases) args.push_back(c.first);
  // Python evaluates each expression and prints one line of hex for it, so the results line up
  // with `cases` by index.
  auto packed = testing::run_python(
      "import sys, msgpack\n"
      "for expr in sys.argv[1:]:\n"
      "    print(msgpack.packb(eval(expr), use_bin_type=True).hex())\n",
      args);
  ASSERT_EQ(packed.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string bytes = unhex(packed[i]);
    Reader reader(bytes);
    auto value = read_json(reader, {64});
    ASSERT_TRUE(value) << cases[i].first << ": " << value.error().message;
    EXPECT_EQ(*value, json::parse(cases[i].second)) << cases[i].first;
    // A right value is not enough: the reader must also stop exactly at the end of the packed
    // bytes.
    EXPECT_EQ(reader.offset(), bytes.size());
  }
  // float32 widened, signed forms holding non-negative values read as unsigned.
  const std::string f32 = unhex("ca3fc00000");
  Reader r32(f32);
  EXPECT_EQ(*read_json(r32, {1}), json(1.5));
  // d0 is the int8 marker, so this is 1 stored in a signed form. The type is asked for directly
  // below because nlohmann::json compares signed 1 and unsigned 1 as equal, and an equality check
  // would not tell them apart.
  const std::string int8_one = unhex("d001");
  Reader r8(int8_one);
  auto one = read_json(r8, {1});
  EXPECT_TRUE(one->is_number_unsigned());
}

TEST(MsgpackReader, RefusalsAsTable) {
  // The first row is a bin of "abc", and the fourth is a two-byte string in which c3 is not
  // followed by a continuation byte. The last two are maps whose first key is an integer and then
  // a bin. The fault lies in bytes already present, so more input could not help and
  // `incomplete()` must be false.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"c403616263", "invalid type: byte array, expected a JSON value"},
      {"d40100", "invalid type: extension value, expected a JSON value"},
      {"c1", "invalid type: reserved marker 0xc1, expected a JSON value"},
      {"a2c328", "invalid UTF-8 in a string"},
      {"8101c0", "invalid type: integer, expected a string key"},
      {"81c401616101", "invalid type: byte array, expected a string key"},
  };
  for (const auto& [bytes_hex, message] : cases) {
    const std::string bytes = unhex(bytes_hex);
    Reader reader(bytes);
    auto value = read_json(reader, {8});
    ASSERT_FALSE(value) << bytes_hex;
    EXPECT_EQ(value.error().message, message) << bytes_hex;
    EXPECT_FALSE(value.error().incomplete());
  }
  // A later key may be bin holding UTF-8 text; a repeated key keeps the later value.
  const std::string later_bin = unhex("82a16101c4016102");
  Reader reader(later_bin);
  EXPECT_EQ(*read_json(reader, {8}), json::parse(R"({"a":2})"));
}

// Each 0x91 opens an array of one element and 0xc0 is the nil inside the innermost, so depth 2
// gives 91 91 c0, which is [[null]].
std::string nested_arrays(std::size_t depth) {
  std::string out(depth, static_cast<char>(0x91));
  out.push_back(static_cast<char>(0xc0));
  return out;
}

TEST(MsgpackReader, DepthLimitAtTheBoundary) {
  // The nil at the bottom takes no level of its own: 1023 arrays fit a limit of 1023 and the
  // 1024th is refused. Value reading, skipping, `scan` and `feed` must all draw the line at the
  // same place.
  for (auto [depth, ok] : std::vector<std::pair<std::size_t, bool>>{{1023, true}, {1024, false}}) {
    const std::string bytes = nested_arrays(depth);
    Reader json_reader(bytes);
    EXPECT_EQ(read_json(json_reader, {1023}).has_value(), ok) << depth;
    Reader skip_reader(bytes);
    EXPECT_EQ(skip_value(skip_reader, {1023}).has_value(), ok) << depth;
    FrameScanner scanner(1023);
    auto scanned = scanner.scan(bytes);
    EXPECT_EQ(scanned.has_value(), ok) << depth;
    if (ok) {
      EXPECT_EQ(scanned->value(), bytes.size());
    }
    FrameScanner feeder(1023);
    auto fed = feeder.feed(bytes);
    EXPECT_EQ(fed.has_value(), ok) << depth;
    if (ok) {
      EXPECT_EQ(fed->value(), bytes.size());
    } else {
      EXPECT_EQ(fed.error().message, "depth limit exceeded");
    }
  }
}

// An ext value takes a level of its own: inside 1022 arrays it is the 1023rd, inside 1023 the 1024th.
TEST(MsgpackReader, ExtValuesCountTowardTheDepth) {
  for (auto [arrays, within] : std::vector<std::pair<std::size_t, bool>>{{1022, true}, {1023, false}}) {
    const std::string bytes = std::string(arrays, static_cast<char>(0x91)) + unhex("d40100");
    Reader skip_reader(bytes);
    // Skipping accepts an ext value that fits, whereas `read_json` refuses it in both rows because
    // JSON has no such type. Only the message tells the rows apart, and it shows that the depth
    // check comes before the type check.
    auto skipped = skip_value(skip_reader, {1023});
    EXPECT_EQ(skipped.has_value(), within) << arrays;
    Reader json_reader(bytes);
    auto read = read_json(json_reader, {1023});
    ASSERT_FALSE(read) << arrays;
    EXPECT_EQ(read.error().message,
              within ? "invalid type: extension value, expected a JSON value" : "depth limit exceeded")
        << arrays;
    if (!within) {
      EXPECT_EQ(skipped.error().message, "depth limit exceeded");
    }
  }
}

TEST(MsgpackReader, NodeBudget) {
  const std::string bytes = encode(json::array({1, 2, 3}));  // four nodes
  // The array counts as one node and its three numbers as three, so a budget of exactly 4 passes
  // and 3 fails.
  for (auto [budget, ok] : std::vector<std::pair<std::size_t, bool>>{{4, true}, {3, false}}) {
    Reader reader(bytes);
    auto value = read_json(reader, {8, budget});
    EXPECT_EQ(value.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(value.error().message, "MessagePack node budget exceeded");
    }
  }
}

TEST(MsgpackReader, TruncatedInputIsIncompleteAtEveryCut) {
  const std::string bytes = encode(json::parse(R"({"a":[1,300,70000,-5,2.5,"text",{"b":null}],"c":"x"})"));
  // Cut 0 is included, so empty input also has to count as incomplete rather than invalid. The
  // loop stops short of the full length, where the read would succeed.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    Reader reader(std::string_view(bytes).substr(0, cut));
    auto value = read_json(reader, {8});
    ASSERT_FALSE(value) << cut;
    EXPECT_TRUE(value.error().incomplete()) << cut;
  }
}

TEST(MsgpackReader, HeaderSizeOfEveryMarkerMatchesTheHeaderRead) {
  for (unsigned marker = 0; marker <= 0xff; ++marker) {
    // The format assigns no meaning to 0xc1, so it has no header to measure.
    if (marker == 0xc1) continue;
    std::string bytes(1, static_cast<char>(marker));
    // Eight bytes complete the longest header, a marker with a 64-bit number. They need not cover
    // a payload: 0xbf announces 31 bytes and its header must still be read.
    bytes.append(8, '\0');
    Reader reader(bytes);
    auto header = reader.next_header();
    ASSERT_TRUE(header) << marker;
    EXPECT_EQ(reader.offset(), header_size(static_cast<std::uint8_t>(marker))) << marker;
    if (marker >= 0xa0 && marker <= 0xbf) {
      EXPECT_EQ(header->payload, marker & 0x1f);
    }
  }
  // A header cut short is incomplete and leaves the position where it was.
  Reader cut(std::string_view("\xdb\x00\x00", 3));
  // 0xdb announces a four-byte length and only two of those bytes are there. The view is given its
  // size explicitly because the bytes include NULs.
  auto header = cut.next_header();
  ASSERT_FALSE(header);
  EXPECT_TRUE(header.error().incomplete());
  EXPECT_EQ(cut.offset(), 0u);
}

TEST(FrameScanner, ByteAtATimeAndManyFramesInOneBuffer) {
  std::string stream;
  std::vector<std::size_t> lengths;
  for (const char* doc : {R"({"a":1})", "[[],[[]],{}]", "7", R"("s")", R"({"big":")" "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx" R"("})"}) {
    auto frame = encode(json::parse(doc));
    lengths.push_back(frame.size());
    stream += frame;
  }
  // One byte at a time: every frame boundary found exactly once, nothing parsed twice from its start.
  FrameScanner scanner(64);
  std::vector<std::size_t> found;
  std::size_t start = 0;
  // The view starts at the current frame and grows by one byte per call. The first frame, 81 a1 61
  // 01, gives no length for ends 1 to 3 and then 4 at end 4; `start` moves there, and the next
  // view is one byte long again.
  for (std::size_t end = start + 1; end <= stream.size(); ++end) {
    auto result = scanner.scan(std::string_view(stream).substr(start, end - start));
    ASSERT_TRUE(result);
    if (*result) {
      found.push_back(**result);
      start += **result;
    }
  }
  EXPECT_EQ(found, lengths);
  // All at once.
  found.clear();
  // Reuses the same scanner, so it must carry nothing over from the finished frames. Each view now
  // holds all the remaining frames, and only the end of the first may be reported.
  for (std::size_t offset = 0; offset < stream.size();) {
    auto result = scanner.scan(std::string_view(stream).substr(offset));
    ASSERT_TRUE(result && *result);
    found.push_back(**result);
    offset += **result;
  }
  EXPECT_EQ(found, lengths);
}

TEST(FrameScanner, ThirtyTwoMebibyteFrameInPieces) {
  const std::string payload(32 * 1024 * 1024 - 16, 'p');
  std::string frame;
  Writer writer(frame);
  writer.map_header(1);
  writer.str("data");
  writer.bin(payload);
  FrameScanner scanner(8);
  std::optional<std::size_t> length;
  // The headers take 11 bytes, making the frame five bytes short of 32 MiB, so the last 64 KiB
  // step is clamped to the frame's size. The break is what ends the loop if no length is found by
  // then, as `end` would stop growing.
  for (std::size_t end = 64 * 1024; !length; end = std::min(end + 64 * 1024, frame.size())) {
    auto result = scanner.scan(std::string_view(frame).substr(0, end));
    ASSERT_TRUE(result);
    length = *result;
    if (end == frame.size()) break;
  }
  EXPECT_EQ(length, frame.size());
}

// Frames of every header form, each written with the writer, so their lengths are known.
std::vector<std::string> frames_of_every_form() {
  std::vector<std::string> frames;
  auto add = [&](auto write) {
    std::string frame;
    Writer writer(frame);
    write(writer);
    frames.push_back(std::move(frame));
  };
  add([](Writer& w) { w.nil(); });
  add([](Writer& w) { w.boolean(true); });
  // One value for each unsigned width: fixint, then 8, 16, 32 and 64 bits. The negative values
  // below do the same for the signed forms.
  for (std::uint64_t v : {5ull, 200ull, 60'000ull, 4'000'000'000ull, 1ull << 40})
    add([v](Writer& w) { w.unsigned_integer(v); });
  for (std::int64_t v : {-5ll, -100ll, -30'000ll, -2'000'000'000ll, -(1ll << 40)})
    add([v](Writer& w) { w.signed_integer(v); });
  add([](Writer& w) { w.float32(1.5f); });
  add([](Writer& w) { w.float64(-2.25); });
  for (std::size_t n : {0u, 31u, 32u, 255u, 256u, 65'535u, 65'536u}) {
    add([n](Writer& w) { w.str(std::string(n, 's')); });
    add([n](Writer& w) { w.bin(std::string(n, 'b')); });
  }
  // Lengths 1, 2, 4, 8 and 16 have fixed-size markers without a length field. The others, 0 and 3
  // included, need an explicit length of one, two or four bytes.
  for (std::size_t n : {1u, 2u, 4u, 8u, 16u, 0u, 3u, 300u, 70'000u})
    add([n](Writer& w) { w.ext(7, std::string(n, 'e')); });
  add([](Writer& w) { w.array_header(0); });
  add([](Writer& w) { w.map_header(0); });
  // Containers here close at different levels, and one map has an ext value as its key. The
  // scanner only counts items, so a key that `read_json` would refuse does not matter to it.
  add([](Writer& w) {
    w.map_header(2);
    w.str("a");
    w.array_header(3);
    w.bin("xy");
    w.map_header(1);
    w.ext(-1, std::string(12, '\0'));
    w.array_header(0);
    w.float64(1);
    w.unsigned_integer(UINT64_MAX);
    w.str(std::string(300, 'v'));
  });
  add([](Writer& w) { w.array_header(70'000); for (int i = 0; i < 70'000; ++i) w.nil(); });
  frames.push_back(std::string(1, '\xc1'));  // the reserved marker: one item, for the observer to refuse
  return frames;
}

// Every split of the stream into pieces of one size: the same boundaries as scanning it whole.
TEST(FrameScanner, FeedFindsTheBoundariesWhateverThePieces) {
  std::string stream;
  std::vector<std::size_t> ends;
  for (const auto& frame : frames_of_every_form()) {
    stream += frame;
    ends.push_back(stream.size());
  }
  for (std::size_t piece : {1u, 2u, 3u, 5u, 8u, 9u, 10u, 4'096u, 65'536u, 1u << 20}) {
    FrameScanner scanner(64);
    std::vector<std::size_t> found;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      std::string_view chunk = std::string_view(stream).substr(at, piece);
      const std::size_t chunk_start = at;
      // One chunk may finish several frames, so what is left after each end is fed again. No
      // length means the scanner has taken the whole chunk, and the next one must follow directly.
      while (!chunk.empty()) {
        auto result = scanner.feed(chunk);
        ASSERT_TRUE(result) << piece;
        if (!*result) break;
        chunk.remove_prefix(**result);
        // Turns an end inside the chunk into a stream offset: with an eight-byte chunk at 16 and
        // five bytes left after the frame, the end is 16 + (8 - 5) = 19. The `min` allows for a
        // shorter last chunk.
        found.push_back(chunk_start + (std::min(piece, stream.size() - at) - chunk.size()));
      }
      // The allowance is one cut header plus a 64-bit word for each of the 64 permitted levels,
      // whatever the size of the payloads passed through.
      EXPECT_LE(scanner.held_bytes(), kMaxHeaderBytes + 64 * sizeof(std::uint64_t));
    }
    EXPECT_EQ(found, ends) << piece;
  }
}

TEST(FrameScanner, FeedKeepsACutHeaderOnly) {
  // A uint64 (nine header bytes) cut at every place, then a fixint.
  std::string stream;
  Writer(stream).unsigned_integer(UINT64_MAX);
  stream.push_back('\x01');
  // With cut = 3 the scanner holds three bytes, and the second call reports 6, counted from the
  // start of its own piece and not from the frame. The fixint behind it must be left for the
  // caller, so nothing is held afterwards.
  for (std::size_t cut = 1; cut < 9; ++cut) {
    FrameScanner scanner(8);
    auto first = scanner.feed(std::string_view(stream).substr(0, cut));
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    EXPECT_EQ(scanner.held_bytes(), cut);
    auto rest = scanner.feed(std::string_view(stream).substr(cut));
    ASSERT_TRUE(rest && *rest);
    EXPECT_EQ(**rest, 9 - cut);
    EXPECT_EQ(scanner.held_bytes(), 0u);
  }
  FrameScanner empty(8);
  auto nothing = empty.feed("");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

// A bin32 claiming 4 GiB is passed over by count: no byte of it is kept, and it ends exactly
// where its header says.
TEST(FrameScanner, FeedPassesOverAFourGibibytePayload) {
  const std::uint64_t length = 0xffff'ffffull;
  std::string header = "\xc6\xff\xff\xff\xff";
  const std::string piece(1u << 20, 'j');
  FrameScanner scanner(8);
  auto started = scanner.feed(header);
  ASSERT_TRUE(started);
  ASSERT_FALSE(*started);
  std::uint64_t left = length;
  // Takes 4095 rounds of 1 MiB and leaves 1,048,575 bytes. The strict comparison keeps at least
  // one payload byte for the last piece, so the frame cannot end inside this loop.
  while (left > piece.size()) {
    auto result = scanner.feed(piece);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    left -= piece.size();
    ASSERT_EQ(scanner.held_bytes(), 0u);
  }
  const std::string last = std::string(left, 'j') + "\x93";  // the next frame starts after it
  auto end = scanner.feed(last);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, left);
  auto next = scanner.feed(std::string_view(last).substr(left));
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);  // an array of three, still open
  EXPECT_LE(scanner.held_bytes(), 8 * sizeof(std::uint64_t));
}

}  // namespace
}  // namespace zov::msgpack
