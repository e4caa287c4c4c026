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

TEST(HostAuth, ForeignOriginIsRefused) {
  const auto state = state_with_token();
  EXPECT_FALSE(check_request_origin(state, headers({})));
  EXPECT_FALSE(check_request_origin(state, headers({{"Origin", "http://127.0.0.1:4100"}})));
  EXPECT_FALSE(check_request_origin(state, headers({{"Origin", "http://127.0.0.1:8765"}})));
  auto refused = check_request_origin(state, headers({{"Origin", "http://evil.example"}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, kOriginNotAllowed);
  EXPECT_EQ(refused->status, 403u);
  EXPECT_TRUE(check_request_origin(state_with_token(false), headers({{"Origin", "null"}})));
}

TEST(HostAuth, ScopedTokensAreOfTheSecretAndOpenOnlyTheSocket) {
  auto state = state_with_token();
  state.manager.config.secret = "run-secret";
  const std::string scoped = compute_scoped_token("run-secret", "app-worker:code_zov");
  EXPECT_TRUE(scoped.starts_with("app-worker:code_zov."));
  EXPECT_EQ(verify_scoped_token("run-secret", scoped), "app-worker:code_zov");
  std::string forged = scoped;
  forged.back() = forged.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string token;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"scoped", scoped, true},
      {"other scope, same mac", "app-worker:other" + scoped.substr(scoped.rfind('.')), false},
      {"one digit changed", forged, false},
      {"of another secret", compute_scoped_token("other-secret", "app-worker:code_zov"), false},
      {"mac alone", scoped.substr(scoped.rfind('.') + 1), false},
      {"no scope", scoped.substr(scoped.rfind('.')), false},
      {"the api token", state.api_token, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_scoped_token("run-secret", c.token).has_value(), c.valid) << c.name;
    auto access = check_socket_auth(state, Json{{"api_token", c.token}}, headers({}));
    if (c.valid) {
      ASSERT_TRUE(access) << c.name;
      EXPECT_EQ(*access, HubAccess::scoped) << c.name;
    }
    // HTTP routes take the hub's own token only.
    EXPECT_EQ(check_request_auth(state, headers({{"x-framework-key", c.token}})).has_value(),
              c.token != state.api_token)
        << c.name;
  }
  EXPECT_FALSE(verify_scoped_token("", compute_scoped_token("", "app-worker:x")));
  EXPECT_EQ(*check_socket_auth(state, Json{{"api_token", state.api_token}}, headers({})), HubAccess::full);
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
  EXPECT_TRUE(check_socket_auth(state, Json{{"api_token", state.api_token}}, headers({})));
  EXPECT_TRUE(check_socket_auth(state, Json::object(), headers({{"x-framework-key", state.api_token}})));
  auto missing = check_socket_auth(state, Json::object(), headers({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kMissingAuthToken);
  auto wrong = check_socket_auth(state, Json{{"api_token", "nope"}}, headers({{"x-framework-key", state.api_token}}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, kInvalidAuthToken);
}

}  // namespace
}  // namespace zov::velmor
