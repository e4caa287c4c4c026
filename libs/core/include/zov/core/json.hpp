#pragma once
// The JSON document types and their text forms.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zov {

using Json = nlohmann::json;                 // objects sort their keys
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion order

// Compact text; invalid UTF-8 inside strings and keys becomes U+FFFD instead of throwing.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// The text of the state files people may read: two-space indentation, ": " after keys, "{}"
// and "[]" for empty containers, no final newline; floats in their shortest round-trip digits,
// written as Python's repr writes them (non-finite ones as null). Byte for byte what Python's
// json.dumps(value, indent=2, ensure_ascii=False) gives. Same UTF-8 handling as to_compact.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

// The member `key` of `object`, or nullptr when it has none (or is no object).
inline const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The value, or null when there is none.
template <class T>
Json nullable(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

}  // namespace zov
