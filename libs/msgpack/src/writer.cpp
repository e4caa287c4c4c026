#include "zov/msgpack/writer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace zov::msgpack {

void PieceBuffer::next_piece() {
  if (!over_ && size() > limit_) over_ = true;
  if (over_) {
    // Nothing more is kept: the current piece takes the bytes that follow and forgets them.
    cur_ = start_;
    return;
  }
  filled_ += static_cast<std::size_t>(cur_ - start_);
  pieces_.push_back(std::make_unique_for_overwrite<char[]>(kPiece));
  start_ = cur_ = pieces_.back().get();
  end_ = start_ + kPiece;
}

void PieceBuffer::put_across(const char* data, std::size_t n) {
  while (n > 0) {
    if (cur_ == end_) next_piece();
    const std::size_t room = std::min(n, static_cast<std::size_t>(end_ - cur_));
    std::memcpy(cur_, data, room);
    cur_ += room;
    data += room;
    n -= room;
  }
}

std::string PieceBuffer::take() && {
  std::string out;
  if (over_limit()) return out;
  const std::size_t total = size();
  out.resize_and_overwrite(total, [&](char* to, std::size_t) {
    const auto copy = [&](const char* from, std::size_t n) {
      std::memcpy(to, from, n);
      to += n;
    };
    if (pieces_.empty()) {
      copy(first_, total);
      return total;
    }
    copy(first_, kFirstPiece);
    for (std::size_t i = 0; i + 1 < pieces_.size(); ++i) copy(pieces_[i].get(), kPiece);
    copy(start_, static_cast<std::size_t>(cur_ - start_));
    return total;
  });
  return out;
}

void advise_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  if (size < 2 * kHugePage) return;
  // Only the whole huge pages inside the buffer.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {

void put(std::string& out, char c) { out.push_back(c); }
void put(std::string& out, const char* data, std::size_t n) { out.append(data, n); }
void put(PieceBuffer& out, char c) { out.put(c); }
void put(PieceBuffer& out, const char* data, std::size_t n) { out.put(data, n); }
void put(ByteCount& out, char c) { out.put(c); }
void put(ByteCount& out, const char* data, std::size_t n) { out.put(data, n); }
void put(FixedBuffer& out, char c) { out.put(c); }
void put(FixedBuffer& out, const char* data, std::size_t n) { out.put(data, n); }

}  // namespace

template <class Out>
void BasicWriter<Out>::byte(std::uint8_t b) {
  put(out_, static_cast<char>(b));
}

template <class Out>
void BasicWriter<Out>::bytes(std::string_view data) {
  put(out_, data.data(), data.size());
}

// A marker followed by a big-endian number, written with one append.
template <class Out>
template <class T>
void BasicWriter<Out>::marked(std::uint8_t marker, T value) {
  char buffer[1 + sizeof(T)];
  buffer[0] = static_cast<char>(marker);
  if constexpr (sizeof(T) > 1) value = std::byteswap(value);
  std::memcpy(buffer + 1, &value, sizeof(T));
  put(out_, buffer, sizeof buffer);
}

template <class Out>
void BasicWriter<Out>::nil() {
  ++values_;
  byte(0xc0);
}

template <class Out>
void BasicWriter<Out>::boolean(bool value) {
  ++values_;
  byte(value ? 0xc3 : 0xc2);
}

template <class Out>
void BasicWriter<Out>::unsigned_integer(std::uint64_t value) {
  ++values_;
  if (value < 128) {
    byte(static_cast<std::uint8_t>(value));
  } else if (value <= 0xff) {
    marked(0xcc, static_cast<std::uint8_t>(value));
  } else if (value <= 0xffff) {
    marked(0xcd, static_cast<std::uint16_t>(value));
  } else if (value <= 0xffffffffu) {
    marked(0xce, static_cast<std::uint32_t>(value));
  } else {
    marked(0xcf, value);
  }
}

template <class Out>
void BasicWriter<Out>::signed_integer(std::int64_t value) {
  if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
  ++values_;
  if (value >= -32) {
    byte(static_cast<std::uint8_t>(value));
  } else if (value >= INT8_MIN) {
    marked(0xd0, static_cast<std::uint8_t>(value));
  } else if (value >= INT16_MIN) {
    marked(0xd1, static_cast<std::uint16_t>(value));
  } else if (value >= INT32_MIN) {
    marked(0xd2, static_cast<std::uint32_t>(value));
  } else {
    marked(0xd3, static_cast<std::uint64_t>(value));
  }
}

template <class Out>
void BasicWriter<Out>::float32(float value) {
  ++values_;
  marked(0xca, std::bit_cast<std::uint32_t>(value));
}

template <class Out>
void BasicWriter<Out>::float64(double value) {
  ++values_;
  marked(0xcb, std::bit_cast<std::uint64_t>(value));
}

