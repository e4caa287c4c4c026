// Runtime configuration: base directory, fingerprint, stored secret, child settings.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "scoped_env.hpp"
#include "support.hpp"
#include "velmor/api_token.hpp"
#include "velmor/config.hpp"
#include "zov/core/crypto.hpp"

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using test::TempDir;

const std::vector<std::string> kVelmorVars = {"FRAMEWORK_SHELLS_", "FWSCHILD", "ZV_"};

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

mode_t file_mode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RuntimeConfig, DefaultsComeFromHomeAndTheCurrentDirectory) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "h");
  fs::create_directories(tmp.path() / "w");
  ScopedEnv env(kVelmorVars, {{"HOME", (tmp.path() / "h").string()}});
  ScopedCwd cwd(tmp.path() / "w");

  auto config = resolve_runtime_config({});
  ASSERT_TRUE(config) << config.error().report();
  EXPECT_EQ(config->base_dir, tmp.path() / "h" / ".cache" / "framework_shells");
  const std::string fingerprint = sha256_hex((tmp.path() / "w").string()).substr(0, 16);
  EXPECT_EQ(config->repo_fingerprint, fingerprint);
  EXPECT_EQ(std::string(std::getenv("FRAMEWORK_SHELLS_REPO_FINGERPRINT")), fingerprint);
  EXPECT_TRUE(config->secret.starts_with("temporary_secret_"));
  EXPECT_EQ(config->secret.size(), 33u);
  EXPECT_EQ(config->runtime_id, sha256_hex(config->secret).substr(0, 16));
  EXPECT_EQ(config->secret_path, config->base_dir / "runtimes" / fingerprint / "secret");
  EXPECT_EQ(test::read_text(config->secret_path), config->secret);
  EXPECT_EQ(file_mode(config->secret_path), 0600);
  for (const auto* name : {"meta", "logs", "sockets"})
    EXPECT_TRUE(fs::is_directory(config->base_dir / "runtimes" / fingerprint / config->runtime_id / name)) << name;

  // A second start reads the stored secret back and lands on the same root.
  const auto before = fs::last_write_time(config->secret_path);
  auto again = resolve_runtime_config({});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->runtime_id, config->runtime_id);
  EXPECT_EQ(again->root, config->root);
  EXPECT_EQ(fs::last_write_time(config->secret_path), before);
}

TEST(RuntimeConfig, BaseDirectoryForms) {
  TempDir tmp;
  ScopedEnv env(kVelmorVars, {{"HOME", tmp.path().string()}, {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "fp"}});
  ScopedCwd cwd(tmp.path());
  struct Case {
    std::string given;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"~", tmp.path()},
      {"~/x", tmp.path() / "x"},
      {"rel/base", tmp.path() / "rel/base"},
      {"", tmp.path() / ".cache" / "framework_shells"},
      {tmp.path().string() + "/abs", tmp.path() / "abs"},
  };
  for (const auto& c : cases) {
    auto config = resolve_runtime_config({{"FRAMEWORK_SHELLS_BASE_DIR", c.given}});
    ASSERT_TRUE(config) << c.given << ": " << config.error().report();
    EXPECT_EQ(config->base_dir, c.expected) << c.given;
  }
}

TEST(RuntimeConfig, HomeIsRequiredWithoutABaseDirectory) {
  ScopedEnv env(kVelmorVars, {});
  ::unsetenv("HOME");
  auto config = resolve_runtime_config({});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "HOME is required to resolve ZEZ base dir");
}

TEST(RuntimeConfig, AllowNoFingerprintFlag) {
  TempDir tmp;
  struct Case {
    std::string flag;
    bool standalone;
  };
  for (const auto& c : std::vector<Case>{{" YES ", true}, {"on", true}, {"2", false}, {"enabled", false}}) {
    ScopedEnv env(kVelmorVars, {{"HOME", tmp.path().string()}, {"FRAMEWORK_SHELLS_ALLOW_NO_FINGERPRINT", c.flag}});
    auto fingerprint = compute_repo_fingerprint();
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(*fingerprint == "standalone_debug", c.standalone) << c.flag;
  }
}

