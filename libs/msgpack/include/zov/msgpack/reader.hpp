#pragma once
// MessagePack reader: one item at a time over a borrowed byte window, with bounded helpers on top.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zov::msgpack {

enum class Type : std::uint8_t {
  nil,
  boolean,
  unsigned_integer,  // positive fixint, uint8..uint64
  signed_integer,    // negative fixint, int8..int64 (the value may be non-negative)
  float32,
  float64,
  str,
  bin,
  array,
  map,
  ext,
  reserved,  // the marker byte 0xc1, which no value uses
};

struct Item {
  Type type = Type::nil;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  float float32_value = 0;  // float32 as it came: widening to double would quiet a signalling NaN
  std::string_view bytes;  // str, bin and ext payloads
  std::int8_t ext_type = 0;
  std::uint32_t count = 0;  // elements of an array, entries of a map
};

struct ReadError {
  enum class Kind { incomplete, invalid };
  Kind kind;
  std::string message;
  bool incomplete() const { return kind == Kind::incomplete; }
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// An item's header without its payload: `payload` bytes of str, bin or ext data follow it.
struct ItemHeader {
  Item item;  // `bytes` left empty
  std::uint32_t payload = 0;
};

// How many bytes the header that starts with `marker` takes, the marker included (1 to 9).
std::size_t header_size(std::uint8_t marker);

// The item whose whole header is its marker byte (positive and negative fixint, fixmap, fixarray,
// fixstr, nil, the booleans, 0xc1), with the length of a fixstr's payload; false for a marker that
// a longer header follows.
inline bool read_marker_only(std::uint8_t marker, Item& item, std::uint32_t& payload) {
  // Short strings first: every key of a map is one.
  if ((marker & 0xe0) == 0xa0) {
    item.type = Type::str;
    payload = marker & 0x1f;
  } else if (marker <= 0x7f) {
    item.type = Type::unsigned_integer;
    item.unsigned_value = marker;
  } else if (marker <= 0x8f) {
    item.type = Type::map;
    item.count = marker & 0x0f;
  } else if (marker <= 0x9f) {
    item.type = Type::array;
    item.count = marker & 0x0f;
  } else if (marker >= 0xe0) {
    item.type = Type::signed_integer;
    item.signed_value = static_cast<std::int8_t>(marker);
  } else if (marker <= 0xc3) {
    item.type = marker == 0xc0 ? Type::nil : marker == 0xc1 ? Type::reserved : Type::boolean;
    item.boolean = marker == 0xc3;
  } else {
    return false;
  }
  return true;
}

class Reader {
 public:
  explicit Reader(std::string_view data, std::size_t offset = 0) : data_(data), offset_(offset) {}

  // Reads the next item's header and, for str, bin and ext, its payload. On `incomplete` the
  // position does not move, so the same call can be repeated once more bytes are there.
  ReadResult<Item> next() {
    // Most items of a document have a one-byte header: those are read here, in line, into the
    // result itself.
    ReadResult<Item> result;
    if (offset_ < data_.size()) {
      std::uint32_t payload = 0;
      if (read_marker_only(static_cast<std::uint8_t>(data_[offset_]), *result, payload) &&
          payload < data_.size() - offset_) {
        result->bytes = std::string_view(data_.data() + offset_ + 1, payload);
        offset_ += 1 + payload;
        return result;
      }
    }
    result = next_item();
    return result;
  }
  // Reads only the next item's header, for callers that take a long payload piece by piece; the
  // position moves past the header, not past the payload.
  ReadResult<ItemHeader> next_header();

  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return data_.size() - offset_; }

 private:
  ReadResult<Item> next_item();

  std::string_view data_;
  std::size_t offset_;
};

struct Limits {
  std::size_t max_depth;  // containers nested deeper than this fail; the outermost counts as 1
  std::size_t max_nodes = SIZE_MAX;
};

// Skips one whole value (containers with their contents); `depth` is the nesting already open.
ReadResult<void> skip_value(Reader& reader, const Limits& limits, std::size_t depth = 0);

// Reads one value as JSON: unsigned and signed integers kept exact, floats widened to double with
// NaN and infinities as null, str as text (invalid UTF-8 fails), maps keyed by str (or bin of valid
// UTF-8 after the first key) with a repeated key replacing the earlier value. bin, ext and 0xc1 fail.
ReadResult<nlohmann::json> read_json(Reader& reader, const Limits& limits, std::size_t depth = 0);

// The most bytes an item's header takes: a marker and a 64-bit number.
inline constexpr std::size_t kMaxHeaderBytes = 9;

// Finds where the value starting at the front of a byte stream ends, resuming where it left off:
// it keeps only its place and the counts of the containers still open. One scanner is used either
// through scan() or through feed(), not both.
class FrameScanner {
 public:
  explicit FrameScanner(std::size_t max_depth) : max_depth_(max_depth) {}

  // `buffer` holds the frame from its first byte and only grows between calls. Gives the frame's
  // length when it is complete, nullopt when more bytes are needed, or an error.
  std::expected<std::optional<std::size_t>, ReadError> scan(std::string_view buffer);

  // For callers that keep none of the bytes: `chunk` continues the bytes fed before. Gives how
  // many bytes at the front of `chunk` finish the current frame, nullopt when all of it was taken
  // in and the frame goes on, or an error. Payloads are passed over by count and only a header
  // cut by the end of a chunk is kept, so the memory held does not grow with the frame.
  std::expected<std::optional<std::size_t>, ReadError> feed(std::string_view chunk);

  // Forget the current frame; the next scan or feed starts a new one.
  void reset();

  // Bytes held between calls (the cut header and the open containers' counts).
  std::size_t held_bytes() const { return held_ + open_.capacity() * sizeof(std::uint64_t); }

 private:
  // Counts `item` into the open containers; true when it completes the frame.
  ReadResult<bool> enter(const Item& item);

  std::size_t max_depth_;
  std::size_t offset_ = 0;                     // scan: where the next item starts in the buffer
  std::uint64_t skip_ = 0;                     // feed: payload bytes still to pass over
  std::array<char, kMaxHeaderBytes> header_{};  // feed: the start of a header cut by a chunk's end
  std::size_t held_ = 0;                       // feed: bytes of it in header_
  std::vector<std::uint64_t> open_;            // items still to come in each open container
};

}  // namespace zov::msgpack
