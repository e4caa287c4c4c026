#include "code_zov/values/msgpack_codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "code_zov/values/whole_value_decoder.hpp"
#include "zov/core/utf8.hpp"
#include "zov/msgpack/reader.hpp"
#include "zov/msgpack/writer.hpp"

namespace zov::worker {
namespace {

constexpr std::size_t kMaxReserved = 1024;   // room reserved up front, whatever a count claims
constexpr std::size_t kLinearKeyCheck = 16;  // maps up to this size look for duplicates by scanning

std::unexpected<Error> refuse(std::string text) { return std::unexpected(Error(std::move(text))); }

std::size_t length_header(std::size_t n, std::size_t small, bool fixed_small) {
  if (fixed_small && n < small) return 1;
  if (n <= 0xff) return 2;
  if (n <= 0xffff) return 3;
  return 5;
}

std::size_t uint_size(std::uint64_t n) {
  if (n < 128) return 1;
  if (n <= 0xff) return 2;
  if (n <= 0xffff) return 3;
  if (n <= 0xffffffffu) return 5;
  return 9;
}

std::size_t int_size(std::int64_t n) {
  if (n >= 0) return uint_size(static_cast<std::uint64_t>(n));
  if (n >= -32) return 1;
  if (n >= INT8_MIN) return 2;
  if (n >= INT16_MIN) return 3;
  if (n >= INT32_MIN) return 5;
  return 9;
}

std::size_t count_header(std::size_t n) { return n < 16 ? 1 : n <= 0xffff ? 3 : 5; }

struct SizeOf {
  std::size_t operator()(std::monostate) const { return 1; }
  std::size_t operator()(bool) const { return 1; }
  std::size_t operator()(std::uint64_t n) const { return uint_size(n); }
  std::size_t operator()(std::int64_t n) const { return int_size(n); }
  std::size_t operator()(float) const { return 5; }
  std::size_t operator()(double) const { return 9; }
  std::size_t operator()(const std::string& s) const { return length_header(s.size(), 32, true) + s.size(); }
  std::size_t operator()(const InvalidText& t) const {
    return length_header(t.bytes.size(), 0, false) + t.bytes.size();
  }
  std::size_t operator()(const Binary& b) const { return length_header(b.bytes.size(), 0, false) + b.bytes.size(); }
  std::size_t operator()(const ValueArray& items) const {
    std::size_t total = count_header(items.size());
    for (const auto& item : items) total += encoded_size(item);
    return total;
  }
  std::size_t operator()(const ValueMap& entries) const {
    std::size_t total = count_header(entries.size());
    for (const auto& [key, item] : entries) total += (*this)(key) + encoded_size(item);
    return total;
  }
  std::size_t operator()(const Extension& e) const {
    const std::size_t n = e.data.size();
    if (n == 1 || n == 2 || n == 4 || n == 8 || n == 16) return 2 + n;
    return (n <= 0xff ? 3 : n <= 0xffff ? 4 : 6) + n;
  }
};

void write_value(msgpack::Writer& out, const ServiceValue& value) {
  struct Visit {
    msgpack::Writer& out;
    void operator()(std::monostate) const { out.nil(); }
    void operator()(bool b) const { out.boolean(b); }
    void operator()(std::uint64_t n) const { out.unsigned_integer(n); }
    void operator()(std::int64_t n) const { out.signed_integer(n); }
    void operator()(float f) const { out.float32(f); }
    void operator()(double d) const { out.float64(d); }
    void operator()(const std::string& s) const { out.str(s); }
    void operator()(const InvalidText& t) const { out.bin(t.bytes); }
    void operator()(const Binary& b) const { out.bin(b.bytes); }
    void operator()(const ValueArray& items) const {
      out.array_header(static_cast<std::uint32_t>(items.size()));
      for (const auto& item : items) write_value(out, item);
    }
    void operator()(const ValueMap& entries) const {
      out.map_header(static_cast<std::uint32_t>(entries.size()));
      for (const auto& [key, item] : entries) {
        out.str(key);
        write_value(out, item);
      }
    }
    void operator()(const Extension& e) const { out.ext(e.type, e.data); }
  };
  std::visit(Visit{out}, value.value);
}

bool is_ext_marker(std::uint8_t m) { return (m >= 0xc7 && m <= 0xc9) || (m >= 0xd4 && m <= 0xd8); }

// Duplicate keys are looked for by scanning the entries of small maps and through a set in large ones.
struct KeyedMap {
  ValueMap entries;
  std::unordered_set<std::string> seen;
  bool large;
};

bool contains_key(const ValueMap& entries, const std::string& key) {
  return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == key; });
}