TEST(RuntimeConfig, FingerprintFromTheMapIsNotExported) {
  TempDir tmp;
  ScopedEnv env(kVelmorVars, {{"HOME", tmp.path().string()}});
  auto config = resolve_runtime_config({{"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "given"}});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->repo_fingerprint, "given");
  EXPECT_EQ(std::getenv("FRAMEWORK_SHELLS_REPO_FINGERPRINT"), nullptr);
}

TEST(RuntimeConfig, SecretFileAndMapSecrets) {
  TempDir tmp;
  ScopedEnv env(kVelmorVars, {{"HOME", tmp.path().string()}, {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "fp"}});
  const fs::path secret = tmp.path() / ".cache/framework_shells/runtimes/fp/secret";
  fs::create_directories(secret.parent_path());
  std::ofstream(secret) << "  \n\t";
  auto generated = resolve_runtime_config({});
  ASSERT_TRUE(generated);
  EXPECT_TRUE(generated->secret.starts_with("temporary_secret_"));
  EXPECT_EQ(test::read_text(secret), generated->secret);

  // A map secret is stored and used as given, blank included; the file read back is trimmed.
  auto given = resolve_runtime_config({{"FRAMEWORK_SHELLS_SECRET", "abc "}});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->secret, "abc ");
  EXPECT_EQ(test::read_text(secret), "abc ");
  EXPECT_EQ(file_mode(secret), 0600);
  auto reread = resolve_runtime_config({});
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->secret, "abc");
  EXPECT_NE(reread->runtime_id, given->runtime_id);
}

TEST(RuntimeConfig, AChildGivenTheRuntimeIdSharesTheRootWithoutTheSecret) {
  TempDir tmp;
  ScopedEnv env(kVelmorVars, {{"HOME", tmp.path().string()}, {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "fp"}});
  auto parent = resolve_runtime_config({{"FRAMEWORK_SHELLS_SECRET", "parent-secret"}});
  ASSERT_TRUE(parent);
  auto child = resolve_runtime_config({{"FRAMEWORK_SHELLS_RUNTIME_ID", parent->runtime_id}});
  ASSERT_TRUE(child) << child.error().report();
  EXPECT_EQ(child->secret, "");
  EXPECT_EQ(child->root, parent->root);
  EXPECT_EQ(test::read_text(parent->secret_path), "parent-secret");
  // A runtime id is a folder name: nothing else passes.
  for (const auto* bad : {"../../x", "0123456789ABCDEF", "0123", "0123456789abcdefg"}) {
    auto refused = resolve_runtime_config({{"FRAMEWORK_SHELLS_RUNTIME_ID", bad}});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "FRAMEWORK_SHELLS_RUNTIME_ID must be 16 hex digits") << bad;
  }
}

TEST(RuntimeConfig, ScopedRuntimesOfOneSecretKeepFoldersOfTheirOwn) {
  TempDir tmp;
  ScopedEnv env(kVelmorVars, {{"HOME", tmp.path().string()}, {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "fp"}});
  auto unscoped = resolve_runtime_config({});
  auto one = resolve_runtime_config({}, "port 9001");
  auto other = resolve_runtime_config({}, "port 9002");
  auto again = resolve_runtime_config({}, "port 9001");
  ASSERT_TRUE(unscoped && one && other && again);
  EXPECT_EQ(one->secret, unscoped->secret);
  EXPECT_EQ(unscoped->runtime_id, sha256_hex(unscoped->secret).substr(0, 16));
  EXPECT_EQ(one->runtime_id, sha256_hex(unscoped->secret + "\nport 9001").substr(0, 16));
  EXPECT_NE(one->root, unscoped->root);
  EXPECT_NE(one->root, other->root);
  EXPECT_EQ(again->root, one->root);
  EXPECT_TRUE(fs::is_directory(one->metadata_dir));
  // A child follows the runtime id its parent gave, whatever scope it is asked for.
  auto child = resolve_runtime_config({{"FRAMEWORK_SHELLS_RUNTIME_ID", one->runtime_id}}, "port 9002");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->root, one->root);
}

