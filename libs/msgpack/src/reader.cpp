/*
 * Decodes MessagePack bytes into items, and on top of that skips whole values, builds JSON trees
 * and finds where a frame, one complete top-level value, ends in a stream. Headers are decoded by
 * read_header, which Reader applies to a whole buffer and FrameScanner::feed to chunks that may
 * cut a header in two. skip_value and FrameScanner follow nesting with a stack of counts of items
 * still due, while JsonReader recurses. Errors are either incomplete or invalid, and the scanner
 * depends on that split: incomplete means wait for more bytes, invalid ends the scan.
 */
#include "zov/msgpack/reader.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "zov/core/utf8.hpp"

namespace zov::msgpack {
namespace {

ReadError incomplete() { return {ReadError::Kind::incomplete, "unexpected end of MessagePack data"}; }
ReadError invalid(std::string message) { return {ReadError::Kind::invalid, std::move(message)}; }

// Reads forward through a view it does not own. The offset must start at or before the end of the
// data, because take() subtracts it from the size without a sign.
class Cursor {
 public:
  Cursor(std::string_view data, std::size_t offset) : data_(data), offset_(offset) {}

  // Takes all n bytes or none: on failure neither the offset nor out changes. Comparing n with
  // what is left, not offset_ + n with the size, keeps a huge length from overflowing the sum.
  bool take(std::size_t n, std::string_view& out) {
    if (data_.size() - offset_ < n) return false;
    out = data_.substr(offset_, n);
    offset_ += n;
    return true;
  }

  // Gathers the bytes in the unsigned type of the same width, most significant first, so 01 02
  // gives 0x0102 = 258. The cast at the end restores the sign, so a single ff read as int8 is -1.
  template <class T>
  bool big_endian(T& value) {
    std::string_view raw;
    if (!take(sizeof(T), raw)) return false;
    std::make_unsigned_t<T> v = 0;
    for (char c : raw) v = static_cast<decltype(v)>((v << 8) | static_cast<std::uint8_t>(c));
    value = static_cast<T>(v);
    return true;
  }

  std::size_t offset() const { return offset_; }

