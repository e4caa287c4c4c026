/*
 * Writes MessagePack, choosing the shortest form for integers, lengths and counts, into any of
 * four outputs: a string, a buffer made of pieces, a byte counter or a fixed buffer. The free
 * functions encode a value by claiming room for its longest header, writing in place and
 * committing the bytes used. BasicWriter puts its methods on top of them and counts the values
 * written in values_. JSON trees go through json_node and json_container, which call each other
 * and draw on a shared budget of nodes and depth.
 */
#include "zov/msgpack/writer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace zov::msgpack {

// Starts a new piece once the current one is full. take() copies every earlier piece at its whole
// size, so moving on from a partly filled one would put stray bytes in the result. The limit is
// tested here, not on each write, so the size can pass it by part of a piece before over_ is set.
void PieceBuffer::next_piece() {
  if (!over_ && size() > limit_) over_ = true;
  if (over_) {
    // Nothing more is kept: the current piece takes the bytes that follow and forgets them.
    cur_ = start_;
    return;
  }
  filled_ += static_cast<std::size_t>(cur_ - start_);
  // The piece is left uninitialized, as its bytes are written before they are read.
  pieces_.push_back(std::make_unique_for_overwrite<char[]>(kPiece));
  start_ = cur_ = pieces_.back().get();
  end_ = start_ + kPiece;
}

// Splits data over as many pieces as it needs. A new piece is started only when there are bytes to
// put in it, so a piece filled to its last byte stays the current one.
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

// Joins the pieces into one string. Past the limit the result is empty, since bytes have been or
// may have been dropped; an empty string alone therefore does not tell this case from a buffer
// with nothing in it.
std::string PieceBuffer::take() && {
  std::string out;
  if (over_limit()) return out;
  const std::size_t total = size();
  // Sizes the string without zeroing it first, as every byte is about to be copied over.
  out.resize_and_overwrite(total, [&](char* to, std::size_t) {
    const auto copy = [&](const char* from, std::size_t n) {
      std::memcpy(to, from, n);
      to += n;
    };
    if (pieces_.empty()) {
      copy(first_, total);
      return total;
    }
    // Once there are further pieces, the first one and all but the last are full; the last holds
    // bytes up to cur_.
    copy(first_, kFirstPiece);
    for (std::size_t i = 0; i + 1 < pieces_.size(); ++i) copy(pieces_[i].get(), kPiece);
    copy(start_, static_cast<std::size_t>(cur_ - start_));
    return total;
  });
  return out;
}

// Asks the kernel to back a large buffer with huge pages. The start is rounded up and the end down
// to 2 MiB: 5 MiB at 0x300000 gives 0x400000 to 0x800000. The result of madvise is ignored because
// it is a hint, and the buffer works the same without it.
void advise_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  // Twice the huge page size is the least that holds one whole aligned page wherever the buffer
  // starts.
  if (size < 2 * kHugePage) return;
  // Only the whole huge pages inside the buffer.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {

#define ZOV_INLINE inline __attribute__((always_inline))

// For std::string these plain overloads are chosen over the templates below, which pass the call
// on to the output's own method.
void put(std::string& out, char c) { out.push_back(c); }
void put(std::string& out, const char* data, std::size_t n) { out.append(data, n); }
template <class Out>
ZOV_INLINE void put(Out& out, char c) {
  out.put(c);
}
template <class Out>
ZOV_INLINE void put(Out& out, const char* data, std::size_t n) {
  out.put(data, n);
}

// Room for `n` bytes written in place, then commit(out, p, m) keeps the first m <= n of them.
char* claim(std::string& out, std::size_t n) {
  const auto old = out.size();
  out.resize(old + n);
  return out.data() + old;
}
void commit(std::string& out, char* p, std::size_t n) { out.resize(static_cast<std::size_t>(p - out.data()) + n); }
template <class Out>
ZOV_INLINE char* claim(Out& out, std::size_t n) {
  return out.claim(n);
}
template <class Out>
ZOV_INLINE void commit(Out& out, char* p, std::size_t n) {
  out.commit(p, n);
}

// A big-endian number at `to`.
template <class T>
ZOV_INLINE void store_be(char* to, T value) {
  if constexpr (sizeof(T) > 1) value = std::byteswap(value);
  std::memcpy(to, &value, sizeof(T));
}

