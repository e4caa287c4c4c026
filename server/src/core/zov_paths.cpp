/*
 * Turns environment variables into four directory roots, and user-typed paths into usable ones. A
 * Resolver takes one snapshot of the environment, xdg_root and runtime_root choose each root from
 * it by priority, and resolve gathers them or stops at the first failure. The public accessors
 * start this again on each call, so a changed environment shows up at the next one.
 * own_runtime_dir goes further and creates and checks the directory on disk. The two path
 * functions at the end work on text, apart from reading the current directory.
 */
#include "core/zov_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <vector>

#include "zov/core/env.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/private_files.hpp"
#include "zov/core/text.hpp"

namespace zov::server {
namespace {

namespace fs = std::filesystem;

class Resolver {
 public:
  // The snapshot is taken once per Resolver, so lookups made through set and raw during one
  // resolution agree with each other.
  Resolver() : env_(env_snapshot()) {}

  // Present and non-empty once trimmed; the trimmed value.
  std::optional<std::string> set(const std::string& name) const {
    auto it = env_.find(name);
    if (it == env_.end()) return std::nullopt;
    auto value = trim(it->second);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }

  // Unlike set, keeps the value untrimmed and counts an empty one as present. An empty HOME
  // therefore does not fall back to anything: the path becomes ".cache" and absolute refuses it
  // under the name HOME.
  std::optional<std::string> raw(const std::string& name) const {
    auto it = env_.find(name);
    return it == env_.end() ? std::nullopt : std::optional(it->second);
  }

  // The snapshot wins, and the live environment is asked only when the snapshot has no HOME. The
  // last resort "." is not absolute, so xdg_root turns it into an error instead of using the
  // current directory.
  fs::path home() const {
    if (auto h = raw("HOME")) return *h;
    if (auto live = env_get("HOME"); live.state != EnvValue::State::unset) return live.value;
    return ".";
  }

  fs::path platform_temp() const { return raw("TMPDIR").value_or("/tmp"); }

  // Either Android variable is enough. Otherwise a Termux prefix such as
  // "/data/data/com.termux/files/usr" gives the platform away.
  bool android() const {
    if (set("ANDROID_ROOT") || set("ANDROID_DATA")) return true;
    auto prefix = raw("PREFIX");
    return prefix && prefix->find("/com.termux/") != std::string::npos;
  }