 private:
  std::string_view data_;
  std::size_t offset_;
};

std::string_view type_name(Type type) {
  switch (type) {
    case Type::nil: return "nil";
    case Type::boolean: return "boolean";
    case Type::unsigned_integer:
    case Type::signed_integer: return "integer";
    case Type::float32:
    case Type::float64: return "float";
    case Type::str: return "string";
    case Type::bin: return "byte array";
    case Type::array: return "array";
    case Type::map: return "map";
    case Type::ext: return "extension value";
    case Type::reserved: return "reserved marker 0xc1";
  }
  return "value";
}

bool is_container(Type type) { return type == Type::array || type == Type::map; }

// Ext values hold no items but take a nesting level, as maps and arrays do.
bool takes_a_level(Type type) { return is_container(type) || type == Type::ext; }

// Items that must follow before the container is complete: a map of 3 needs 6, a key and a value
// for each pair. The product is 64-bit because doubling a 32-bit count of 0x80000000 would wrap to
// 0.
std::uint64_t children(const Item& item) {
  return item.type == Type::map ? 2ull * item.count : item.count;
}

// An item's header: everything but the payload of a str, bin or ext.
struct Header {
  Item item;
  std::size_t end = 0;       // offset just after the header
  std::uint32_t payload = 0;  // bytes of str, bin or ext data that follow it
};

// Decodes the header at offset without looking at the payload, so a str whose bytes have not
// arrived still gives its length. Running out of bytes at any point gives the incomplete error,
// and the half-filled header is dropped.
ReadResult<Header> read_header(std::string_view data, std::size_t offset) {
  Cursor c(data, offset);
  Header header;
  std::string_view marker_byte;
  if (!c.take(1, marker_byte)) return std::unexpected(incomplete());
  const auto marker = static_cast<std::uint8_t>(marker_byte[0]);
  Item& item = header.item;

  auto sized_payload = [&](Type type, std::uint32_t length) -> bool {
    item.type = type;
    header.payload = length;
    return true;
  };
  // The width argument is there for its type alone: it sets how many bytes the length takes, so a
  // uint16_t reads two.
  auto length_then = [&](auto width, Type type) -> bool {
    decltype(width) n = 0;
    return c.big_endian(n) && sized_payload(type, static_cast<std::uint32_t>(n));
  };
  // The type byte comes after the length in the data, so the sized forms read their length first
  // and then come here. It is signed: ff is type -1.
  auto ext_payload = [&](std::uint32_t length) -> bool {
    std::string_view type_byte;
    if (!c.take(1, type_byte)) return false;
    item.ext_type = static_cast<std::int8_t>(type_byte[0]);
    return sized_payload(Type::ext, length);
  };
  auto ext_sized = [&](auto width) -> bool {
    decltype(width) n = 0;
    return c.big_endian(n) && ext_payload(static_cast<std::uint32_t>(n));
  };
  auto container = [&](auto width, Type type) -> bool {
    decltype(width) n = 0;
    if (!c.big_endian(n)) return false;
    item.type = type;
    item.count = static_cast<std::uint32_t>(n);
    return true;
  };
  auto unsigned_of = [&](auto width) -> bool {
    decltype(width) v = 0;
    if (!c.big_endian(v)) return false;
    item.type = Type::unsigned_integer;
    item.unsigned_value = v;
    return true;
  };
  // Reading into the signed type of the exact width makes the assignment extend the sign: d0 ff
  // becomes -1, not 255.
  auto signed_of = [&](auto width) -> bool {
    decltype(width) v = 0;
    if (!c.big_endian(v)) return false;
    item.type = Type::signed_integer;
    item.signed_value = v;
    return true;
  };

  bool ok = true;
  // Markers that are a whole header by themselves are settled by this call, which can also set the
  // payload length. The switch covers 0xc4 to 0xdf without a gap, the same range in which
  // header_size gives more than one byte.
  if (!read_marker_only(marker, item, header.payload)) {
    switch (marker) {
      case 0xc4: ok = length_then(std::uint8_t{}, Type::bin); break;
      case 0xc5: ok = length_then(std::uint16_t{}, Type::bin); break;
      case 0xc6: ok = length_then(std::uint32_t{}, Type::bin); break;
      case 0xc7: ok = ext_sized(std::uint8_t{}); break;
      case 0xc8: ok = ext_sized(std::uint16_t{}); break;
      case 0xc9: ok = ext_sized(std::uint32_t{}); break;
      case 0xca: {
        std::uint32_t bits = 0;
        ok = c.big_endian(bits);
        item.type = Type::float32;
        item.float32_value = std::bit_cast<float>(bits);
        // float_value is filled for both widths, so code such as JsonReader can read it without
        // asking which one was sent.
        item.float_value = item.float32_value;
        break;
      }
      case 0xcb: {
        std::uint64_t bits = 0;
        ok = c.big_endian(bits);
        item.type = Type::float64;
        item.float_value = std::bit_cast<double>(bits);
        break;
      }
      case 0xcc: ok = unsigned_of(std::uint8_t{}); break;
      case 0xcd: ok = unsigned_of(std::uint16_t{}); break;
      case 0xce: ok = unsigned_of(std::uint32_t{}); break;
      case 0xcf: ok = unsigned_of(std::uint64_t{}); break;
      case 0xd0: ok = signed_of(std::int8_t{}); break;
      case 0xd1: ok = signed_of(std::int16_t{}); break;
      case 0xd2: ok = signed_of(std::int32_t{}); break;
      case 0xd3: ok = signed_of(std::int64_t{}); break;
      case 0xd4: ok = ext_payload(1); break;
      case 0xd5: ok = ext_payload(2); break;
      case 0xd6: ok = ext_payload(4); break;
      case 0xd7: ok = ext_payload(8); break;
      case 0xd8: ok = ext_payload(16); break;
      case 0xd9: ok = length_then(std::uint8_t{}, Type::str); break;
      case 0xda: ok = length_then(std::uint16_t{}, Type::str); break;
      case 0xdb: ok = length_then(std::uint32_t{}, Type::str); break;
      case 0xdc: ok = container(std::uint16_t{}, Type::array); break;
      case 0xdd: ok = container(std::uint32_t{}, Type::array); break;
      case 0xde: ok = container(std::uint16_t{}, Type::map); break;
      case 0xdf: ok = container(std::uint32_t{}, Type::map); break;
    }
  }
  if (!ok) return std::unexpected(incomplete());
  header.end = c.offset();
  return header;
}

}  // namespace

// Bytes in the header, marker included, known from the marker alone. It has to agree with what
// read_header consumes: 0xc7 is marker, one length byte and type byte, so 3, and 0xc9 has a
// four-byte length, so 6.
std::size_t header_size(std::uint8_t marker) {
  if (marker <= 0xc3 || marker >= 0xe0) return 1;
  switch (marker) {
    case 0xc4: case 0xcc: case 0xd0: case 0xd9:
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
      return 2;
    case 0xc5: case 0xc7: case 0xcd: case 0xd1: case 0xda: case 0xdc: case 0xde:
      return 3;
    case 0xc8:
      return 4;
    case 0xc6: case 0xca: case 0xce: case 0xd2: case 0xdb: case 0xdd: case 0xdf:
      return 5;
    case 0xc9:
      return 6;
    default:  // 0xcb, 0xcf, 0xd3
      return 9;
  }
}

// Steps past the header alone, so the payload bytes, if there are any, are next in the data. On an
// error the offset stays where it was.
ReadResult<ItemHeader> Reader::next_header() {
  auto header = read_header(data_, offset_);
  if (!header) return std::unexpected(header.error());
  offset_ = header->end;
  return ItemHeader{header->item, header->payload};
}

ReadResult<Item> Reader::next_item() {
  auto header = read_header(data_, offset_);
  if (!header) return std::unexpected(header.error());
  Cursor c(data_, header->end);
  // The offset moves only once header and payload are both there, so after an incomplete error the
  // reader still stands at the start of the same item.
  if (!c.take(header->payload, header->item.bytes)) return std::unexpected(incomplete());
  offset_ = c.offset();
  return header->item;
}

// Reads past one whole value without recursion, so deep nesting costs vector entries, not call
// stack. depth is the number of levels already around the value. Each entry of open is the number
// of items a container still needs: for 91 91 01 it goes [1], [0,1], [0,0], and then both are
// popped and the value is over.
ReadResult<void> skip_value(Reader& reader, const Limits& limits, std::size_t depth) {
  std::vector<std::uint64_t> open;
  std::size_t nodes = 0;
  do {
    auto item = reader.next();
    if (!item) return std::unexpected(item.error());
    if (++nodes > limits.max_nodes) return std::unexpected(invalid("MessagePack node budget exceeded"));
    // The item is counted against its parent now, but a parent that reaches 0 stays on the stack
    // until the end of the round. Popping it here would measure its last child one level too
    // shallow.
    if (!open.empty()) --open.back();
    if (takes_a_level(item->type)) {
      if (depth + open.size() + 1 > limits.max_depth) return std::unexpected(invalid("depth limit exceeded"));
      // An empty container is complete at once, and an ext gets its depth check but has no items
      // to wait for.
      if (item->count > 0) open.push_back(children(*item));
    }
    while (!open.empty() && open.back() == 0) open.pop_back();
  } while (!open.empty());
  return {};
}

namespace {

// Builds the tree by recursion, which the depth limit bounds. One node count is shared by the
// whole tree, map keys included, so {"a":1} costs three nodes. It holds references, so the reader
// and the limits must outlive it.
struct JsonReader {
  Reader& reader;
  const Limits& limits;
  std::size_t nodes = 0;

