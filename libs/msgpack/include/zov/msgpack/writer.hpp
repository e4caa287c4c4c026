#pragma once
// MessagePack writer: shortest forms, appended to a string or into a piece buffer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zov::msgpack {

// The most bytes a writer claims at once: a marker with its number, or a short string whole.
inline constexpr std::size_t kClaim = 48;

// Bytes written in pieces and gathered into one string of the exact size at the end: a large
// value is copied once, into memory allocated once, where a string grown step by step is copied
// again, into fresh pages, at every step. Freed pieces are left to the allocator, which reuses their
// pages under load and returns them to the system after it (a cache per thread would hold them
// for good). Past `limit` bytes it keeps nothing more and only remembers that it ran over.
class PieceBuffer {
 public:
  explicit PieceBuffer(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;

  void put(char c) {
    if (cur_ == end_) next_piece();
    *cur_++ = c;
  }
  void put(const char* data, std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) >= n) {
      std::memcpy(cur_, data, n);
      cur_ += n;
    } else {
      put_across(data, n);
    }
  }
  // Room for up to kClaim bytes, written in place; commit(p, n) then keeps the first n. Near the
  // end of a piece they go to a spill area first, so a short value costs one bounds check.
  char* claim(std::size_t n) { return static_cast<std::size_t>(end_ - cur_) >= n ? cur_ : spill_; }
  void commit(char* p, std::size_t n) {
    if (p == cur_) {
      cur_ += n;
    } else {
      put_across(p, n);
    }
  }
  std::size_t size() const { return filled_ + static_cast<std::size_t>(cur_ - start_); }
  bool over_limit() const { return over_ || size() > limit_; }
  std::string take() &&;  // empty once over the limit

 private:
  static constexpr std::size_t kFirstPiece = sizeof(void*) * 64;
  static constexpr std::size_t kPiece = 64 * 1024;

  void next_piece();
  void put_across(const char* data, std::size_t n);

  std::size_t limit_;
  bool over_ = false;
  char spill_[kClaim];
  char first_[kFirstPiece];
  std::vector<std::unique_ptr<char[]>> pieces_;  // full but for the last, first_ before them
  std::size_t filled_ = 0;                       // bytes in the full pieces
  char* start_ = first_;
  char* cur_ = first_;
  char* end_ = first_ + kFirstPiece;
};

// Counts the bytes written, keeping none: the first pass of a value written into memory sized once.
class ByteCount {
 public:
  void put(char) { ++size_; }
  void put(const char*, std::size_t n) { size_ += n; }
  char* claim(std::size_t) { return scratch_; }
  void commit(char*, std::size_t n) { size_ += n; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
  char scratch_[kClaim];
};

// Writes into memory sized beforehand; nothing past its end, which `written` then tells.
class FixedBuffer {
 public:
  FixedBuffer(char* data, std::size_t size) : start_(data), cur_(data), end_(data + size) {}

  void put(char c) {
    if (cur_ == end_) return void(++over_);
    *cur_++ = c;
  }
  void put(const char* data, std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) return void(over_ += n);
    std::memcpy(cur_, data, n);
    cur_ += n;
  }
  char* claim(std::size_t n) { return static_cast<std::size_t>(end_ - cur_) >= n ? cur_ : spill_; }
  void commit(char* p, std::size_t n) {
    if (p == cur_) {
      cur_ += n;
      return;
    }
    const auto room = std::min(n, static_cast<std::size_t>(end_ - cur_));
    std::memcpy(cur_, p, room);
    cur_ += room;
    over_ += n - room;
  }
  // All the bytes given, those past the end counted.
  std::size_t written() const { return static_cast<std::size_t>(cur_ - start_) + over_; }

 private:
  char* start_;
  char* cur_;
  char* end_;
  std::size_t over_ = 0;
  char spill_[kClaim];
};

// Asks the kernel for huge pages under a large buffer not yet written: one fault per 2 MiB where
// each 4 KiB page costs one (dear on virtual machines). Small buffers are left as they are.
void advise_huge_pages(char* data, std::size_t size);

// What a reader may take: a node per value and per object key, values inside at most `depth`
// containers.
struct JsonBudget {
  std::size_t nodes = SIZE_MAX;
  std::size_t depth = SIZE_MAX;
  bool too_deep = false;  // it was the depth that ran out
};

// A value already written, with what a reader's budget takes of it: `nodes` as JsonBudget counts
// them, and the containers around its innermost value (0 for a scalar).
struct Packed {
  std::string bytes;
  std::size_t nodes = 0;
  std::size_t depth = 0;

  friend bool operator==(const Packed&, const Packed&) = default;
};

template <class Out>
class BasicWriter {
 public:
  using JsonBudget = msgpack::JsonBudget;

  explicit BasicWriter(Out& out) : out_(out) {}

  void nil();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);  // shortest unsigned form
  void signed_integer(std::int64_t value);     // negative: shortest signed form; else as unsigned
  void float32(float value);
  void float64(double value);
  void str(std::string_view bytes);  // fixstr / str8 / str16 / str32 by byte length
  // A string given in parts, written as one: its header, then each part.
  void str_parts(std::initializer_list<std::string_view> parts);
  void bin(std::string_view bytes);
  void array_header(std::uint32_t count);
  void map_header(std::uint32_t count);
  void ext(std::int8_t type, std::string_view data);

  // null, booleans, integers (shortest), floats always as float64, strings, arrays, and objects with
  // their members in ascending byte order of the keys.
  void json(const nlohmann::json& value);
  // The same, taking `value`'s nodes from `budget`, `enclosing` being the containers around it;
  // false once the budget runs out, with what was written up to there.
  bool json(const nlohmann::json& value, JsonBudget& budget, std::size_t enclosing);
  // `value`'s bytes as they are, within `budget` as json() counts; false (nothing written) when
  // they do not fit.
  bool packed(const Packed& value, JsonBudget& budget, std::size_t enclosing);

  // The values written so far, keys counted: the nodes of what was written as one value.
  std::size_t values() const { return values_; }

 private:
  void byte(std::uint8_t b);
  void bytes(std::string_view data);
  template <class T>
  void marked(std::uint8_t marker, T value);
  void str_header(std::size_t n);
  bool json_node(const nlohmann::json& value, JsonBudget& budget, std::size_t enclosing);
  bool json_container(const nlohmann::json& value, JsonBudget& budget, std::size_t enclosing);

  Out& out_;
  std::size_t values_ = 0;
};

using Writer = BasicWriter<std::string>;
using PieceWriter = BasicWriter<PieceBuffer>;

extern template class BasicWriter<std::string>;
extern template class BasicWriter<PieceBuffer>;
extern template class BasicWriter<ByteCount>;
extern template class BasicWriter<FixedBuffer>;

// A large value written twice: counted, then into one string of its exact size, so no piece is
// gathered and copied afterwards. `write(writer)` takes a BasicWriter of either pass and must
// write the same both times; `depth` is the containers around the value's innermost one.
template <class Write>
Packed pack_sized(Write&& write, std::size_t depth) {
  ByteCount count;
  BasicWriter<ByteCount> counter(count);
  write(counter);
  Packed packed{{}, counter.values(), depth};
  packed.bytes.resize_and_overwrite(count.size(), [&](char* data, std::size_t size) {
    advise_huge_pages(data, size);
    FixedBuffer fixed(data, size);
    BasicWriter<FixedBuffer> w(fixed);
    write(w);
    return std::min(fixed.written(), size);
  });
  return packed;
}

}  // namespace zov::msgpack