 private:
  EnvMap env_;
};

// Tests only for a leading slash and does not touch the disk. The name goes into the message so
// that the user knows which variable to correct.
Result<fs::path> absolute(std::string_view name, const fs::path& path) {
  if (path.native().starts_with('/')) return path;
  return fail(std::string(name) + " must be an absolute path: " + path_to_lossy_string(path));
}

// The explicit variable names the directory itself, while the XDG variable and the home fallback
// name a parent that gets "zov" added. With XDG_CACHE_HOME=/c the result is /c/zov, but with
// ZOV_CACHE_HOME=/c it is /c. A relative value is an error and does not fall through to the next
// choice.
Result<fs::path> xdg_root(const Resolver& r, const char* explicit_var, const char* xdg_var,
                          const fs::path& home_relative) {
  if (auto value = r.set(explicit_var)) return absolute(explicit_var, *value);
  if (auto value = r.set(xdg_var)) {
    auto root = absolute(xdg_var, *value);
    if (!root) return root;
    return *root / "zov";
  }
  auto root = absolute("HOME", r.home() / home_relative);
  if (!root) return root;
  return *root / "zov";
}

Result<fs::path> runtime_root(const Resolver& r) {
  // Temporary directories are shared between users, so the folder carries the effective user id,
  // such as zov-1000. XDG_RUNTIME_DIR belongs to one user already and gets plain "zov".
  const std::string user_dir = "zov-" + std::to_string(geteuid());
  if (auto value = r.set("ZOV_RUNTIME_HOME")) return absolute("ZOV_RUNTIME_HOME", *value);
  if (auto value = r.set("XDG_RUNTIME_DIR")) {
    auto root = absolute("XDG_RUNTIME_DIR", *value);
    if (!root) return root;
    return *root / "zov";
  }
  if (auto value = r.set("TMPDIR")) {
    auto root = absolute("TMPDIR", *value);
    if (!root) return root;
    return *root / user_dir;
  }
  if (r.android()) {
    if (auto prefix = r.set("PREFIX")) {
      auto root = absolute("PREFIX", *prefix);
      if (!root) return root;
      return *root / "tmp" / user_dir;
    }
  }
  auto root = absolute("platform temporary directory", r.platform_temp());
  if (!root) return root;
  return *root / user_dir;
}

Result<ZovPaths> resolve(const Resolver& r) {
  auto cache = xdg_root(r, "ZOV_CACHE_HOME", "XDG_CACHE_HOME", ".cache");
  if (!cache) return fail(cache.error());
  auto data = xdg_root(r, "ZOV_DATA_HOME", "XDG_DATA_HOME", fs::path(".local") / "share");
  if (!data) return fail(data.error());
  auto config = xdg_root(r, "ZOV_CONFIG_HOME", "XDG_CONFIG_HOME", ".config");
  if (!config) return fail(config.error());
  auto runtime = runtime_root(r);
  if (!runtime) return fail(runtime.error());
  return ZovPaths{*cache, *data, *config, *runtime};
}

Result<ZovPaths> resolve_for_accessor() {
  auto paths = resolve_server_paths();
  if (!paths) return fail("invalid ZOV path configuration: " + paths.error().message());
  return paths;
}

}  // namespace

Result<ZovPaths> resolve_server_paths() { return resolve(Resolver()); }

Result<fs::path> own_runtime_dir() {
  auto paths = resolve_server_paths();
  if (!paths) return fail(paths.error());
  const fs::path& dir = paths->runtime_dir;
  // ENOTDIR is let through so that the checks below word the refusal when something other than a
  // folder stands at this path.
  if (const int error = create_private_directories(dir); error != 0 && error != ENOTDIR)
    return fail("failed to create " + dir.string(), os_error(error));
  struct stat info {};
  // lstat does not follow a symbolic link at the path itself, so a link to a folder fails the
  // S_ISDIR test.
  if (::lstat(dir.c_str(), &info) != 0) return fail("failed to read " + dir.string(), os_error(errno));
  // 0022 covers the write bits of group and others: mode 0755 passes, 0775 leaves 0020 and is
  // refused.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0022) != 0)
    return fail(dir.string() + " is not a folder of this user's that only this user can write to");
  return dir;
}

Result<std::filesystem::path> zov_data_dir() {
  auto paths = resolve_for_accessor();
  if (!paths) return fail(paths.error());
  return paths->data_dir;
}

Result<std::filesystem::path> zov_config_dir() {
  auto paths = resolve_for_accessor();
  if (!paths) return fail(paths.error());
  return paths->config_dir;
}

Result<VelmorShellsDirs> velmor_shells_dirs() {
  VelmorShellsDirs dirs;
  // This override is taken as given, without the absolute-path check the other roots get. When it
  // is present the ZOV paths are not resolved, so an error in them does not matter here.
  if (auto base = env_get("FRAMEWORK_SHELLS_BASE_DIR"); base.state != EnvValue::State::unset) {
    dirs.base_dir = base.value;
  } else {
    auto paths = resolve_for_accessor();
    if (!paths) return fail(paths.error());
    dirs.base_dir = paths->cache_dir / "framework_shells";
  }
  if (auto fingerprint = env_text("FRAMEWORK_SHELLS_REPO_FINGERPRINT")) {
    auto trimmed = trim(*fingerprint);
    if (!trimmed.empty()) dirs.repo_fingerprint = std::string(trimmed);
  }
  return dirs;
}

namespace {

// B, then "/" unless B is empty or already ends with one, then P; an absolute P replaces B.
std::string join_path_text(const std::string& base, std::string_view rel) {
  if (rel.starts_with('/')) return std::string(rel);
  std::string out = base;
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += rel;
  return out;
}

}  // namespace

std::filesystem::path resolve_user_path(std::string_view text, const std::filesystem::path& base) {
  if (text == "~") return base;
  // Only "~" and "~/" are special. "~bob/x" counts as an ordinary relative name below the base.
  if (text.starts_with("~/")) return join_path_text(base.native(), text.substr(2));
  if (text.starts_with('/')) return std::string(text);
  return join_path_text(base.native(), text);
}

std::filesystem::path normalize_absolute_path(const std::filesystem::path& path) {
  std::string text = path.native();
  if (!text.starts_with('/')) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    text = join_path_text(ec ? std::string(".") : cwd.native(), text);
  }
  const bool rooted = text.starts_with('/');
  // The views point into text, which must stay unchanged until the result is built. "/a/./b/../c"
  // leaves a and c, giving "/a/c".
  std::vector<std::string_view> names;
  // The bound includes text.size() so that the last component, which has no slash after it, is
  // handled. start then becomes size + 1 and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    auto slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string_view name = std::string_view(text).substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out.empty() ? std::filesystem::path("/") : std::filesystem::path(out);
}

}  // namespace zov::server
