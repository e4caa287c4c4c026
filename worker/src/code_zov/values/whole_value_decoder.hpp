#pragma once
// Decoding one MessagePack value that lies whole in a buffer, straight into what a builder makes
// of it (service values, interpreter objects), with no intermediate tree. It applies ValueDecoder's
// rules in the same order, so a value gives the same outcome whichever of the two reads it; the
// end of the buffer counts as the place where more bytes would be needed.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "code_zov/values/msgpack_codec.hpp"
#include "zov/core/utf8.hpp"
#include "zov/msgpack/reader.hpp"

namespace zov::worker {

struct DecodeFailure {
  enum class Kind {
    refused,     // a rule refused the bytes; `text` says which
    incomplete,  // the buffer ends inside the value
    builder,     // the builder failed (its own error is kept by the builder)
  };
  Kind kind;
  std::string text;
};

std::string utf8_error_text(const Utf8Error& error);

// Builder: Value, Array, Map and Key types; `ok(Value)` false for a value the builder failed to make;
// nil, boolean, unsigned_integer, signed_integer, float32, float64, binary(bytes); text(bytes, invalid)
// and key(bytes, invalid) set `invalid` for bytes that are not UTF-8; begin_array(count, room), push(array, value), end_array(array);
// begin_map(count, room), set(map, key, value) (1, or 0 when the key is there already), has_key(map,
// key) (1 or 0), end_map(map). Each of push and begin_* gives false / a failed container, set and
// has_key -1, on the builder's own failure.
template <class Builder>
class WholeValueDecoder {
 public:
  using Value = typename Builder::Value;

  WholeValueDecoder(Builder& builder, std::string_view bytes, DecodeBudget budget)
      : builder_(builder), bytes_(bytes), depth_(budget.depth), bytes_left_(budget.bytes), nodes_left_(budget.nodes) {}

  std::expected<Value, DecodeFailure> decode() { return item(0); }
  // Bytes taken by the value decode() gave.
  std::size_t consumed() const { return pos_; }

 private:
  using Failure = std::unexpected<DecodeFailure>;

  static Failure refuse(std::string text) { return Failure(DecodeFailure{DecodeFailure::Kind::refused, std::move(text)}); }
  static Failure incomplete() { return Failure(DecodeFailure{DecodeFailure::Kind::incomplete, kUnexpectedEnd}); }
  static Failure failed() { return Failure(DecodeFailure{DecodeFailure::Kind::builder, {}}); }

  struct Header {
    std::uint8_t marker;
    std::uint64_t number;  // a length, a count or an integer's bits
  };

  std::uint64_t big_endian(std::size_t at, std::size_t size) const {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < size; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes_[at + i]);
    return n;
  }

  // The budgets of the item whose marker comes next, `open` containers deep.
  [[gnu::always_inline]] std::expected<void, DecodeFailure> expect_item(std::size_t open) {
    if (depth_ + open > kMaxNesting || nodes_left_ == 0) return refuse(kDepthOrNodes);
    --nodes_left_;
    if (bytes_left_ == 0) return refuse(kByteLimit);
    --bytes_left_;
    return {};
  }

  // The item's marker and the rest of its header.
  [[gnu::always_inline]] std::expected<Header, DecodeFailure> header() {
    if (pos_ == bytes_.size()) return incomplete();
    const auto marker = static_cast<std::uint8_t>(bytes_[pos_++]);
    if (marker == 0xc1) return refuse("reserved MessagePack marker");
    if ((marker >= 0xc7 && marker <= 0xc9) || (marker >= 0xd4 && marker <= 0xd8))
      return refuse("MessagePack extension marker unsupported");
    const std::size_t rest = msgpack::header_size(marker) - 1;
    if (rest == 0) return Header{marker, 0};
    if (bytes_left_ < rest) return refuse(kByteLimit);
    bytes_left_ -= rest;
    if (bytes_.size() - pos_ < rest) return incomplete();
    const std::uint64_t number = big_endian(pos_, rest);
    pos_ += rest;
    return Header{marker, number};
  }

  // A str or bin payload of `length` bytes.
  [[gnu::always_inline]] std::expected<std::string_view, DecodeFailure> payload(std::uint64_t length) {
    if (bytes_left_ < length) return refuse(kByteLimit);
    bytes_left_ -= length;
    if (bytes_.size() - pos_ < length) return incomplete();
    const std::string_view data = bytes_.substr(pos_, length);
    pos_ += length;
    return data;
  }

  static bool is_str(std::uint8_t m) { return (m >= 0xa0 && m <= 0xbf) || (m >= 0xd9 && m <= 0xdb); }
  static std::uint64_t str_length(const Header& h) { return h.marker <= 0xbf ? h.marker & 0x1f : h.number; }

  // Room a container may reserve: what its count claims, but no more items than bytes remain.
  std::size_t room(std::uint64_t items) const { return std::min<std::uint64_t>(items, bytes_.size() - pos_); }