// Copies fewer than 32 bytes with a few fixed-size moves (overlapping when they must) in place of
// a call.
ZOV_INLINE void copy_short(char* to, const char* from, std::size_t n) {
  // Moves the first N and the last N bytes, which together cover any length from N to 2N. For 11
  // bytes N is 8: bytes 0 to 7 and 3 to 10, with the overlap written twice to the same values.
  const auto move = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    char head[N];
    char tail[N];
    std::memcpy(head, from, N);
    std::memcpy(tail, from + n - N, N);
    std::memcpy(to, head, N);
    std::memcpy(to + n - N, tail, N);
  };
  if (n >= 16) {
    move(std::integral_constant<std::size_t, 16>{});
  } else if (n >= 8) {
    move(std::integral_constant<std::size_t, 8>{});
  } else if (n >= 4) {
    move(std::integral_constant<std::size_t, 4>{});
  } else if (n > 0) {
    // For 1 to 3 bytes the indexes 0, n / 2 and n - 1 reach each byte: 0, 0, 0 for one, 0, 1, 1
    // for two and 0, 1, 2 for three.
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// The shortest form of an unsigned number at `p` (room for 9 bytes); its length.
ZOV_INLINE std::size_t unsigned_at(char* p, std::uint64_t value) {
  if (value < 128) {
    p[0] = static_cast<char>(value);
    return 1;
  }
  if (value <= 0xff) {
    p[0] = static_cast<char>(0xcc);
    p[1] = static_cast<char>(value);
    return 2;
  }
  if (value <= 0xffff) {
    p[0] = static_cast<char>(0xcd);
    store_be(p + 1, static_cast<std::uint16_t>(value));
    return 3;
  }
  if (value <= 0xffffffffu) {
    p[0] = static_cast<char>(0xce);
    store_be(p + 1, static_cast<std::uint32_t>(value));
    return 5;
  }
  p[0] = static_cast<char>(0xcf);
  store_be(p + 1, value);
  return 9;
}

// A negative number's shortest signed form at `p` (room for 9 bytes); its length.
ZOV_INLINE std::size_t negative_at(char* p, std::int64_t value) {
  if (value >= -32) {
    p[0] = static_cast<char>(value);
    return 1;
  }
  if (value >= INT8_MIN) {
    p[0] = static_cast<char>(0xd0);
    p[1] = static_cast<char>(value);
    return 2;
  }
  if (value >= INT16_MIN) {
    p[0] = static_cast<char>(0xd1);
    store_be(p + 1, static_cast<std::uint16_t>(value));
    return 3;
  }
  if (value >= INT32_MIN) {
    p[0] = static_cast<char>(0xd2);
    store_be(p + 1, static_cast<std::uint32_t>(value));
    return 5;
  }
  p[0] = static_cast<char>(0xd3);
  store_be(p + 1, static_cast<std::uint64_t>(value));
  return 9;
}

// A string's header at `p` (room for 5 bytes); its length.
ZOV_INLINE std::size_t str_header_at(char* p, std::size_t n) {
  if (n < 32) {
    p[0] = static_cast<char>(0xa0 | n);
    return 1;
  }
  if (n <= 0xff) {
    p[0] = static_cast<char>(0xd9);
    p[1] = static_cast<char>(n);
    return 2;
  }
  if (n <= 0xffff) {
    p[0] = static_cast<char>(0xda);
    store_be(p + 1, static_cast<std::uint16_t>(n));
    return 3;
  }
  p[0] = static_cast<char>(0xdb);
  store_be(p + 1, static_cast<std::uint32_t>(n));
  return 5;
}

// A container's header at `p` (room for 5 bytes): `fix` is 0x90 for arrays, 0x80 for maps, the
// 16- and 32-bit markers follow it; its length.
ZOV_INLINE std::size_t container_header_at(char* p, std::uint8_t fix, std::uint8_t marker16, std::uint32_t count) {
  // Counts below 16 fit in the low four bits of the marker, so an array of 3 is 0x93. The 32-bit
  // marker is one above the 16-bit one for both kinds: 0xdc and 0xdd, 0xde and 0xdf.
  if (count < 16) {
    p[0] = static_cast<char>(fix | count);
    return 1;
  }
  if (count <= 0xffff) {
    p[0] = static_cast<char>(marker16);
    store_be(p + 1, static_cast<std::uint16_t>(count));
    return 3;
  }
  p[0] = static_cast<char>(marker16 + 1);
  store_be(p + 1, count);
  return 5;
}

template <class Out>
ZOV_INLINE void write_unsigned(Out& out, std::uint64_t value) {
  // Claims the 9 bytes of the longest form, since the length is known only after encoding; commit
  // keeps what was used.
  char* p = claim(out, 9);
  commit(out, p, unsigned_at(p, value));
}

template <class Out>
ZOV_INLINE void write_signed(Out& out, std::int64_t value) {
  char* p = claim(out, 9);
  // Non-negative values take the unsigned forms, so 5 gives the same byte from write_signed as
  // from write_unsigned.
  commit(out, p, value >= 0 ? unsigned_at(p, static_cast<std::uint64_t>(value)) : negative_at(p, value));
}

template <class Out>
ZOV_INLINE void write_str(Out& out, std::string_view text) {
  const auto n = text.size();
  if (n < 32) {
    // Header and bytes with one bounds check.
    if constexpr (std::is_same_v<Out, ByteCount>) {
      out.put(nullptr, 1 + n);
    } else {
      char* p = claim(out, 1 + n);
      p[0] = static_cast<char>(0xa0 | n);
      copy_short(p + 1, text.data(), n);
      commit(out, p, 1 + n);
    }
    return;
  }
  char* p = claim(out, 5);
  commit(out, p, str_header_at(p, n));
  put(out, text.data(), n);
}

// Prefetching for the walk of an array of objects: the map of an element some way ahead, and the
// first member nodes of one half as far (its map fetched by then).
constexpr std::size_t kFetchAhead = 8;
ZOV_INLINE void fetch_ahead(const nlohmann::json& value) {
  // get_ptr gives null for anything but an object, so arrays of other values pass through here
  // without a fetch.
  if (const auto* members = value.get_ptr<const nlohmann::json::object_t*>()) __builtin_prefetch(members);
}
ZOV_INLINE void fetch_members(const nlohmann::json& value) {
  const auto* members = value.get_ptr<const nlohmann::json::object_t*>();
  // empty() reads the map itself, which is why fetch_ahead asks for it four elements earlier. The
  // first elements of an array get less help: 0 to 3 are not fetched at all, and for 4 to 7 the
  // map is read here without an earlier fetch.
  if (members == nullptr || members->empty()) return;
  const char* first = reinterpret_cast<const char*>(&*members->begin());
  // Eight 64-byte lines from the first member on. The addresses may run past the node, which does
  // no harm because a prefetch does not fault.
  for (std::size_t line = 0; line < 8; ++line) __builtin_prefetch(first + 64 * line);
}
template <class Out>
ZOV_INLINE void write_bin(Out& out, std::string_view data) {
  const auto n = data.size();
  char* p = claim(out, 5);
  // Bin has no form with the length inside the marker, so even 3 bytes need c4 03 before them. 5
  // is the length of the 32-bit header, which the last branch leaves as it is.
  std::size_t length = 5;
  if (n <= 0xff) {
    p[0] = static_cast<char>(0xc4);
    p[1] = static_cast<char>(n);
    length = 2;
  } else if (n <= 0xffff) {
    p[0] = static_cast<char>(0xc5);
    store_be(p + 1, static_cast<std::uint16_t>(n));
    length = 3;
  } else {
    p[0] = static_cast<char>(0xc6);
    store_be(p + 1, static_cast<std::uint32_t>(n));
  }
  commit(out, p, length);
  put(out, data.data(), n);
}

template <class Out>
ZOV_INLINE void write_container_header(Out& out, std::uint8_t fix, std::uint8_t marker16, std::uint32_t count) {
  char* p = claim(out, 5);
  commit(out, p, container_header_at(p, fix, marker16, count));
}

}  // namespace

