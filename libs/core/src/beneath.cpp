#include "zov/core/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace zov {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxLinks = 40;

using Names = std::vector<std::string>;

std::unexpected<BeneathError> failed(int errnum) { return std::unexpected(BeneathError{false, errnum}); }
std::unexpected<BeneathError> leads_out() { return std::unexpected(BeneathError{true, 0}); }

// Appends the names of `text` to `names`: empty names and "." dropped, ".." taking the last one
// away. False when ".." climbs above where `names` began and `floor` is not "/" (where ".." stays).
bool append_names(Names& names, std::string_view text, bool floor_is_slash) {
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t slash = std::min(text.find('/', at), text.size());
    const std::string_view name = text.substr(at, slash - at);
    at = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name != "..") {
      names.emplace_back(name);
    } else if (!names.empty()) {
      names.pop_back();
    } else if (!floor_is_slash) {
      return false;
    }
  }
  return true;
}

// The names of an absolute link's target below the root, or none when it lies elsewhere. The root
// is compared as named and as its real path, either of which a link may spell.
std::optional<Names> names_below_root(const std::filesystem::path& root, std::string_view target) {
  Names absolute;
  append_names(absolute, target, true);
  auto strip = [&](std::string_view prefix_text) -> std::optional<Names> {
    Names prefix;
    append_names(prefix, prefix_text, true);
    if (prefix.size() > absolute.size() || !std::equal(prefix.begin(), prefix.end(), absolute.begin())) {
      return std::nullopt;
    }
    return Names(absolute.begin() + static_cast<std::ptrdiff_t>(prefix.size()), absolute.end());
  };
  if (auto below = strip(root.native())) return below;
  char real[PATH_MAX];
  if (!::realpath(root.c_str(), real)) return std::nullopt;
  return strip(real);
}

std::expected<std::string, int> read_link(int dir, const char* name) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
  if (n < 0) return std::unexpected(errno);
  // A target as long as the buffer may have been cut: the kernel refuses such paths anyway.
  if (static_cast<std::size_t>(n) >= text.size()) return std::unexpected(ENAMETOOLONG);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

}  // namespace

std::expected<EntryBeneath, BeneathError> reach_beneath(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative, LinksOnTheWay links,
                                                        LastLink last) {
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return failed(errno);
  const bool root_is_slash = root == "/";
  Names names;
  if (!append_names(names, relative.native(), root_is_slash)) return leads_out();
  int followed = 0;
  // Each round walks from the root; a link rewrites the names and starts the next round.
  for (;;) {
    Fd here;
    const auto at = [&] { return here.valid() ? here.get() : top.get(); };
    std::optional<Names> rewritten;
    for (std::size_t i = 0; i < names.size() && !rewritten; ++i) {
      const bool is_last = i + 1 == names.size();
      const char* name = names[i].c_str();
      if (is_last && last == LastLink::entry) break;
      if (!is_last) {
        Fd next(::openat(at(), name, kFolderFlags));
        if (next.valid()) {
          here = std::move(next);
          continue;
        }
        if (errno != ELOOP && errno != ENOTDIR) return failed(errno);
      }
      struct stat st {};
      if (::fstatat(at(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (is_last && errno == ENOENT) break;
        return failed(errno);
      }
      if (!S_ISLNK(st.st_mode)) {
        if (is_last) break;
        return failed(ENOTDIR);
      }
      if (links == LinksOnTheWay::refuse || ++followed > kMaxLinks) return failed(ELOOP);
      auto target = read_link(at(), name);
      if (!target) return failed(target.error());
      if (target->starts_with('/')) {
        rewritten = names_below_root(root, *target);
        if (!rewritten) return leads_out();
      } else {
        // The names so far are real folders, so ".." in the target is their parent.
        rewritten.emplace(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i));
        if (!append_names(*rewritten, *target, root_is_slash)) return leads_out();
      }
      rewritten->insert(rewritten->end(), names.begin() + static_cast<std::ptrdiff_t>(i) + 1, names.end());
    }
    if (!rewritten) {
      if (names.empty()) return EntryBeneath{std::move(top), "."};
      return EntryBeneath{here.valid() ? std::move(here) : std::move(top), names.back()};
    }
    names = std::move(*rewritten);
  }
}

}  // namespace zov
