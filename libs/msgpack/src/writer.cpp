#include "zov/msgpack/writer.hpp"

#include <bit>
#include <cstring>

namespace zov::msgpack {

template <class T>
void Writer::big_endian(T value) {
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) byte(static_cast<std::uint8_t>(value >> shift));
}

void Writer::nil() { byte(0xc0); }

void Writer::boolean(bool value) { byte(value ? 0xc3 : 0xc2); }

void Writer::unsigned_integer(std::uint64_t value) {
  if (value < 128) {
    byte(static_cast<std::uint8_t>(value));
  } else if (value <= 0xff) {
    byte(0xcc);
    byte(static_cast<std::uint8_t>(value));
  } else if (value <= 0xffff) {
    byte(0xcd);
    big_endian(static_cast<std::uint16_t>(value));
  } else if (value <= 0xffffffffu) {
    byte(0xce);
    big_endian(static_cast<std::uint32_t>(value));
  } else {
    byte(0xcf);
    big_endian(value);
  }
}

void Writer::signed_integer(std::int64_t value) {
  if (value >= 0) return unsigned_integer(static_cast<std::uint64_t>(value));
  if (value >= -32) {
    byte(static_cast<std::uint8_t>(value));
  } else if (value >= INT8_MIN) {
    byte(0xd0);
    byte(static_cast<std::uint8_t>(value));
  } else if (value >= INT16_MIN) {
    byte(0xd1);
    big_endian(static_cast<std::uint16_t>(value));
  } else if (value >= INT32_MIN) {
    byte(0xd2);
    big_endian(static_cast<std::uint32_t>(value));
  } else {
    byte(0xd3);
    big_endian(static_cast<std::uint64_t>(value));
  }
}

void Writer::float32(float value) {
  byte(0xca);
  big_endian(std::bit_cast<std::uint32_t>(value));
}

void Writer::float64(double value) {
  byte(0xcb);
  big_endian(std::bit_cast<std::uint64_t>(value));
}

void Writer::str(std::string_view bytes) {
  const auto n = bytes.size();
  if (n < 32) {
    byte(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    byte(0xd9);
    byte(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    byte(0xda);
    big_endian(static_cast<std::uint16_t>(n));
  } else {
    byte(0xdb);
    big_endian(static_cast<std::uint32_t>(n));
  }
  out_.append(bytes);
}

void Writer::bin(std::string_view bytes) {
  const auto n = bytes.size();
  if (n <= 0xff) {
    byte(0xc4);
    byte(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    byte(0xc5);
    big_endian(static_cast<std::uint16_t>(n));
  } else {
    byte(0xc6);
    big_endian(static_cast<std::uint32_t>(n));
  }
  out_.append(bytes);
}

void Writer::array_header(std::uint32_t count) {
  if (count < 16) {
    byte(static_cast<std::uint8_t>(0x90 | count));
  } else if (count <= 0xffff) {
    byte(0xdc);
    big_endian(static_cast<std::uint16_t>(count));
  } else {
    byte(0xdd);
    big_endian(count);
  }
}

void Writer::map_header(std::uint32_t count) {
  if (count < 16) {
    byte(static_cast<std::uint8_t>(0x80 | count));
  } else if (count <= 0xffff) {
    byte(0xde);
    big_endian(static_cast<std::uint16_t>(count));
  } else {
    byte(0xdf);
    big_endian(count);
  }
}

void Writer::ext(std::int8_t type, std::string_view data) {
  const auto n = data.size();
  const auto t = static_cast<std::uint8_t>(type);
  switch (n) {
    case 1: byte(0xd4); break;
    case 2: byte(0xd5); break;
    case 4: byte(0xd6); break;
    case 8: byte(0xd7); break;
    case 16: byte(0xd8); break;
    default:
      if (n <= 0xff) {
        byte(0xc7);
        byte(static_cast<std::uint8_t>(n));
      } else if (n <= 0xffff) {
        byte(0xc8);
        big_endian(static_cast<std::uint16_t>(n));
      } else {
        byte(0xc9);
        big_endian(static_cast<std::uint32_t>(n));
      }
  }
  byte(t);
  out_.append(data);
}

void Writer::json(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded: nil(); break;
    case Type::boolean: boolean(value.get<bool>()); break;
    case Type::number_unsigned: unsigned_integer(value.get<std::uint64_t>()); break;
    case Type::number_integer: signed_integer(value.get<std::int64_t>()); break;
    case Type::number_float: float64(value.get<double>()); break;
    case Type::string: str(value.get_ref<const std::string&>()); break;
    case Type::binary: {
      const auto& b = value.get_binary();
      bin(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    case Type::array:
      array_header(static_cast<std::uint32_t>(value.size()));
      for (const auto& element : value) json(element);
      break;
    case Type::object:
      // nlohmann::json keeps members in a std::map: ascending byte order already.
      map_header(static_cast<std::uint32_t>(value.size()));
      for (const auto& [key, member] : value.items()) {
        str(key);
        json(member);
      }
      break;
  }
}

}  // namespace zov::msgpack