template <class Out>
void BasicWriter<Out>::str_header(std::size_t n) {
  ++values_;
  if (n < 32) {
    byte(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    marked(0xd9, static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    marked(0xda, static_cast<std::uint16_t>(n));
  } else {
    marked(0xdb, static_cast<std::uint32_t>(n));
  }
}

template <class Out>
void BasicWriter<Out>::str(std::string_view text) {
  str_header(text.size());
  bytes(text);
}

template <class Out>
void BasicWriter<Out>::str_parts(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (const auto part : parts) n += part.size();
  str_header(n);
  for (const auto part : parts) bytes(part);
}

template <class Out>
void BasicWriter<Out>::bin(std::string_view data) {
  ++values_;
  const auto n = data.size();
  if (n <= 0xff) {
    marked(0xc4, static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    marked(0xc5, static_cast<std::uint16_t>(n));
  } else {
    marked(0xc6, static_cast<std::uint32_t>(n));
  }
  bytes(data);
}

template <class Out>
void BasicWriter<Out>::array_header(std::uint32_t count) {
  ++values_;
  if (count < 16) {
    byte(static_cast<std::uint8_t>(0x90 | count));
  } else if (count <= 0xffff) {
    marked(0xdc, static_cast<std::uint16_t>(count));
  } else {
    marked(0xdd, count);
  }
}

template <class Out>
void BasicWriter<Out>::map_header(std::uint32_t count) {
  ++values_;
  if (count < 16) {
    byte(static_cast<std::uint8_t>(0x80 | count));
  } else if (count <= 0xffff) {
    marked(0xde, static_cast<std::uint16_t>(count));
  } else {
    marked(0xdf, count);
  }
}

template <class Out>
void BasicWriter<Out>::ext(std::int8_t type, std::string_view data) {
  ++values_;
  const auto n = data.size();
  switch (n) {
    case 1: byte(0xd4); break;
    case 2: byte(0xd5); break;
    case 4: byte(0xd6); break;
    case 8: byte(0xd7); break;
    case 16: byte(0xd8); break;
    default:
      if (n <= 0xff) {
        marked(0xc7, static_cast<std::uint8_t>(n));
      } else if (n <= 0xffff) {
        marked(0xc8, static_cast<std::uint16_t>(n));
      } else {
        marked(0xc9, static_cast<std::uint32_t>(n));
      }
  }
  byte(static_cast<std::uint8_t>(type));
  bytes(data);
}

template <class Out>
void BasicWriter<Out>::json(const nlohmann::json& value) {
  JsonBudget unlimited;
  json(value, unlimited, 0);
}

template <class Out>
bool BasicWriter<Out>::json(const nlohmann::json& value, JsonBudget& budget, std::size_t enclosing) {
  using Type = nlohmann::json::value_t;
  if (enclosing > budget.depth) {
    budget.too_deep = true;
    return false;
  }
  if (budget.nodes == 0) return false;
  --budget.nodes;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: nil(); break;
    case Type::boolean: boolean(*value.get_ptr<const nlohmann::json::boolean_t*>()); break;
    case Type::number_unsigned: unsigned_integer(*value.get_ptr<const nlohmann::json::number_unsigned_t*>()); break;
    case Type::number_integer: signed_integer(*value.get_ptr<const nlohmann::json::number_integer_t*>()); break;
    case Type::number_float: float64(*value.get_ptr<const nlohmann::json::number_float_t*>()); break;
    case Type::string: str(*value.get_ptr<const nlohmann::json::string_t*>()); break;
    case Type::binary: {
      const auto& b = value.get_binary();
      bin(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    case Type::array: {
      const auto& elements = *value.get_ptr<const nlohmann::json::array_t*>();
      array_header(static_cast<std::uint32_t>(elements.size()));
      for (const auto& element : elements)
        if (!json(element, budget, enclosing + 1)) return false;
      break;
    }
    case Type::object: {
      // nlohmann::json keeps members in a std::map: ascending byte order already.
      const auto& members = *value.get_ptr<const nlohmann::json::object_t*>();
      map_header(static_cast<std::uint32_t>(members.size()));
      for (const auto& [key, member] : members) {
        if (budget.nodes == 0) return false;
        --budget.nodes;
        str(key);
        if (!json(member, budget, enclosing + 1)) return false;
      }
      break;
    }
  }
  return true;
}

template <class Out>
bool BasicWriter<Out>::packed(const Packed& value, JsonBudget& budget, std::size_t enclosing) {
  if (enclosing + value.depth > budget.depth) {
    budget.too_deep = true;
    return false;
  }
  if (value.nodes > budget.nodes) {
    budget.nodes = 0;
    return false;
  }
  budget.nodes -= value.nodes;
  values_ += value.nodes;
  bytes(value.bytes);
  return true;
}

template class BasicWriter<std::string>;
template class BasicWriter<PieceBuffer>;
template class BasicWriter<ByteCount>;
template class BasicWriter<FixedBuffer>;

}  // namespace zov::msgpack