  // depth counts the containers around this value. With max_depth 1 a top-level array is entered
  // at depth 1, and an array inside it would be depth 2 and is refused.
  ReadResult<nlohmann::json> value(std::size_t depth) {
    auto item = reader.next();
    if (!item) return std::unexpected(item.error());
    if (++nodes > limits.max_nodes) return std::unexpected(invalid("MessagePack node budget exceeded"));
    switch (item->type) {
      case Type::nil: return nullptr;
      case Type::boolean: return item->boolean;
      case Type::unsigned_integer: return item->unsigned_value;
      case Type::signed_integer:
        // Non-negative numbers are stored as unsigned whatever form they were sent in, so 5 sent
        // as d0 05 gives the same JSON number type as a plain 05.
        if (item->signed_value >= 0) return static_cast<std::uint64_t>(item->signed_value);
        return item->signed_value;
      case Type::float32:
      case Type::float64:
        // JSON has no infinity or NaN, so these become null instead of failing the read.
        if (!std::isfinite(item->float_value)) return nullptr;
        return item->float_value;
      case Type::str:
        if (!is_valid_utf8(item->bytes)) return std::unexpected(invalid("invalid UTF-8 in a string"));
        return nlohmann::json(item->bytes);
      case Type::array: return array(*item, depth + 1);
      case Type::map: return map(*item, depth + 1);
      case Type::ext:
        // An ext is refused either way; checking the depth first makes one that sits too deep
        // report the depth limit, as skip_value does.
        if (depth + 1 > limits.max_depth) return std::unexpected(invalid("depth limit exceeded"));
        [[fallthrough]];
      case Type::bin:
      case Type::reserved:
        return std::unexpected(
            invalid("invalid type: " + std::string(type_name(item->type)) + ", expected a JSON value"));
    }
    return nullptr;
  }

