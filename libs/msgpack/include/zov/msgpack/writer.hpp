#pragma once
// MessagePack writer: shortest forms, into one growable buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zov::msgpack {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void nil();
  void boolean(bool value);
  void unsigned_integer(std::uint64_t value);  // shortest unsigned form
  void signed_integer(std::int64_t value);     // negative: shortest signed form; else as unsigned
  void float32(float value);
  void float64(double value);
  void str(std::string_view bytes);  // fixstr / str8 / str16 / str32 by byte length
  void bin(std::string_view bytes);
  void array_header(std::uint32_t count);
  void map_header(std::uint32_t count);
  void ext(std::int8_t type, std::string_view data);

  // null, booleans, integers (shortest), floats always as float64, strings, arrays, and objects with
  // their members in ascending byte order of the keys.
  void json(const nlohmann::json& value);
  // What a reader may take: a node per value and per object key, values inside at most `depth`
  // containers.
  struct JsonBudget {
    std::size_t nodes = SIZE_MAX;
    std::size_t depth = SIZE_MAX;
    bool too_deep = false;  // it was the depth that ran out
  };
  // The bytes json(value) writes, so that a buffer can be sized once: growing a large one step by
  // step costs a fresh copy, and fresh pages, at every step. Takes `value`'s nodes from `budget`,
  // `enclosing` being the containers around it; none once the budget runs out.
  static std::optional<std::size_t> json_size(const nlohmann::json& value, JsonBudget& budget,
                                              std::size_t enclosing = 0);
  static std::size_t str_size(std::size_t length) { return (length < 32 ? 1 : length <= 0xff ? 2 : length <= 0xffff ? 3 : 5) + length; }

 private:
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }

  std::string& out_;
};

}  // namespace zov::msgpack