  std::expected<Value, DecodeFailure> item(std::size_t open) {
    if (auto checked = expect_item(open); !checked) return std::unexpected(checked.error());
    auto head = header();
    if (!head) return std::unexpected(head.error());
    return value(*head, open);
  }

  template <class V>
  [[gnu::always_inline]] std::expected<Value, DecodeFailure> made(V&& v) {
    if (!Builder::ok(v)) return failed();
    return Value(std::forward<V>(v));
  }

  [[gnu::always_inline]] std::expected<Value, DecodeFailure> text(std::uint64_t length) {
    auto data = payload(length);
    if (!data) return std::unexpected(data.error());
    bool invalid = false;
    Value v = builder_.text(*data, invalid);
    if (invalid) return refuse(utf8_error_text(*find_utf8_error(*data)));
    return made(std::move(v));
  }

  std::expected<Value, DecodeFailure> value(const Header& h, std::size_t open) {
    const std::uint8_t m = h.marker;
    if (m <= 0x7f) return made(builder_.unsigned_integer(m));
    if (m >= 0xe0) return made(builder_.signed_integer(static_cast<std::int8_t>(m)));
    if (m <= 0x8f) return map(m & 0x0f, open);
    if (m <= 0x9f) return array(m & 0x0f, open);
    if (m <= 0xbf) return text(m & 0x1f);
    switch (m) {
      case 0xc0: return made(builder_.nil());
      case 0xc2: return made(builder_.boolean(false));
      case 0xc3: return made(builder_.boolean(true));
      case 0xc4: case 0xc5: case 0xc6: {
        auto data = payload(h.number);
        if (!data) return std::unexpected(data.error());
        return made(builder_.binary(*data));
      }
      case 0xca: return made(builder_.float32(std::bit_cast<float>(static_cast<std::uint32_t>(h.number))));
      case 0xcb: return made(builder_.float64(std::bit_cast<double>(h.number)));
      case 0xcc: case 0xcd: case 0xce: case 0xcf: return made(builder_.unsigned_integer(h.number));
      case 0xd0: return made(builder_.signed_integer(static_cast<std::int8_t>(h.number)));
      case 0xd1: return made(builder_.signed_integer(static_cast<std::int16_t>(h.number)));
      case 0xd2: return made(builder_.signed_integer(static_cast<std::int32_t>(h.number)));
      case 0xd3: return made(builder_.signed_integer(static_cast<std::int64_t>(h.number)));
      case 0xd9: case 0xda: case 0xdb: return text(h.number);
      case 0xdc: case 0xdd: return array(h.number, open);
      default: return map(h.number, open);  // 0xde, 0xdf: every other marker was taken above
    }
  }

  std::expected<Value, DecodeFailure> array(std::uint64_t count, std::size_t open) {
    if (count > nodes_left_) return refuse(kContainerBudget);
    auto items = builder_.begin_array(count, room(count));
    if (!Builder::ok(items)) return failed();
    for (std::uint64_t i = 0; i < count; ++i) {
      auto next = item(open + 1);
      if (!next) return std::unexpected(next.error());
      if (!builder_.push(items, std::move(*next))) return failed();
    }
    return made(builder_.end_array(std::move(items)));
  }

  std::expected<Value, DecodeFailure> map(std::uint64_t count, std::size_t open) {
    if (count > nodes_left_ / 2) return refuse(kContainerBudget);
    auto entries = builder_.begin_map(count, room(count));
    if (!Builder::ok(entries)) return failed();
    for (std::uint64_t i = 0; i < count; ++i) {
      if (auto checked = expect_item(open + 1); !checked) return std::unexpected(checked.error());
      auto head = header();
      if (!head) return std::unexpected(head.error());
      typename Builder::Key key;
      if (is_str(head->marker)) {
        auto data = payload(str_length(*head));
        if (!data) return std::unexpected(data.error());
        bool invalid = false;
        key = builder_.key(*data, invalid);
        if (invalid) return refuse(utf8_error_text(*find_utf8_error(*data)));
        if (!Builder::ok(key)) return failed();
      } else {
        // Read whole first, as ValueDecoder does, so that a fault inside it is the one reported.
        auto other = value(*head, open + 1);
        if (!other) return std::unexpected(other.error());
        return refuse("map keys must be UTF-8 strings");
      }
      // A repeated key is refused before its value is read; it is looked for only when the value
      // fails or its entry does not add to the map, which spares a lookup per entry.
      auto next = item(open + 1);
      if (!next) {
        if (next.error().kind == DecodeFailure::Kind::builder) return std::unexpected(next.error());
        const int present = builder_.has_key(entries, key);
        if (present < 0) return failed();
        if (present > 0) return refuse("duplicate map key");
        return std::unexpected(next.error());
      }
      const int added = builder_.set(entries, std::move(key), std::move(*next));
      if (added < 0) return failed();
      if (added == 0) return refuse("duplicate map key");
    }
    return made(builder_.end_map(std::move(entries)));
  }

  Builder& builder_;
  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::size_t depth_;
  std::size_t bytes_left_;
  std::size_t nodes_left_;
};

}  // namespace zov::worker