  ReadResult<nlohmann::json> array(const Item& header, std::size_t depth) {
    if (depth > limits.max_depth) return std::unexpected(invalid("depth limit exceeded"));
    // Built in place: the value's own array, not one moved into it.
    nlohmann::json out(nlohmann::json::value_t::array);
    auto& elements = out.get_ref<nlohmann::json::array_t&>();
    // Every element takes at least a byte: a count beyond what is left cannot be met.
    elements.reserve(std::min<std::size_t>(header.count, reader.remaining()));
    for (std::uint32_t i = 0; i < header.count; ++i) {
      auto element = value(depth);
      if (!element) return element;
      elements.push_back(std::move(*element));
    }
    return out;
  }

  ReadResult<nlohmann::json> map(const Item& header, std::size_t depth) {
    if (depth > limits.max_depth) return std::unexpected(invalid("depth limit exceeded"));
    nlohmann::json out(nlohmann::json::value_t::object);
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    // Key and value are read in turn. The key's bytes are a view, copied into a string only when
    // the member is stored, after its value has been read.
    for (std::uint32_t i = 0; i < header.count; ++i) {
      auto key = reader.next();
      if (!key) return std::unexpected(key.error());
      if (++nodes > limits.max_nodes) return std::unexpected(invalid("MessagePack node budget exceeded"));
      // The first key must be a str; later ones may be bin holding UTF-8 text.
      const bool text_key = key->type == Type::str || (i > 0 && key->type == Type::bin);
      if (!text_key)
        return std::unexpected(
            invalid("invalid type: " + std::string(type_name(key->type)) + ", expected a string key"));
      if (!is_valid_utf8(key->bytes)) return std::unexpected(invalid("invalid UTF-8 in a map key"));
      auto member = value(depth);
      if (!member) return member;
      // Keys in ascending order, as writers of JSON objects put them, are placed after the last
      // with one comparison; others are looked up, a repeated key replacing the earlier value.
      if (members.empty() || members.rbegin()->first < key->bytes) {
        members.emplace_hint(members.end(), key->bytes, std::move(*member));
      } else {
        members.insert_or_assign(std::string(key->bytes), std::move(*member));
      }
    }
    return out;
  }
};

}  // namespace

// Each call starts a new node count, so max_nodes applies to one value and not to everything taken
// from the reader.
ReadResult<nlohmann::json> read_json(Reader& reader, const Limits& limits, std::size_t depth) {
  JsonReader json{reader, limits};
  return json.value(depth);
}

// Counts one item against the innermost open container, opens a new level if the item is a
// non-empty container, and closes the levels that are now full. True means that no more items are
// due; the payload of this last item may still be on its way in feed().
ReadResult<bool> FrameScanner::enter(const Item& item) {
  if (!open_.empty()) --open_.back();
  if (is_container(item.type)) {
    if (open_.size() + 1 > max_depth_) return std::unexpected(invalid("depth limit exceeded"));
    if (item.count > 0) open_.push_back(children(item));
  }
  while (!open_.empty() && open_.back() == 0) open_.pop_back();
  return open_.empty();
}

// Looks for the end of the frame that starts at the front of the buffer and gives its length, or
// nullopt when more bytes are needed. A later call goes on from the last whole item, so the buffer
// must still begin with the bytes seen before, with new ones added behind them.
std::expected<std::optional<std::size_t>, ReadError> FrameScanner::scan(std::string_view buffer) {
  Reader reader(buffer, offset_);
  for (;;) {
    auto item = reader.next();
    if (!item) {
      if (item.error().incomplete()) return std::nullopt;
      return std::unexpected(item.error());
    }
    offset_ = reader.offset();
    auto complete = enter(*item);
    if (!complete) return std::unexpected(complete.error());
    if (*complete) {
      const std::size_t length = offset_;
      // The next scan starts at offset 0, so the caller has to drop the finished frame from the
      // front of the buffer first.
      reset();
      return length;
    }
  }
}

// Like scan(), but the bytes already fed need not be kept: only a cut header is saved, and
// payloads are counted off in skip_. The result is how many bytes of this chunk belong to the
// frame; the rest belong to the next one. For da 00 and then 03 61 62 63, the first call holds two
// bytes, and the second uses one to finish the header and three as payload, so it returns 4.
std::expected<std::optional<std::size_t>, ReadError> FrameScanner::feed(std::string_view chunk) {
  std::size_t used = 0;
  for (;;) {
    if (skip_ > 0) {
      const auto passed = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, chunk.size() - used));
      skip_ -= passed;
      used += passed;
      if (skip_ > 0) return std::nullopt;
      if (open_.empty()) return used;  // the payload of the frame's last item ended here
    }
    if (used == chunk.size()) return std::nullopt;
    // The header starts with what the previous chunk left of it, if anything.
    char joined[kMaxHeaderBytes];
    std::string_view view = chunk.substr(used);
    if (held_ > 0) {
      const std::size_t more = std::min(view.size(), kMaxHeaderBytes - held_);
      std::memcpy(joined, header_.data(), held_);
      std::memcpy(joined + held_, view.data(), more);
      view = std::string_view(joined, held_ + more);
    }
    // A view of a few bytes is enough, because read_header does not ask for the payload.
    auto header = read_header(view, 0);
    if (!header) {
      if (!header.error().incomplete()) return std::unexpected(header.error());
      // Shorter than a whole header, so it fits.
      std::memcpy(header_.data(), view.data(), view.size());
      held_ = view.size();
      return std::nullopt;
    }
    // The held bytes were counted in an earlier chunk. They were too few for a header, so end is
    // larger than held_ and the difference is what this chunk added.
    used += header->end - held_;
    held_ = 0;
    skip_ = header->payload;
    auto complete = enter(header->item);
    if (!complete) return std::unexpected(complete.error());
    // With payload still due the frame is not over, and the top of the loop returns once skip_
    // reaches 0. At either return nothing is held, skipped or open, so the next frame can be fed
    // without a reset.
    if (*complete && skip_ == 0) return used;
  }
}

void FrameScanner::reset() {
  offset_ = 0;
  skip_ = 0;
  held_ = 0;
  open_.clear();
}

}  // namespace zov::msgpack