// Neither byte() nor bytes() adds to values_. They write parts of a value that the calling method
// has already counted.
template <class Out>
void BasicWriter<Out>::byte(std::uint8_t b) {
  put(out_, static_cast<char>(b));
}

template <class Out>
void BasicWriter<Out>::bytes(std::string_view data) {
  put(out_, data.data(), data.size());
}

// A marker followed by a big-endian number, written in place.
template <class Out>
template <class T>
ZOV_INLINE void BasicWriter<Out>::marked(std::uint8_t marker, T value) {
  char* p = claim(out_, 1 + sizeof(T));
  p[0] = static_cast<char>(marker);
  store_be(p + 1, value);
  commit(out_, p, 1 + sizeof(T));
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
  write_unsigned(out_, value);
}

template <class Out>
void BasicWriter<Out>::signed_integer(std::int64_t value) {
  ++values_;
  write_signed(out_, value);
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
  char* p = claim(out_, 5);
  commit(out_, p, str_header_at(p, n));
}

template <class Out>
void BasicWriter<Out>::str(std::string_view text) {
  ++values_;
  write_str(out_, text);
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
  write_bin(out_, data);
}

template <class Out>
void BasicWriter<Out>::array_header(std::uint32_t count) {
  ++values_;
  write_container_header(out_, 0x90, 0xdc, count);
}