// Service values from WholeValueDecoder.
struct ServiceValueBuilder {
  using Value = ServiceValue;
  using Key = std::string;
  static bool ok(const ServiceValue&) { return true; }
  static bool ok(const ValueArray&) { return true; }
  static bool ok(const KeyedMap&) { return true; }
  static bool ok(const std::string&) { return true; }
  ServiceValue nil() { return ServiceValue(); }
  ServiceValue boolean(bool b) { return ServiceValue(b); }
  ServiceValue unsigned_integer(std::uint64_t n) { return ServiceValue(n); }
  ServiceValue signed_integer(std::int64_t n) { return ServiceValue(n); }
  ServiceValue float32(float f) { return ServiceValue(f); }
  ServiceValue float64(double d) { return ServiceValue(d); }
  ServiceValue binary(std::string_view bytes) { return ServiceValue(Binary{std::string(bytes)}); }
  ServiceValue text(std::string_view bytes, bool& invalid) {
    invalid = find_utf8_error(bytes).has_value();
    return invalid ? ServiceValue() : ServiceValue(std::string(bytes));
  }
  std::string key(std::string_view bytes, bool& invalid) {
    invalid = find_utf8_error(bytes).has_value();
    return std::string(bytes);
  }
  ValueArray begin_array(std::uint64_t, std::size_t room) {
    ValueArray items;
    items.reserve(std::min(room, kMaxReserved));
    return items;
  }
  bool push(ValueArray& items, ServiceValue value) {
    items.push_back(std::move(value));
    return true;
  }
  ServiceValue end_array(ValueArray items) { return ServiceValue(std::move(items)); }
  KeyedMap begin_map(std::uint64_t count, std::size_t room) {
    KeyedMap map{{}, {}, count > kLinearKeyCheck};
    map.entries.reserve(std::min(room, kMaxReserved));
    return map;
  }
  int has_key(const KeyedMap& map, const std::string& key) {
    return map.large ? map.seen.contains(key) : contains_key(map.entries, key);
  }
  int set(KeyedMap& map, std::string key, ServiceValue value) {
    if (map.large ? !map.seen.insert(key).second : contains_key(map.entries, key)) return 0;
    map.entries.emplace_back(std::move(key), std::move(value));
    return 1;
  }
  ServiceValue end_map(KeyedMap map) { return ServiceValue(std::move(map.entries)); }
};

}  // namespace

