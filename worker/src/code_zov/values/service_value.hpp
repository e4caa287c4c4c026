#pragma once
// The worker's structural value: what crosses between the app and the native services, and what
// the worker reads and writes as MessagePack.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zov::worker {

// Every operation on values bounds nesting and counts nodes.
inline constexpr std::size_t kMaxNesting = 64;
inline constexpr std::size_t kNodeBudget = 1'000'000;

struct ServiceValue;

struct Binary {
  std::string bytes;
  friend bool operator==(const Binary&, const Binary&) = default;
};

// Text that is not valid UTF-8; no producer in the worker makes one.
struct InvalidText {
  std::string bytes;
  friend bool operator==(const InvalidText&, const InvalidText&) = default;
};

struct Extension {
  std::int8_t type = 0;
  std::string data;
  friend bool operator==(const Extension&, const Extension&) = default;
};

using ValueArray = std::vector<ServiceValue>;
// Insertion or wire order, kept everywhere; keys are unique.
using ValueMap = std::vector<std::pair<std::string, ServiceValue>>;

struct ServiceValue {
  // Integers: non-negative numbers are always the unsigned form, negative ones the signed form.
  using Variant = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, float, double, std::string,
                               InvalidText, Binary, ValueArray, ValueMap, Extension>;
  Variant value;

  ServiceValue() = default;
  ServiceValue(std::monostate) {}
  ServiceValue(bool b) : value(b) {}
  ServiceValue(std::uint64_t n) : value(n) {}
  // Stored in the form the sign asks for.
  ServiceValue(std::int64_t n) {
    if (n < 0) {
      value = n;
    } else {
      value = static_cast<std::uint64_t>(n);
    }
  }
  ServiceValue(int n) : ServiceValue(static_cast<std::int64_t>(n)) {}
  ServiceValue(float f) : value(f) {}
  ServiceValue(double d) : value(d) {}
  ServiceValue(std::string s) : value(std::move(s)) {}
  ServiceValue(const char* s) : value(std::string(s)) {}
  ServiceValue(std::string_view s) : value(std::string(s)) {}
  ServiceValue(InvalidText t) : value(std::move(t)) {}
  ServiceValue(Binary b) : value(std::move(b)) {}
  ServiceValue(ValueArray a) : value(std::move(a)) {}
  ServiceValue(ValueMap m) : value(std::move(m)) {}
  ServiceValue(Extension e) : value(std::move(e)) {}

  bool is_nil() const { return std::holds_alternative<std::monostate>(value); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const ServiceValue&, const ServiceValue&) = default;
};

// The text of the first entry whose key is `key`, when the value is a map and that entry holds a
// string; nothing otherwise.
std::optional<std::string> value_map_get_str(const ServiceValue& value, std::string_view key);

// Builders for the shell host.
ServiceValue string_list_value(const std::vector<std::string>& items);
template <class Table>
ServiceValue string_table_value(const Table& table) {
  ValueMap map;
  map.reserve(table.size());
  for (const auto& [key, text] : table) map.emplace_back(key, ServiceValue(text));
  return ServiceValue(std::move(map));
}

}  // namespace zov::worker
