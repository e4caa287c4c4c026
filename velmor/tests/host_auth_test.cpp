#include <gtest/gtest.h>

#include "velmor/host_auth.hpp"
#include "zov/core/crypto.hpp"

namespace zov::velmor {
namespace {

NativeHostState state_with_token(bool require_auth = true) {
  NativeHostState state;
  state.manager.config.runtime_id = "0123456789abcdef";
  state.api_token = compute_api_token("run-secret");
  state.require_auth = require_auth;
  state.base_url = "http://127.0.0.1:4100";
  state.allowed_origins = {"http://127.0.0.1:8765"};
  return state;
}

http::Headers headers(std::vector<std::pair<std::string, std::string>> fields) {
  http::Headers out;
  for (auto& [name, value] : fields) out.add(std::move(name), std::move(value));
  return out;
}

TEST(HostAuth, TokenIsTheHexMacOfTheLabelUnderTheSecret) {
  const std::string token = compute_api_token("run-secret");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token, to_hex(hmac_sha256("run-secret", "zez")));
  EXPECT_EQ(token, compute_api_token("run-secret"));
  EXPECT_NE(token, compute_api_token("other-secret"));
}

TEST(HostAuth, RequestHeaderCases) {
  const auto state = state_with_token();
  const std::string token = state.api_token;
  std::string wrong = token;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  const std::string missing(kMissingAuthToken);
  const std::string invalid(kInvalidAuthToken);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string refusal;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"no header", {}, missing},
      {"key header", {{"x-framework-key", token}}, ""},
      {"key header capitalised", {{"X-Framework-Key", token}}, ""},
      {"bearer", {{"Authorization", "Bearer " + token}}, ""},
      {"empty key beats a good bearer", {{"x-framework-key", ""}, {"Authorization", "Bearer " + token}}, invalid},
      {"key with a control byte falls to bearer",
       {{"x-framework-key", std::string("a\x01") + "b"}, {"Authorization", "Bearer " + token}},
       ""},
      {"lower-case scheme", {{"Authorization", "bearer " + token}}, missing},
      {"two spaces", {{"Authorization", "Bearer  " + token}}, invalid},
      {"trailing blank", {{"Authorization", "Bearer " + token + " "}}, invalid},
      {"one wrong character", {{"x-framework-key", wrong}}, invalid},
      {"short token", {{"x-framework-key", token.substr(1)}}, invalid},
  };
  for (const auto& c : cases) {
    auto refused = check_request_auth(state, headers(c.fields));
    if (c.refusal.empty()) {
      EXPECT_FALSE(refused) << c.name;
    } else {
      ASSERT_TRUE(refused) << c.name;
      EXPECT_EQ(refused->message, c.refusal) << c.name;
      EXPECT_EQ(refused->status, 403u) << c.name;
    }
  }
}

TEST(HostAuth, WithoutRequireAuthEveryRequestPasses) {
  EXPECT_FALSE(check_request_auth(state_with_token(false), headers({})));
}

TEST(HostAuth, ForeignOriginIsRefusedBeforeTheToken) {
  const auto state = state_with_token();
  const std::string token = state.api_token;
  EXPECT_FALSE(authorize_change(state, headers({{"x-framework-key", token}})));
  EXPECT_FALSE(authorize_change(state, headers({{"Origin", "http://127.0.0.1:4100"}, {"x-framework-key", token}})));
  EXPECT_FALSE(authorize_change(state, headers({{"Origin", "http://127.0.0.1:8765"}, {"x-framework-key", token}})));
  auto refused = authorize_change(state, headers({{"Origin", "http://evil.example"}, {"x-framework-key", token}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, kOriginNotAllowed);
  EXPECT_EQ(refused->status, 403u);
  EXPECT_TRUE(authorize_change(state_with_token(false), headers({{"Origin", "null"}})));
}

TEST(HostAuth, PeerPayloads) {
  const auto state = state_with_token();
  const Json good = {{"role", "peer"}, {"api_token", state.api_token}, {"runtime_id", "0123456789abcdef"}, {"pid", 7}};
  EXPECT_TRUE(peer_auth_valid(state, &good));
  EXPECT_FALSE(peer_auth_valid(state, nullptr));
  const Json array = Json::array({good});
  EXPECT_FALSE(peer_auth_valid(state, &array));
  Json no_runtime = good;
  no_runtime.erase("runtime_id");
  EXPECT_FALSE(peer_auth_valid(state, &no_runtime));
  Json numeric_token = good;
  numeric_token["api_token"] = 5;
  EXPECT_FALSE(peer_auth_valid(state, &numeric_token));
  Json other_runtime = good;
  other_runtime["runtime_id"] = "fedcba9876543210";
  EXPECT_FALSE(peer_auth_valid(state, &other_runtime));
}

TEST(HostAuth, SocketTokenFromPayloadOrHeaders) {
  const auto state = state_with_token();
  EXPECT_FALSE(check_socket_auth(state, Json{{"api_token", state.api_token}}, headers({})));
  EXPECT_FALSE(check_socket_auth(state, Json::object(), headers({{"x-framework-key", state.api_token}})));
  auto missing = check_socket_auth(state, Json::object(), headers({}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message, kMissingAuthToken);
  auto wrong = check_socket_auth(state, Json{{"api_token", "nope"}}, headers({{"x-framework-key", state.api_token}}));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->message, kInvalidAuthToken);
}

}  // namespace
}  // namespace zov::velmor
