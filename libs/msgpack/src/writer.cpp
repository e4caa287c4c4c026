#include "zov/msgpack/writer.hpp"

#include <bit>
#include <cstring>

namespace zov::msgpack {
namespace {

// A marker followed by a big-endian number, written with one append.
template <class T>
void marked(std::string& out, std::uint8_t marker, T value) {
  char bytes[1 + sizeof(T)];
  bytes[0] = static_cast<char>(marker);
  if constexpr (sizeof(T) > 1) value = std::byteswap(value);
  std::memcpy(bytes + 1, &value, sizeof(T));
  out.append(bytes, sizeof bytes);
}

}  // namespace

void Writer::nil() { byte(0xc0); }

void Writer::boolean(bool value) { byte(value ? 0xc3 : 0xc2); }

void Writer::unsigned_integer(std::uint64_t value) {
  if (value < 128) {
    byte(static_cast<std::uint8_t>(value));
  } else if (value <= 0xff) {
    marked(out_, 0xcc, static_cast<std::uint8_t>(value));
  } else if (value <= 0xffff) {
    marked(out_, 0xcd, static_cast<std::uint16_t>(value));
  } else if (value <= 0xffffffffu) {
    marked(out_, 0xce, static_cast<std::uint32_t>(value));
  } else {
    marked(out_, 0xcf, value);
  }
}

void Writer::signed_integer(std::int64_t value) {
  if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
  if (value >= -32) {
    byte(static_cast<std::uint8_t>(value));
  } else if (value >= INT8_MIN) {
    marked(out_, 0xd0, static_cast<std::uint8_t>(value));
  } else if (value >= INT16_MIN) {
    marked(out_, 0xd1, static_cast<std::uint16_t>(value));
  } else if (value >= INT32_MIN) {
    marked(out_, 0xd2, static_cast<std::uint32_t>(value));
  } else {
    marked(out_, 0xd3, static_cast<std::uint64_t>(value));
  }
}

void Writer::float32(float value) { marked(out_, 0xca, std::bit_cast<std::uint32_t>(value)); }

void Writer::float64(double value) { marked(out_, 0xcb, std::bit_cast<std::uint64_t>(value)); }

void Writer::str(std::string_view bytes) {
  const auto n = bytes.size();
  if (n < 32) {
    byte(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    marked(out_, 0xd9, static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    marked(out_, 0xda, static_cast<std::uint16_t>(n));
  } else {
    marked(out_, 0xdb, static_cast<std::uint32_t>(n));
  }
  out_.append(bytes);
}

void Writer::bin(std::string_view bytes) {
  const auto n = bytes.size();
  if (n <= 0xff) {
    marked(out_, 0xc4, static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    marked(out_, 0xc5, static_cast<std::uint16_t>(n));
  } else {
    marked(out_, 0xc6, static_cast<std::uint32_t>(n));
  }
  out_.append(bytes);
}

void Writer::array_header(std::uint32_t count) {
  if (count < 16) {
    byte(static_cast<std::uint8_t>(0x90 | count));
  } else if (count <= 0xffff) {
    marked(out_, 0xdc, static_cast<std::uint16_t>(count));
  } else {
    marked(out_, 0xdd, count);
  }
}

void Writer::map_header(std::uint32_t count) {
  if (count < 16) {
    byte(static_cast<std::uint8_t>(0x80 | count));
  } else if (count <= 0xffff) {
    marked(out_, 0xde, static_cast<std::uint16_t>(count));
  } else {
    marked(out_, 0xdf, count);
  }
}

void Writer::ext(std::int8_t type, std::string_view data) {
  const auto n = data.size();
  switch (n) {
    case 1: byte(0xd4); break;
    case 2: byte(0xd5); break;
    case 4: byte(0xd6); break;
    case 8: byte(0xd7); break;
    case 16: byte(0xd8); break;
    default:
      if (n <= 0xff) {
        marked(out_, 0xc7, static_cast<std::uint8_t>(n));
      } else if (n <= 0xffff) {
        marked(out_, 0xc8, static_cast<std::uint16_t>(n));
      } else {
        marked(out_, 0xc9, static_cast<std::uint32_t>(n));
      }
  }
  byte(static_cast<std::uint8_t>(type));
  out_.append(data);
}

void Writer::json(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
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
      for (const auto& element : elements) json(element);
      break;
    }
    case Type::object: {
      // nlohmann::json keeps members in a std::map: ascending byte order already.
      const auto& members = *value.get_ptr<const nlohmann::json::object_t*>();
      map_header(static_cast<std::uint32_t>(members.size()));
      for (const auto& [key, member] : members) {
        str(key);
        json(member);
      }
      break;
    }
  }
}

std::optional<std::size_t> Writer::json_size(const nlohmann::json& value, JsonBudget& budget, std::size_t enclosing) {
  using Type = nlohmann::json::value_t;
  auto unsigned_size = [](std::uint64_t v) -> std::size_t {
    return v < 128 ? 1 : v <= 0xff ? 2 : v <= 0xffff ? 3 : v <= 0xffffffffu ? 5 : 9;
  };
  auto header_size = [](std::size_t count) -> std::size_t { return count < 16 ? 1 : count <= 0xffff ? 3 : 5; };
  if (enclosing > budget.depth) {
    budget.too_deep = true;
    return std::nullopt;
  }
  if (budget.nodes == 0) return std::nullopt;
  --budget.nodes;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
    case Type::boolean: return 1;
    case Type::number_unsigned: return unsigned_size(*value.get_ptr<const nlohmann::json::number_unsigned_t*>());
    case Type::number_integer: {
      const auto v = *value.get_ptr<const nlohmann::json::number_integer_t*>();
      if (v >= 0) return unsigned_size(static_cast<std::uint64_t>(v));
      return v >= -32 ? 1 : v >= INT8_MIN ? 2 : v >= INT16_MIN ? 3 : v >= INT32_MIN ? 5 : 9;
    }
    case Type::number_float: return 9;
    case Type::string: return str_size(value.get_ptr<const nlohmann::json::string_t*>()->size());
    case Type::binary: {
      const std::size_t n = value.get_binary().size();
      return (n <= 0xff ? 2 : n <= 0xffff ? 3 : 5) + n;
    }
    case Type::array: {
      const auto& elements = *value.get_ptr<const nlohmann::json::array_t*>();
      std::size_t size = header_size(elements.size());
      for (const auto& element : elements) {
        const auto element_size = json_size(element, budget, enclosing + 1);
        if (!element_size) return std::nullopt;
        size += *element_size;
      }
      return size;
    }
    case Type::object: {
      const auto& members = *value.get_ptr<const nlohmann::json::object_t*>();
      std::size_t size = header_size(members.size());
      for (const auto& [key, member] : members) {
        if (budget.nodes == 0) return std::nullopt;
        --budget.nodes;
        const auto member_size = json_size(member, budget, enclosing + 1);
        if (!member_size) return std::nullopt;
        size += str_size(key.size()) + *member_size;
      }
      return size;
    }
  }
  return 1;
}

}  // namespace zov::msgpack
