/*
 * Turns the loosely written parts of a search request into checked values: a canonical root
 * directory, compiled glob sets, a thread count and walk options. Paths met during a walk are
 * reduced here to a form relative to that root, with forward slashes, which filters and results
 * can share. The thread default comes from an environment variable or else from the usable
 * processors. The only state kept between calls is the resolver for global excludes, guarded by a
 * mutex because it can be replaced while searches run.
 */
#include "framework_services/search/search_config.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "core/zov_paths.hpp"
#include "request_types/content_search_records.hpp"
#include "zov/core/env.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::search {
namespace {

namespace fs = std::filesystem;

constexpr const char* kThreadsVariable = "ZOV_TARNIK_SEARCH_THREADS";
constexpr std::uint64_t kMaxThreads = 64;  // as search_thread_count caps a request

// Counts the processors this thread may run on, which can be fewer than the machine has. It gives
// no value if the call fails, for example when the kernel's processor mask is larger than
// cpu_set_t.
std::optional<std::uint64_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(count);
}

// A decimal count with an optional "+", not 0 and within 64 bits.
std::optional<std::uint64_t> parse_thread_count(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a digit 5 still fits and
    // gives UINT64_MAX, while a digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// Guards the function object returned by resolver(); hold it for each read or replacement.
std::mutex resolver_mutex;
GlobalExcludesResolver& resolver() {
  static GlobalExcludesResolver current;
  return current;
}

}  // namespace

// An absent root and one of blanks only both count as missing. A relative path is resolved with
// HOME as its base, or "." if HOME is unset.
SearchResult<fs::path> resolve_search_root(const std::optional<std::string>& root) {
  if (!root) return std::unexpected(SearchError::missing_root());
  const std::string_view trimmed = trim(*root);
  if (trimmed.empty()) return std::unexpected(SearchError::missing_root());
  const auto home = env_get("HOME");
  const fs::path base = home.state == EnvValue::State::unset ? fs::path(".") : fs::path(home.value);
  const fs::path absolute = normalize_absolute_path(resolve_user_path(trimmed, base));
  std::error_code ec;
  // canonical follows symbolic links and fails if the path doesn't exist, so callers get one fixed
  // spelling of the root to compare walked paths with.
  const fs::path canonical = fs::canonical(absolute, ec);
  if (ec) return std::unexpected(SearchError::invalid_root(os_error(ec.value()).message()));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(SearchError::invalid_root("search root is not a directory: " + path_to_lossy_string(canonical)));
  }
  return canonical;
}

// The text form may differ from the real path if its bytes aren't valid UTF-8.
SearchResult<std::string> resolve_search_root_string(const std::optional<std::string>& root) {
  auto resolved = resolve_search_root(root);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return path_to_lossy_string(*resolved);
}

SearchResult<std::optional<walk::GlobSet>> build_glob_matcher(const std::vector<std::string>& patterns) {
  // No patterns at all gives an empty optional. A list of blanks only still gives a set, built
  // from no patterns, so callers can tell the two apart.
  if (patterns.empty()) return std::optional<walk::GlobSet>();
  std::vector<std::string> kept;
  for (const auto& pattern : patterns) {
    const std::string_view trimmed = trim(pattern);
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  auto set = walk::GlobSet::build(kept);
  if (!set) return std::unexpected(SearchError::invalid_pattern(std::move(set.error())));
  return std::optional<walk::GlobSet>(std::move(*set));
}

// Gives the path below the root, or no value if it lies outside. The root itself gives an empty
// string.
std::optional<std::string> normalize_search_relative_path(std::string_view root, std::string_view path) {
  auto components = [](std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
      const auto slash = text.find('/');
      const std::string_view part = text.substr(0, slash);
      if (!part.empty()) out.push_back(part);
      if (slash == std::string_view::npos) break;
      text.remove_prefix(slash + 1);
    }
    return out;
  };
  std::vector<std::string_view> rest;
  // Walked paths are the root with names appended: the common case compares one prefix.
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/' && !root.ends_with('/')) {
    rest = components(path.substr(root.size() + 1));
  } else {
    // Whole components are compared here, so "/a/bc" doesn't count as being inside "/a/b". A root
    // of "/" also comes this way, because it ends with a slash.
    const auto root_parts = components(root);
    auto path_parts = components(path);
    if (root.starts_with('/') != path.starts_with('/') || path_parts.size() < root_parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin())) {
      return std::nullopt;
    }
    rest.assign(path_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), path_parts.end());
  }
  std::string out;
  for (const auto part : rest) {
    // A ".." could lead out of the root again, so the path is refused and not resolved; "." parts
    // are simply left out.
    if (part == "..") return std::nullopt;
    if (part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  // Decoding comes last, so the comparison with the root uses the original bytes.
  out = utf8_lossy(out);
  std::ranges::replace(out, '\\', '/');
  return out;
}

SearchThreadConfig resolve_search_thread_config() {
  SearchThreadConfig config;
  config.available_parallelism = available_parallelism();
  // One processor is left free, with at least one thread: 8 processors give 7, and 1 gives 1. If
  // the number is unknown, 4 is used.
  config.calculated_search_threads =
      config.available_parallelism ? std::max<std::uint64_t>(*config.available_parallelism, 2) - 1 : 4;
  const auto variable = env_get(kThreadsVariable);
  const auto accepted =
      variable.state == EnvValue::State::text ? parse_thread_count(variable.value) : std::optional<std::uint64_t>();
  // An unusable value of the variable is treated as if it were unset. A value of 200 gives a
  // default of 64, while tarnik_env_search_threads still shows the 200.
  if (accepted) {
    config.default_search_threads = std::min(*accepted, kMaxThreads);
    config.tarnik_env_search_threads = accepted;
    config.source = "tarnikEnv";
  } else {
    config.default_search_threads = config.calculated_search_threads;
    config.source = "availableParallelismMinusOne";
  }
  return config;
}

std::uint64_t effective_search_threads(std::optional<std::uint64_t> requested) {
  // The configuration is only read when the request leaves the choice to it.
  const bool by_default = !requested || *requested == 0;
  return records::search_thread_count(requested, by_default ? resolve_search_thread_config().default_search_threads : 0);
}

// Global excludes are looked up only when ignore files are honoured.
walk::WalkOptions search_walk_options(bool hidden, bool ignore_files) {
  walk::WalkOptions options;
  options.hidden = hidden;
  options.ignore_files = ignore_files;
  if (ignore_files) {
    GlobalExcludesResolver current;
    {
      std::lock_guard lock(resolver_mutex);
      // The resolver is copied under the lock and called after its release. A slow one then holds
      // up nobody, and one that calls set_global_excludes_resolver doesn't lock up on the mutex.
      current = resolver();
    }
    options.global_excludes = current ? current() : walk::default_global_excludes();
  }
  return options;
}

// An empty function restores the default excludes. Searches that have already fetched their
// options keep the old ones.
void set_global_excludes_resolver(GlobalExcludesResolver resolver_fn) {
  std::lock_guard lock(resolver_mutex);
  resolver() = std::move(resolver_fn);
}

}  // namespace zov::server::search