TEST(RuntimeConfig, TheBaseDirectoryAndTheRuntimesFoldersAreTheUsersAlone) {
  TempDir tmp;
  const fs::path base = tmp.path() / "shells";
  fs::create_directories(base / "runtimes");
  ::chmod(base.c_str(), 0755);  // as an earlier version left it
  ::chmod((base / "runtimes").c_str(), 0775);
  ScopedEnv env(kVelmorVars, {{"FRAMEWORK_SHELLS_BASE_DIR", base.string()}, {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "fp"}});
  auto config = resolve_runtime_config({});
  ASSERT_TRUE(config);
  for (const auto& dir : {base, base / "runtimes", base / "runtimes" / "fp", config->root, config->metadata_dir,
                          config->logs_dir, config->sockets_dir})
    EXPECT_EQ(file_mode(dir), 0700) << dir;
}

TEST(RuntimeConfig, ASecretFileThatIsNotUtf8IsAReadError) {
  TempDir tmp;
  ScopedEnv env(kVelmorVars, {{"HOME", tmp.path().string()}, {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "fp"}});
  const fs::path secret = tmp.path() / ".cache/framework_shells/runtimes/fp/secret";
  fs::create_directories(secret.parent_path());
  std::ofstream(secret) << "s\xc3\xa9" "cret";  // UTF-8 beyond ASCII is fine
  auto text = resolve_runtime_config({});
  ASSERT_TRUE(text) << text.error().report();
  EXPECT_EQ(text->secret, "s\xc3\xa9" "cret");

  std::ofstream(secret) << "secret\xff\xfe";
  auto refused = resolve_runtime_config({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to read ZEZ secret " + secret.string());
  EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"stream did not contain valid UTF-8"});
  // The unreadable file is left as it was, not replaced by a new secret.
  EXPECT_EQ(test::read_text(secret), "secret\xff\xfe");
}

TEST(RuntimeConfig, ChildSettingsAndEnvironment) {
  ScopedEnv env(kVelmorVars, {});
  NativeRuntimeConfig runtime;
  runtime.secret = "s3cret";
  runtime.runtime_id = "0123456789abcdef";
  auto settings = resolve_child_settings({{"FWSCHILD", "yes"}}, runtime);
  EXPECT_EQ(settings.env_flags, (EnvMap{{"FRAMEWORK_SHELLS_ZEZ_CHILD", "1"}}));
  EXPECT_TRUE(settings.run_id.starts_with("velmor_run_"));
  EXPECT_FALSE(settings.zez_socketio_url);

  EXPECT_EQ(settings.peer_token, compute_api_token("s3cret"));

  // Children are told the runtime, never the secret.
  auto plain = resolve_child_settings({{"FRAMEWORK_SHELLS_RUN_ID", "r1"}}, runtime);
  EXPECT_EQ(build_child_zez_env(plain), (EnvMap{{"FRAMEWORK_SHELLS_RUNTIME_ID", "0123456789abcdef"},
                                                {"FRAMEWORK_SHELLS_RUN_ID", "r1"},
                                                {"FRAMEWORK_SHELLS_ZEZ_CHILD", "1"}}));

  auto urls = resolve_child_settings({{"ZV_FRAMEWORK_URL", "http://a"},
                                      {"FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL", "http://b"},
                                      {"FRAMEWORK_SHELLS_DISABLE_ZEZ_SOCKETIO_PEER", "true"}},
                                     runtime);
  auto child = build_child_zez_env(urls);
  EXPECT_EQ(child["ZV_FRAMEWORK_URL"], "http://a");
  EXPECT_EQ(child["FRAMEWORK_SHELLS_ZEZ_SOCKETIO_URL"], "http://b");
  EXPECT_EQ(child["FRAMEWORK_SHELLS_DISABLE_ZEZ_SOCKETIO_PEER"], "1");
  EXPECT_FALSE(wants_peer_client(urls));
  EXPECT_TRUE(wants_peer_client(settings));
}

TEST(RuntimeConfig, Helpers) {
  for (const auto* yes : {"1", "y", "ON", " yes ", "True"}) EXPECT_TRUE(is_truthy_flag(yes)) << yes;
  for (const auto* no : {"", "0", "2", "enabled", "no"}) EXPECT_FALSE(is_truthy_flag(no)) << no;
  EXPECT_EQ(shell_log_path_for_record("/r/meta/abc/meta.json", "abc", "stdout.log"), fs::path("/r/logs/abc.stdout.log"));
  EXPECT_EQ(shell_log_path_for_record("meta.json", "abc", "stdout.log"), std::nullopt);
}

}  // namespace
}  // namespace zov::velmor
