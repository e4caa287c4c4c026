#pragma once
// MessagePack reader: one item at a time over a borrowed byte window, with bounded helpers on top.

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

class Reader {
 public:
  explicit Reader(std::string_view data, std::size_t offset = 0) : data_(data), offset_(offset) {}

  // Reads the next item's header and, for str, bin and ext, its payload. On `incomplete` the
  // position does not move, so the same call can be repeated once more bytes are there.
  ReadResult<Item> next();

  std::size_t offset() const { return offset_; }

 private:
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

// Finds where the value starting at the front of a growing buffer ends, resuming where it left off:
// it keeps only its position and the counts of the containers still open.
class FrameScanner {
 public:
  explicit FrameScanner(std::size_t max_depth) : max_depth_(max_depth) {}

  // `buffer` holds the frame from its first byte and only grows between calls. Gives the frame's
  // length when it is complete, nullopt when more bytes are needed, or an error.
  std::expected<std::optional<std::size_t>, ReadError> scan(std::string_view buffer);

  // Forget the current frame; the next scan starts a new one.
  void reset();

 private:
  std::size_t max_depth_;
  std::size_t offset_ = 0;
  std::vector<std::uint64_t> open_;  // items still to come in each open container
};

}  // namespace zov::msgpack
