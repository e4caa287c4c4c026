#pragma once
// Table helpers: a record decoded from a JSON value, JSON text or a query, shown as
// "ok <record as compact JSON>" or as the failure text.

#include <string>
#include <string_view>

#include "request_types/decode.hpp"

namespace zov::server::records::testing {

inline Json json(std::string_view text) {
  auto value = json_text::parse(text);
  return value ? std::move(*value) : Json("<not JSON: " + value.error().to_string() + ">");
}

template <class R>
std::string shown(const Decoded<R>& record, bool with_path = false) {
  return record ? "ok " + to_compact(show(*record)) : record.error().text(with_path);
}

template <class R>
std::string from_value_text(std::string_view input) {
  return shown<R>(from_value<R>(json(input)));
}

template <class R>
std::string from_body(std::string_view input) {
  return shown<R>(from_text<R>(input), true);
}

template <class R>
std::string from_document(std::string_view input) {
  return shown<R>(from_text<R>(input));
}

struct Row {
  std::string input;
  std::string expected;
};

}  // namespace zov::server::records::testing