template <class Out>
void BasicWriter<Out>::map_header(std::uint32_t count) {
  ++values_;
  write_container_header(out_, 0x80, 0xde, count);
}

template <class Out>
void BasicWriter<Out>::ext(std::int8_t type, std::string_view data) {
  ++values_;
  const auto n = data.size();
  // Five sizes have markers of their own and need no length. Any other size, 0 included, writes a
  // length before the type byte: 3 bytes of data begin c7 03 and then the type.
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
  return json_node(value, budget, enclosing);
}

// One value of the tree: scalars written here, in the loop of the container around them, and
// containers by a call.
template <class Out>
ZOV_INLINE bool BasicWriter<Out>::json_node(const nlohmann::json& value, JsonBudget& budget, std::size_t enclosing) {
  using Type = nlohmann::json::value_t;
  // Scalars are checked too, so depth limits how many containers may surround any value: with a
  // depth of 1, [1] passes and the 1 in [[1]] fails, as two arrays enclose it.
  if (enclosing > budget.depth) [[unlikely]] {
    budget.too_deep = true;
    return false;
  }
  if (budget.nodes == 0) [[unlikely]]
    return false;
  --budget.nodes;
  ++values_;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: put(out_, static_cast<char>(0xc0)); break;
    case Type::boolean:
      put(out_, static_cast<char>(*value.get_ptr<const nlohmann::json::boolean_t*>() ? 0xc3 : 0xc2));
      break;
    case Type::number_unsigned: write_unsigned(out_, *value.get_ptr<const nlohmann::json::number_unsigned_t*>()); break;
    case Type::number_integer: write_signed(out_, *value.get_ptr<const nlohmann::json::number_integer_t*>()); break;
    case Type::number_float:
      // Floats are written as float64 whatever their value, so no precision is lost.
      marked(0xcb, std::bit_cast<std::uint64_t>(*value.get_ptr<const nlohmann::json::number_float_t*>()));
      break;
    case Type::string: write_str(out_, *value.get_ptr<const nlohmann::json::string_t*>()); break;
    case Type::binary: {
      const auto& b = value.get_binary();
      write_bin(out_, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    case Type::array:
    case Type::object: return json_container(value, budget, enclosing);
  }
  return true;
}

template <class Out>
bool BasicWriter<Out>::json_container(const nlohmann::json& value, JsonBudget& budget, std::size_t enclosing) {
  if (value.is_array()) {
    const auto& elements = *value.get_ptr<const nlohmann::json::array_t*>();
    // The count goes out before the elements, so a stop partway leaves a header that promises more
    // than follows.
    write_container_header(out_, 0x90, 0xdc, static_cast<std::uint32_t>(elements.size()));
    const std::size_t n = elements.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kFetchAhead < n) fetch_ahead(elements[i + kFetchAhead]);
      if (i + kFetchAhead / 2 < n) fetch_members(elements[i + kFetchAhead / 2]);
      if (!json_node(elements[i], budget, enclosing + 1)) return false;
    }
    return true;
  }
  // nlohmann::json keeps members in a std::map: ascending byte order already.
  const auto& members = *value.get_ptr<const nlohmann::json::object_t*>();
  write_container_header(out_, 0x80, 0xde, static_cast<std::uint32_t>(members.size()));
  for (const auto& [key, member] : members) {
    // A key costs a node of its own, as it does when JsonReader reads it, so {"a":1} uses three.
    // Keys are strings and add no depth.
    if (budget.nodes == 0) [[unlikely]]
      return false;
    --budget.nodes;
    ++values_;
    write_str(out_, key);
    if (!json_node(member, budget, enclosing + 1)) return false;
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
    // Leaves the budget as json_node does when it runs out: no nodes, and too_deep not set.
    // Comparing before subtracting also keeps the unsigned count from wrapping.
    budget.nodes = 0;
    return false;
  }
  budget.nodes -= value.nodes;
  // values_ grows by all the nodes inside, as if they had been written one by one.
  values_ += value.nodes;
  bytes(value.bytes);
  return true;
}

// The member templates are defined in this source file, so these four outputs are the ones that
// other sources can link against; a new output needs a line here.
template class BasicWriter<std::string>;
template class BasicWriter<PieceBuffer>;
template class BasicWriter<ByteCount>;
template class BasicWriter<FixedBuffer>;

}  // namespace zov::msgpack
