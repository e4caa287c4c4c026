/*
 * Turns the asset router's query paths into small records for the app, and the app's answers into
 * HTTP responses. Grammar and icon queries are first held to limits of their own, and a text that
 * breaks one is answered 400 without asking the app. Every record then goes through ask_app, where
 * the serving coroutine waits for the answer. A refusal and an unusable answer end in the same
 * fixed response for a path, so the app's own error text does not reach the client.
 */
#include "web/asset_queries.hpp"

#include <array>
#include <set>

#include "code_zov/values/json_values.hpp"
#include "zov/http/compression.hpp"
#include "zov/url/form.hpp"

namespace zov::worker {
namespace {

// Inclusive: an icon of exactly 1,048,576 bytes still passes, one byte more is answered 404.
constexpr std::size_t kIconLimit = 1'048'576;
constexpr std::array<std::string_view, 5> kIconTypes = {"image/svg+xml", "image/png", "image/gif", "image/jpeg",
                                                         "image/webp"};

// max_text bounds the query before it is decoded; the value bounds are inclusive byte counts of
// each decoded value.
struct QueryRules {
  std::size_t max_text;
  std::set<std::string_view> keys;
  std::size_t min_value;
  std::size_t max_value;
};

// The pairs of a query that keeps every rule; none otherwise.
std::optional<std::map<std::string, std::string>> read_query(std::string_view text, const QueryRules& rules) {
  if (text.size() > rules.max_text) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto& [key, value] : url::parse_form_urlencoded(text)) {
    // A repeated key is refused rather than merged, so id=a&id=b gives none. A key that is merely
    // absent goes unnoticed here, and callers must check for it.
    if (!rules.keys.contains(key) || out.contains(key)) return std::nullopt;
    if (value.size() < rules.min_value || value.size() > rules.max_value) return std::nullopt;
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// Uppercase digits are refused, so a digest has a single accepted spelling.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

ServiceValue record(std::initializer_list<std::pair<const char*, std::string>> members) {
  ValueMap map;
  for (const auto& [key, value] : members) map.emplace_back(key, ServiceValue(value));
  return ServiceValue(std::move(map));
}

// The answer as JSON text; none when it has no JSON form.
std::optional<std::string> json_text_of(const ServiceValue& answer) {
  auto json = service_value_to_json(answer);
  if (!json) return std::nullopt;
  return json->dump();
}

// Takes the state by reference, so the calling coroutine must hold its shared_ptr until the await
// ends, as the serve functions do.
asio::awaitable<Result<ServiceValue>> ask_app(const AssetRouterState& state, ServiceValue query, DomainLane lane) {
  auto admitting = state.admission->admit(std::move(query), lane);
  auto answer = co_await std::move(admitting);
  co_return answer;
}

}  // namespace

std::optional<AssetQuery> asset_query_kind(std::string_view path) {
  if (path == "/textmate/grammar") return AssetQuery::grammar;
  if (path == "/extensions/icon") return AssetQuery::icon;
  if (path == "/__zov/runtime/loop") return AssetQuery::loop;
  return std::nullopt;
}

Result<ServiceValue> parse_grammar_query(std::string_view query) {
  auto pairs = read_query(query, {8192, {"id", "revision", "sha256"}, 0, 2048});
  if (!pairs) return fail("invalid grammar query");
  // operator[] adds an empty string for a missing key, so absent and empty are treated alike:
  // id=a&revision=1 passes with an empty sha256, while id=a alone is refused below.
  auto id = (*pairs)["id"];
  auto revision = (*pairs)["revision"];
  auto sha256 = (*pairs)["sha256"];
  if (id.empty() || revision.empty()) return fail("invalid grammar query");
  if (!sha256.empty() && !is_lower_hex_digest(sha256)) return fail("invalid grammar query");
  return record({{"kind", "grammar"}, {"id", id}, {"revision", revision}, {"sha256", sha256}});
}

Result<ServiceValue> parse_icon_query(std::string_view query) {
  auto pairs = read_query(query, {1024, {"id", "version"}, 1, 256});
  // The minimum length of 1 has already refused empty values, so only presence is left to check.
  if (!pairs || !pairs->contains("id") || !pairs->contains("version")) return fail("invalid icon query");
  return record({{"kind", "extension_icon"}, {"id", pairs->at("id")}, {"version", pairs->at("version")}});
}

http::Response build_icon_response(const ServiceValue& answer) {
  const auto* map = answer.get_if<ValueMap>();
  const Binary* content = nullptr;
  const std::string* mime = nullptr;
  if (map != nullptr) {
    for (const auto& [key, value] : *map) {
      // The pointer leads into the answer, or is null when the member has another type, so the 404
      // below covers a wrong type as well as a missing member.
      if (key == "content" && content == nullptr) content = value.get_if<Binary>();
      if (key == "mime" && mime == nullptr) mime = value.get_if<std::string>();
    }
  }
  const bool known_type =
      mime != nullptr && std::find(kIconTypes.begin(), kIconTypes.end(), std::string_view(*mime)) != kIconTypes.end();
  if (content == nullptr || !known_type || content->bytes.size() > kIconLimit) {
    return json_detail_response(404, "Icon unavailable");
  }
  http::Response response;
  response.status = 200;
  response.headers.set("content-type", *mime);
  response.headers.set("cache-control", "no-store");
  response.headers.set("x-content-type-options", "nosniff");
  // SVG is an accepted type and can carry script; sandbox and default-src 'none' keep it from
  // running script or loading resources when the icon is opened as a document, while inline styles
  // still apply.
  response.headers.set("content-security-policy", "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  response.body = content->bytes;
  return response;
}

// State and text are taken by value so that they live in the coroutine frame across the
// suspensions.
asio::awaitable<http::Response> serve_asset_query(std::shared_ptr<const AssetRouterState> state, AssetQuery query,
                                                  std::string query_text) {
  switch (query) {
    case AssetQuery::grammar: {
      auto parsed = parse_grammar_query(query_text);
      if (!parsed) co_return json_detail_response(400, "Invalid grammar query");
      auto asking = ask_app(*state, std::move(*parsed), DomainLane::event);
      auto answer = co_await std::move(asking);
      if (!answer) co_return json_detail_response(409, "Grammar resource unavailable or superseded");
      auto text = json_text_of(*answer);
      if (!text) co_return json_detail_response(409, "Grammar resource unavailable or superseded");
      auto response = http::Response::json_text(200, std::move(*text));
      response.headers.set("cache-control", "no-store");
      http::mark_compressible(response);
      co_return response;
    }
    case AssetQuery::icon: {
      auto parsed = parse_icon_query(query_text);
      if (!parsed) co_return json_detail_response(400, "Invalid icon query");
      auto asking = ask_app(*state, std::move(*parsed), DomainLane::event);
      auto answer = co_await std::move(asking);
      if (!answer) co_return json_detail_response(404, "Icon unavailable");
      co_return build_icon_response(*answer);
    }
    case AssetQuery::loop: {
      auto asking = ask_app(*state, record({{"kind", "loop"}}), DomainLane::lifecycle);
      auto answer = co_await std::move(asking);
      if (!answer) co_return json_detail_response(503, "Domain loop unavailable");
      auto text = json_text_of(*answer);
      if (!text) co_return json_detail_response(503, "Domain loop unavailable");
      co_return http::Response::json_text(200, std::move(*text));
    }
  }
  // Reached only by a value outside the enumerators, as each case returns.
  co_return json_detail_response(404, "Not Found");
}

asio::awaitable<http::Response> serve_theme_query(std::shared_ptr<const AssetRouterState> state,
                                                  std::string extension, std::string file) {
  auto asking = ask_app(*state, record({{"kind", "theme"}, {"extension", extension}, {"file", file}}),
                        DomainLane::event);
  auto answer = co_await std::move(asking);
  // A nil answer counts as success in the Result, so it needs its own test to become a 404.
  if (!answer || answer->is_nil()) co_return json_detail_response(404, "Not Found");
  auto text = json_text_of(*answer);
  if (!text) co_return json_detail_response(404, "Not Found");
  co_return http::Response::json_text(200, std::move(*text));
}

}  // namespace zov::worker
