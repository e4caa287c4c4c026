/*
 * Pins down how a bearer token is read from Authorization and how cookies are looked up and
 * removed when a request has several Cookie fields. The cookie test changes one header list step
 * by step, so its later checks depend on the removals before them.
 */
#include <gtest/gtest.h>

#include "zov/http/credentials.hpp"

namespace zov::http {
namespace {

// Takes the fields by value so that their strings can be moved into the header list; order and
// repeated names are kept.
Headers of(std::vector<std::pair<std::string, std::string>> fields) {
  Headers headers;
  for (auto& [name, value] : fields) headers.add(std::move(name), std::move(value));
  return headers;
}

TEST(http_credentials, bearer_token) {
  // An empty token is still a token and differs from no token at all. The field name matches in
  // either case, but the scheme must be spelled "Bearer", and a control byte in the token rejects
  // it.
  const std::vector<std::pair<Headers, std::optional<std::string_view>>> cases = {
      {of({{"Authorization", "Bearer abc"}}), "abc"},
      {of({{"authorization", "Bearer "}}), ""},
      {of({{"Authorization", "bearer abc"}}), std::nullopt},
      {of({{"Authorization", "Basic abc"}}), std::nullopt},
      {of({{"Authorization", "Bearer a\x01"}}), std::nullopt},
      {of({}), std::nullopt},
  };
  for (const auto& [headers, token] : cases) EXPECT_EQ(bearer_token(headers), token);
}

TEST(http_credentials, cookies_are_found_and_taken_out_across_fields) {
  auto headers = of({{"Host", "h"}, {"Cookie", "a=1; t=first ;b=2"}, {"X", "y"}, {"Cookie", "t=second; c"},
                     {"Cookie", "d=4"}});
  using Values = std::vector<std::string_view>;
  EXPECT_EQ(cookie_values(headers, "t"), (Values{"first", "second"}));
  EXPECT_EQ(cookie_values(headers, "b"), Values{"2"});
  EXPECT_EQ(cookie_values(headers, "c"), Values{});  // no value: no cookie
  EXPECT_EQ(cookie_values(headers, "T"), Values{});  // names are case-sensitive
  remove_cookie(headers, "t");
  // What remains of a field is joined again with "; ", which also drops the stray space after
  // "t=first". Fields are not merged: "t=second; c" becomes a field "c" in its old place.
  EXPECT_EQ(headers.get_all("cookie"), (std::vector<std::string_view>{"a=1; b=2", "c", "d=4"}));
  EXPECT_EQ(headers.get("x"), "y");
  remove_cookie(headers, "nothing");  // absent: nothing changes
  EXPECT_EQ(headers.get_all("cookie"), (std::vector<std::string_view>{"a=1; b=2", "c", "d=4"}));
  // Taking out a and then b empties the first field, and d empties the last. An emptied field
  // disappears instead of staying behind with an empty value.
  remove_cookie(headers, "a");
  remove_cookie(headers, "b");
  remove_cookie(headers, "d");
  EXPECT_EQ(headers.get_all("cookie"), std::vector<std::string_view>{"c"});
  EXPECT_EQ(headers.get("host"), "h");
}

}  // namespace
}  // namespace zov::http
