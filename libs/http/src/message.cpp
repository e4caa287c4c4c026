/*
 * Keeps headers as a flat list in insertion order, matched by name without regard to ASCII case,
 * and builds plain responses from a status and a body.
 */
#include "zov/http/message.hpp"

#include <algorithm>

#include "zov/core/text.hpp"

namespace zov::http {

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // Drops every field of that name, so the new one stands alone at the end; `name` is moved from
  // only after this has read it.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return ascii_iequals(f.first, name); });
}

// The first match wins; the view points into the stored field, so changing the list can invalidate
// it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (ascii_iequals(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_)
    if (ascii_iequals(n, name)) out.push_back(v);
  return out;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::json_text(unsigned status, std::string compact_json) {
  return text(status, std::move(compact_json), "application/json");
}

// Tab, bytes from 0x80 up and an empty value pass; CR, LF and NUL do not.
bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

}  // namespace zov::http
