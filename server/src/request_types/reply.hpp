#pragma once
// Reply records become JSON objects field by field: members are kept in name order
// (the JSON value's own order), an absent optional field is either left out or written
// as null as its record decides, and the first failing field drops the whole object.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::server::records {

// The `kind` of a search result item.
enum class SearchFileKind { file, dir };

// A record that writes itself: `Result<Json> to_reply() const`.
template <class T>
concept ReplyRecord = requires(const T& record) {
  { record.to_reply() } -> std::same_as<Result<Json>>;
};

Json reply_value(std::string_view text);
Json reply_value(bool flag);
Json reply_value(double number);  // null unless finite
Json reply_value(SearchFileKind kind);
inline Json reply_value(const char* text) { return reply_value(std::string_view(text)); }
inline Json reply_value(const std::string& text) { return reply_value(std::string_view(text)); }
inline Json reply_value(const Json& value) { return value; }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
Json reply_value(T number) {
  return static_cast<std::uint64_t>(number);
}
// Signed numbers use the unsigned form unless negative.
template <std::signed_integral T>
Json reply_value(T number) {
  if (number >= 0) return static_cast<std::uint64_t>(number);
  return static_cast<std::int64_t>(number);
}

template <class T>
Result<Json> reply_json(const T& value);

template <class T>
Result<Json> reply_json(const std::optional<T>& value) {
  if (!value) return Json();
  return reply_json(*value);
}

template <class T>
Result<Json> reply_json(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& element : list) {
    auto written = reply_json(element);
    if (!written) return written;
    out.push_back(std::move(*written));
  }
  return out;
}

template <class V>
Result<Json> reply_json(const std::map<std::string, V>& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) {
    auto written = reply_json(value);
    if (!written) return written;
    out[key] = std::move(*written);
  }
  return out;
}

template <class T>
Result<Json> reply_json(const T& value) {
  if constexpr (ReplyRecord<T>) {
    return value.to_reply();
  } else {
    return reply_value(value);
  }
}

class ReplyObjectBuilder {
 public:
  // Adds a member; a name already written keeps one member holding the later value.
  // On failure the object is left as it was.
  template <class T>
  Result<void> write_field(std::string_view name, const T& value) {
    auto written = reply_json(value);
    if (!written) return std::unexpected(std::move(written.error()));
    object_[std::string(name)] = std::move(*written);
    return {};
  }

  // For fields left out when absent.
  template <class T>
  Result<void> write_if_present(std::string_view name, const std::optional<T>& value) {
    if (!value) return {};
    return write_field(name, *value);
  }

  Json finish() && { return std::move(object_); }

 private:
  Json object_ = Json::object();
};

}  // namespace zov::server::records
