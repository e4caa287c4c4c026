#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "apps/app_bootstrap_inputs.hpp"
#include "scoped_env.hpp"
#include "zov/core/json_text.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kCleared = {"ZOV_", "XDG_", "HOME", "TMPDIR"};

class BootstrapInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zov-bootstrap-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data" / "framework");
    fs::create_directories(root_ / "config" / "framework");
  }
  void TearDown() override { fs::remove_all(root_); }

  testing::ScopedEnv env() {
    return testing::ScopedEnv(kCleared, {{"HOME", root_.string()},
                                         {"ZOV_DATA_HOME", (root_ / "data").string()},
                                         {"ZOV_CONFIG_HOME", (root_ / "config").string()}});
  }
  void store(const std::string& text) { std::ofstream(root_ / "data/framework/state_store.json") << text; }
  void settings(const std::string& text) { std::ofstream(root_ / "config/framework/settings.json") << text; }
  Json stored() {
    std::ifstream in(root_ / "data/framework/state_store.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return *json_text::parse(text);
  }

  fs::path root_;
};

TEST_F(BootstrapInputs, CodeAppTakesOverTheLegacyState) {
  auto scoped = env();
  store(R"({"app_state:file_editor_cm6":{"open":["a.txt"]},"other":1})");
  settings(R"({"debugFullStack":true})");
  auto payload = load_app_bootstrap_payload("code_zov", Json{{"id", "code_zov"}});
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ((*payload)["state"], (Json{{"open", {"a.txt"}}}));
  EXPECT_EQ((*payload)["debug_full_stack"], true);
  EXPECT_EQ((*payload)["app_id"], "code_zov");
  EXPECT_EQ(stored(), (Json{{"app_state:code_zov", {{"open", {"a.txt"}}}}, {"other", 1}}));
}

TEST_F(BootstrapInputs, StateAndFlagCases) {
  auto scoped = env();
  struct Case {
    std::optional<std::string> store, settings;
    std::string app;
    Json state;
    bool flag;
  };
  const std::vector<Case> cases = {
      {R"({"app_state:notes":[1]})", R"({"debugFullStack":"yes"})", "notes", Json{1}, false},
      {R"({"app_state:other":[1]})", std::nullopt, "notes", nullptr, false},
      {"{broken", "[1]", "notes", nullptr, false},
      {std::nullopt, R"({"debugFullStack":false})", "code_zov", nullptr, false},
      // A present target keeps its value; the legacy entry goes.
      {R"({"app_state:code_zov":2,"app_state:file_editor_cm6":3})", R"({"debugFullStack":true})", "code_zov", 2,
       true},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "data/framework/state_store.json");
    fs::remove(root_ / "config/framework/settings.json");
    if (c.store) store(*c.store);
    if (c.settings) settings(*c.settings);
    auto payload = load_app_bootstrap_payload(c.app, Json::object());
    ASSERT_TRUE(payload);
    EXPECT_EQ((*payload)["state"], c.state) << c.store.value_or("(none)");
    EXPECT_EQ((*payload)["debug_full_stack"], c.flag) << c.settings.value_or("(none)");
  }
}

TEST_F(BootstrapInputs, UnresolvableDirectoriesFail) {
  testing::ScopedEnv scoped(kCleared, {{"HOME", root_.string()}, {"ZOV_DATA_HOME", "relative"}});
  auto payload = load_app_bootstrap_payload("notes", Json::object());
  ASSERT_FALSE(payload);
  EXPECT_TRUE(payload.error().message().starts_with("invalid ZOV path configuration: ")) << payload.error().message();
}

}  // namespace
}  // namespace zov::server
