/*
 * Checks how environment variables decide the server's directories, comparing the resolved paths
 * or the exact error text. Each case builds a ScopedEnv that clears the names in kCleared and sets
 * its own values, and it must exist before the path functions are called. Two tests walk tables,
 * one of environments that resolve and one of environments that are refused. The last covers the
 * shells directories, whose base falls back to the cache root.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/zov_paths.hpp"
#include "scoped_env.hpp"

namespace zov::server {
namespace {

// Whatever the cases set has to be covered here, or a value from the machine running the tests
// would change the expected paths.
const std::vector<std::string> kCleared = {"ZOV_", "XDG_", "HOME", "TMPDIR", "ANDROID_", "PREFIX",
                                           "FRAMEWORK_SHELLS_"};

// The fallback runtime directory ends in the effective uid, so its expected text is built at run
// time: uid 1000 gives "/tmp/zov-1000".
std::string euid() { return std::to_string(::geteuid()); }

struct RootsCase {
  std::map<std::string, std::string> env;
  std::string cache, data, config, runtime;
};

TEST(ZovPaths, Roots) {
  const std::string u = euid();
  // A ZOV_ variable wins and is used as it stands once trimmed (" /d " gives "/d"); an XDG_ one
  // gets "/zov" appended; a blank one counts as unset. Without either, the runtime directory goes
  // under TMPDIR, then PREFIX + "/tmp", then /tmp. PREFIX counts only with a sign of Android:
  // "/opt/usr" alone is ignored, but is used once ANDROID_ROOT is set.
  const std::vector<RootsCase> cases = {
      {{{"HOME", "/home/u"}}, "/home/u/.cache/zov", "/home/u/.local/share/zov", "/home/u/.config/zov", "/tmp/zov-" + u},
      {{{"HOME", "/home/u"}, {"ZOV_CACHE_HOME", "/x"}}, "/x", "/home/u/.local/share/zov", "/home/u/.config/zov",
       "/tmp/zov-" + u},
      {{{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/x"}}, "/x/zov", "/home/u/.local/share/zov", "/home/u/.config/zov",
       "/tmp/zov-" + u},
      {{{"HOME", "/home/u"}, {"ZOV_CACHE_HOME", "   "}, {"XDG_CACHE_HOME", "/x"}}, "/x/zov",
       "/home/u/.local/share/zov", "/home/u/.config/zov", "/tmp/zov-" + u},
      {{{"HOME", "/home/u"}, {"ZOV_DATA_HOME", " /d "}, {"XDG_CONFIG_HOME", "/c"}}, "/home/u/.cache/zov", "/d",
       "/c/zov", "/tmp/zov-" + u},
      {{{"HOME", "/home/u"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/home/u/.cache/zov", "/home/u/.local/share/zov",
       "/home/u/.config/zov", "/run/user/1000/zov"},
      {{{"HOME", "/home/u"}, {"ZOV_RUNTIME_HOME", "/r"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}}, "/home/u/.cache/zov",
       "/home/u/.local/share/zov", "/home/u/.config/zov", "/r"},
      {{{"HOME", "/home/u"}, {"TMPDIR", "/data/tmp"}}, "/home/u/.cache/zov", "/home/u/.local/share/zov",
       "/home/u/.config/zov", "/data/tmp/zov-" + u},
      {{{"HOME", "/home/u"}, {"PREFIX", "/data/data/com.termux/files/usr"}}, "/home/u/.cache/zov",
       "/home/u/.local/share/zov", "/home/u/.config/zov", "/data/data/com.termux/files/usr/tmp/zov-" + u},
      {{{"HOME", "/home/u"}, {"PREFIX", "/opt/usr"}}, "/home/u/.cache/zov", "/home/u/.local/share/zov",
       "/home/u/.config/zov", "/tmp/zov-" + u},
      {{{"HOME", "/home/u"}, {"PREFIX", "/opt/usr"}, {"ANDROID_ROOT", "/system"}}, "/home/u/.cache/zov",
       "/home/u/.local/share/zov", "/home/u/.config/zov", "/opt/usr/tmp/zov-" + u},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env(kCleared, c.env);
    auto paths = resolve_server_paths();
    ASSERT_TRUE(paths) << paths.error().message();
    EXPECT_EQ(paths->cache_dir, c.cache);
    EXPECT_EQ(paths->data_dir, c.data);
    EXPECT_EQ(paths->config_dir, c.config);
    EXPECT_EQ(paths->runtime_dir, c.runtime);
  }
}

TEST(ZovPaths, Failures) {
  // The message names the variable at fault. HOME is reported with the cache suffix already
  // joined: unset it reads as ".", giving "./.cache", while empty it gives ".cache". A blank
  // TMPDIR is an error that keeps its spaces, unlike a blank ZOV_ variable.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"HOME", "/h"}, {"ZOV_CACHE_HOME", "rel"}}, "ZOV_CACHE_HOME must be an absolute path: rel"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}}, "XDG_DATA_HOME must be an absolute path: rel"},
      {{}, "HOME must be an absolute path: ./.cache"},
      {{{"HOME", ""}}, "HOME must be an absolute path: .cache"},
      {{{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "run"}}, "XDG_RUNTIME_DIR must be an absolute path: run"},
      {{{"HOME", "/h"}, {"TMPDIR", "  "}}, "platform temporary directory must be an absolute path:   "},
      {{{"HOME", "/h"}, {"ANDROID_DATA", "/data"}, {"PREFIX", "usr"}}, "PREFIX must be an absolute path: usr"},
  };
  for (const auto& [values, message] : cases) {
    testing::ScopedEnv env(kCleared, values);
    auto paths = resolve_server_paths();
    ASSERT_FALSE(paths) << message;
    EXPECT_EQ(paths.error().message(), message);
    // Asking for the data directory alone still fails when another root is bad, such as a relative
    // ZOV_CACHE_HOME.
    auto data = zov_data_dir();
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().message(), "invalid ZOV path configuration: " + message);
  }
}

TEST(ZovPaths, VelmorShellsDirs) {
  {
    testing::ScopedEnv env(kCleared, {{"HOME", "/h"}, {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", "  abc "}});
    auto dirs = velmor_shells_dirs();
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->base_dir, "/h/.cache/zov/framework_shells");
    EXPECT_EQ(dirs->repo_fingerprint, "abc");
  }
  {
    // The base directory is taken raw and never needs the other roots.
    testing::ScopedEnv env(kCleared, {{"FRAMEWORK_SHELLS_BASE_DIR", " rel "}, {"FRAMEWORK_SHELLS_REPO_FINGERPRINT", " "}});
    // HOME is unset here, so success shows that the cache root was not resolved. The blank
    // fingerprint becomes no value.
    auto dirs = velmor_shells_dirs();
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->base_dir, " rel ");
    EXPECT_FALSE(dirs->repo_fingerprint);
  }
  {
    testing::ScopedEnv env(kCleared, {});
    auto dirs = velmor_shells_dirs();
    ASSERT_FALSE(dirs);
    EXPECT_EQ(dirs.error().message(), "invalid ZOV path configuration: HOME must be an absolute path: ./.cache");
  }
}

}  // namespace
}  // namespace zov::server
