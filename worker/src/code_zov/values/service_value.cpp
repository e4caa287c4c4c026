/*
 * Finds a string entry in a map value by linear search, and wraps a list of strings as an array
 * value.
 */
#include "code_zov/values/service_value.hpp"

namespace zov::worker {

std::optional<std::string> value_map_get_str(const ServiceValue& value, std::string_view key) {
  const auto* entries = value.get_if<ValueMap>();
  if (entries == nullptr) return std::nullopt;
  for (const auto& [name, item] : *entries) {
    if (name != key) continue;
    if (const auto* text = item.get_if<std::string>()) return *text;
    // Keys are unique, so once this one holds something other than a string no later entry can
    // match.
    return std::nullopt;
  }
  return std::nullopt;
}

ServiceValue string_list_value(const std::vector<std::string>& items) {
  ValueArray out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return ServiceValue(std::move(out));
}

}  // namespace zov::worker
