#pragma once
// The JSON document types and their text forms.

#include <nlohmann/json.hpp>
#include <string>

namespace zov {

using Json = nlohmann::json;                 // objects sort their keys
using OrderedJson = nlohmann::ordered_json;  // objects keep insertion order

// Compact text; invalid UTF-8 inside strings and keys becomes U+FFFD instead of throwing.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// Indented by two spaces, for state files people may read; same UTF-8 handling.
std::string to_pretty(const Json& value);

}  // namespace zov
