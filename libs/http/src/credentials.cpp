#include "zov/http/credentials.hpp"

#include <algorithm>

#include "zov/core/text.hpp"

namespace zov::http {
namespace {

constexpr std::string_view kBearer = "Bearer ";

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `each(name, value, piece)` for every non-empty piece between semicolons of a Cookie field;
// `value` is nullopt for a piece without '='.
template <class F>
void for_each_cookie(std::string_view field, F&& each) {
  while (!field.empty()) {
    const auto semicolon = field.find(';');
    const std::string_view piece = trim_blanks(field.substr(0, semicolon));
    field = semicolon == std::string_view::npos ? std::string_view{} : field.substr(semicolon + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) each(piece, std::optional<std::string_view>(), piece);
    else each(trim_blanks(piece.substr(0, eq)), std::optional(trim_blanks(piece.substr(eq + 1))), piece);
  }
}

}  // namespace

std::optional<std::string_view> bearer_token(const Headers& headers) {
  auto value = headers.get("authorization");
  if (!value || !value->starts_with(kBearer)) return std::nullopt;
  const bool visible = std::ranges::all_of(*value, [](char c) { return c >= 0x20 && c <= 0x7E; });
  if (!visible) return std::nullopt;
  return value->substr(kBearer.size());
}

std::vector<std::string_view> cookie_values(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> found;
  for (const auto field : headers.get_all("cookie")) {
    for_each_cookie(field, [&](std::string_view key, std::optional<std::string_view> value, std::string_view) {
      if (value && key == name) found.push_back(*value);
    });
  }
  return found;
}

void remove_cookies(Headers& headers, const std::function<bool(std::string_view name)>& removed) {
  // Only the fields that hold one change; the others, and every other field, stay as they came.
  bool found = false;
  for (const auto field : headers.get_all("cookie"))
    for_each_cookie(field, [&](std::string_view key, std::optional<std::string_view> value, std::string_view) {
      found = found || (value && removed(key));
    });
  if (!found) return;
  Headers kept;
  for (const auto& [field, value] : headers) {
    if (!ascii_iequals(field, "cookie")) {
      kept.add(field, value);
      continue;
    }
    std::string rest;
    for_each_cookie(value, [&](std::string_view key, std::optional<std::string_view> cookie, std::string_view piece) {
      if (!cookie || !removed(key)) rest += (rest.empty() ? "" : "; ") + std::string(piece);
    });
    if (!rest.empty()) kept.add(field, std::move(rest));
  }
  headers = std::move(kept);
}

void remove_cookie(Headers& headers, std::string_view name) {
  remove_cookies(headers, [name](std::string_view key) { return key == name; });
}

}  // namespace zov::http