std::string utf8_error_text(const Utf8Error& error) {
  if (error.error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
           std::to_string(error.valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

BoundedBuffer pipe_frame_buffer() { return BoundedBuffer{{}, kFrameByteLimit, "pipe frame too large"}; }

std::size_t encoded_size(const ServiceValue& value) { return std::visit(SizeOf{}, value.value); }

Result<void> write_service_value(BoundedBuffer& buffer, const ServiceValue& value) {
  // Measured first: a value that cannot fit fails without growing the buffer at all.
  const std::size_t size = encoded_size(value);
  if (buffer.bytes.size() > buffer.limit || size > buffer.limit - buffer.bytes.size())
    return fail(kEncodeFailed, Error(buffer.overflow_text));
  buffer.bytes.reserve(buffer.bytes.size() + size);
  msgpack::Writer writer(buffer.bytes);
  write_value(writer, value);
  return {};
}

ValueDecoder::ValueDecoder(DecodeBudget budget, bool keep_values) : budget_(budget), keep_values_(keep_values) {
  reset();
}

void ValueDecoder::reset() {
  bytes_left_ = budget_.bytes;
  nodes_left_ = budget_.nodes;
  phase_ = Phase::marker;
  started_ = false;
  item_checked_ = false;
  header_have_ = header_need_ = 0;
  payload_.clear();
  payload_size_ = payload_have_ = 0;
  stack_.clear();
  result_ = ServiceValue();
}

ServiceValue ValueDecoder::take() {
  ServiceValue out = std::move(result_);
  reset();
  return out;
}

std::expected<void, Error> ValueDecoder::expect_item() {
  item_checked_ = true;
  if (budget_.depth + stack_.size() > kMaxNesting || nodes_left_ == 0) return refuse(kDepthOrNodes);
  --nodes_left_;
  if (bytes_left_ == 0) return refuse(kByteLimit);
  --bytes_left_;  // the marker
  return {};
}

std::expected<void, Error> ValueDecoder::on_marker(std::uint8_t marker) {
  started_ = true;
  item_checked_ = false;
  if (marker == 0xc1) return refuse("reserved MessagePack marker");
  if (is_ext_marker(marker)) return refuse("MessagePack extension marker unsupported");
  header_[0] = static_cast<char>(marker);
  header_have_ = 1;
  header_need_ = msgpack::header_size(marker);
  if (header_need_ == 1) return on_header();
  if (bytes_left_ < header_need_ - 1) return refuse(kByteLimit);
  bytes_left_ -= header_need_ - 1;
  phase_ = Phase::header;
  return {};
}

std::expected<void, Error> ValueDecoder::on_header() {
  msgpack::Reader reader(std::string_view(header_, header_need_));
  auto header = reader.next_header();
  if (!header) return refuse(header.error().message);  // cannot happen: the header is whole
  const msgpack::Item& item = header->item;
  switch (item.type) {
    case msgpack::Type::nil: return finish_value(ServiceValue());
    case msgpack::Type::boolean: return finish_value(ServiceValue(item.boolean));
    case msgpack::Type::unsigned_integer: return finish_value(ServiceValue(item.unsigned_value));
    case msgpack::Type::signed_integer: return finish_value(ServiceValue(item.signed_value));
    case msgpack::Type::float32: return finish_value(ServiceValue(item.float32_value));
    case msgpack::Type::float64: return finish_value(ServiceValue(item.float_value));
    case msgpack::Type::str:
    case msgpack::Type::bin: {
      const std::size_t length = header->payload;
      if (bytes_left_ < length) return refuse(kByteLimit);
      bytes_left_ -= length;
      payload_is_text_ = item.type == msgpack::Type::str;
      // Allocated once at the declared length, which the byte budget has just bounded.
      if (payload_is_text_ || keep_values_) payload_.assign(length, '\0');
      payload_size_ = length;
      payload_have_ = 0;
      if (length == 0) return on_payload();
      phase_ = Phase::payload;
      return {};
    }
    case msgpack::Type::array:
    case msgpack::Type::map: {
      const bool is_map = item.type == msgpack::Type::map;
      const std::uint64_t count = item.count;
      if (is_map ? count > nodes_left_ / 2 : count > nodes_left_) return refuse(kContainerBudget);
      Frame frame{ServiceValue(), is_map ? 2 * count : count, is_map, count > kLinearKeyCheck, std::nullopt, {}};
      const auto reserve = std::min<std::size_t>(count, kMaxReserved);
      if (is_map) {
        ValueMap entries;
        entries.reserve(reserve);
        frame.container = ServiceValue(std::move(entries));
      } else {
        ValueArray items;
        items.reserve(reserve);
        frame.container = ServiceValue(std::move(items));
      }
      if (count == 0) return finish_value(std::move(frame.container));
      stack_.push_back(std::move(frame));
      phase_ = Phase::marker;
      return expect_item();
    }
    case msgpack::Type::ext:
    case msgpack::Type::reserved: break;  // refused at their marker
  }
  return refuse("MessagePack extension marker unsupported");
}

std::expected<void, Error> ValueDecoder::on_payload() {
  if (!payload_is_text_) return finish_value(keep_values_ ? ServiceValue(Binary{std::move(payload_)}) : ServiceValue());
  if (auto error = find_utf8_error(payload_)) return refuse(utf8_error_text(*error));
  return finish_value(ServiceValue(std::move(payload_)));
}

std::expected<void, Error> ValueDecoder::finish_value(ServiceValue value) {
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (!frame.is_map) {
      if (keep_values_) frame.container.get_if<ValueArray>()->push_back(std::move(value));
    } else if (!frame.key) {
      auto* key = value.get_if<std::string>();
      if (key == nullptr) return refuse("map keys must be UTF-8 strings");
      const auto& entries = *frame.container.get_if<ValueMap>();
      const bool repeated = frame.large ? !frame.seen.insert(*key).second : contains_key(entries, *key);
      if (repeated) return refuse("duplicate map key");
      frame.key = std::move(*key);
    } else {
      // Keys are kept either way: later ones are checked against them.
      frame.container.get_if<ValueMap>()->emplace_back(std::move(*frame.key),
                                                        keep_values_ ? std::move(value) : ServiceValue());
      frame.key.reset();
    }
    if (--frame.remaining > 0) {
      phase_ = Phase::marker;
      return expect_item();
    }
    value = std::move(frame.container);
    stack_.pop_back();
  }
  if (keep_values_) result_ = std::move(value);
  phase_ = Phase::done;
  return {};
}

std::expected<std::optional<std::size_t>, Error> ValueDecoder::feed(std::string_view chunk) {
  std::size_t pos = 0;
  while (phase_ != Phase::done) {
    switch (phase_) {
      case Phase::marker: {
        if (!item_checked_) {
          if (auto checked = expect_item(); !checked) return std::unexpected(checked.error());
        }
        if (pos == chunk.size()) return std::nullopt;
        if (auto done = on_marker(static_cast<std::uint8_t>(chunk[pos++])); !done) return std::unexpected(done.error());
        break;
      }
      case Phase::header: {
        const std::size_t n = std::min(header_need_ - header_have_, chunk.size() - pos);
        std::memcpy(header_ + header_have_, chunk.data() + pos, n);
        header_have_ += n;
        pos += n;
        if (header_have_ < header_need_) return std::nullopt;
        if (auto done = on_header(); !done) return std::unexpected(done.error());
        break;
      }
      case Phase::payload: {
        const std::size_t n = std::min(payload_size_ - payload_have_, chunk.size() - pos);
        if (!payload_.empty()) std::memcpy(payload_.data() + payload_have_, chunk.data() + pos, n);
        payload_have_ += n;
        pos += n;
        if (payload_have_ < payload_size_) return std::nullopt;
        if (auto done = on_payload(); !done) return std::unexpected(done.error());
        break;
      }
      case Phase::done: break;
    }
  }
  return pos;
}

std::expected<ServiceValue, DecodeFailure> decode_service_value(std::string_view bytes, DecodeBudget budget,
                                                                std::size_t* consumed) {
  ServiceValueBuilder builder;
  WholeValueDecoder decoder(builder, bytes, budget);
  auto value = decoder.decode();
  if (value && consumed != nullptr) *consumed = decoder.consumed();
  return value;
}

Result<ServiceValue> decode_msgpack_value(std::string_view bytes, DecodeBudget budget, std::size_t* consumed) {
  auto value = decode_service_value(bytes, budget, consumed);
  if (!value) return fail(std::move(value.error().text));
  return std::move(*value);
}

}  // namespace zov::worker
