/*
 * Carries out copy, move, create, delete and rename requests on the entries below a root folder.
 * An operation first turns the request's texts into cleaned paths, then opens the folder that
 * holds the entry, normally reached from the root, and changes the disk through that descriptor
 * plus a name. The paths kept beside the descriptors serve checks, error messages and the reply.
 * The absence checks only give an early, readable answer: the calls that create or rename are
 * exclusive and have the last word. The first FsError ends an operation, and no state is kept
 * between calls.
 */
#include "framework_services/fs/fs_mutations.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/zov_paths.hpp"
#include "request_types/reply.hpp"
#include "zov/core/beneath.hpp"
#include "zov/core/fd.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::files {
namespace {

namespace stdfs = std::filesystem;

// O_DIRECTORY makes the open fail on anything but a directory. Callers that must not follow a link
// at the last component add O_NOFOLLOW themselves.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Reads errno, so it has to run before another call can change it; code that must clean up first
// saves errno itself, as child_names does.
FsError last_error() { return FsError::os(errno); }

// How links inside a copied tree are treated: a copy copies what they point to, a move's copy
// keeps them as links.
enum class LinkCopy { content, as_link };

// The names in an open directory, "." and ".." left out. The directory is read to its end first,
// so removing entries cannot make the reading skip any.
FsResult<std::vector<std::string>> child_names(int dir_fd) {
  // closedir closes the descriptor the stream was built on, so the stream gets a duplicate and the
  // caller's dir_fd stays open. Both share one read position, which is why the stream is rewound
  // before reading: an earlier reading through dir_fd may have left it at the end.
  const int copy = ::dup(dir_fd);
  if (copy < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    // Saved first because close may overwrite errno. After a failed fdopendir the duplicate still
    // belongs to this function.
    const int err = errno;
    ::close(copy);
    return std::unexpected(FsError::os(err));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared before the call,
    // tells the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(FsError::os(err));
  return names;
}

// Returns the link's own text, not resolved. readlinkat cuts a long text without an error, so a
// result that fills the buffer may be incomplete and is read again with twice the room: with 4096
// bytes, a result of 4095 is accepted and one of 4096 leads to a try with 8192.
FsResult<std::string> read_link_at(int dir_fd, const char* name) {
  std::string text(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, text.data(), text.size());
    if (n < 0) return std::unexpected(last_error());
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// A copy source opened without blocking (a FIFO would hold the thread) and checked to be a
// regular file (a device would never end).
FsResult<Fd> open_regular_source(int dir_fd, const char* name, bool follow, const stdfs::path& shown) {
  // With `follow` false a link at `name` makes the open fail with ELOOP. With `follow` true the
  // type check below applies to what the link points to.
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return std::unexpected(last_error());
  struct stat st {};
  // The type is taken from the open descriptor, not from the name, so the file checked is the file
  // later read even if the name is replaced in between.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(FsError::invalid_input("not a regular file: " + path_to_lossy_string(shown)));
  // O_NONBLOCK was only needed for the open; it is cleared so that the copy reads with ordinary
  // blocking calls.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return fd;
}

// Copies from the current position of `from` to its end, in the kernel where that works and
// through a buffer otherwise. Neither descriptor is closed here.
FsResult<void> copy_contents(int from, int to) {
  bool ranged = true;
  std::array<char, 128 * 1024> buffer{};
  for (;;) {
    if (ranged) {
      // The null offsets make the call advance the descriptors' own positions, so the loop simply
      // repeats until it returns 0, and a later switch to read and write goes on exactly where
      // this stopped. One call asks for at most 1 GiB and may copy less.
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // These errors mean that the kernel or the file systems cannot do a ranged copy for this
      // pair, so the buffer takes over for the rest. Other errors, such as a full disk, would meet
      // the plain writes too and are returned.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return std::unexpected(last_error());
      ranged = false;
    }
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return {};
    // write may take less than it was given: if it accepts 100000 of 131072 bytes, the next round
    // writes the remaining 31072 from that offset.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      done += w;
    }
  }
}

// Creates `name` in `dst_dir` exclusively (never through a link) with the content and permission
// bits of the open regular file `source`.
FsResult<void> copy_file_into(const Fd& source, int dst_dir, const char* name) {
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return std::unexpected(last_error());
  // The lower twelve bits: read, write and execute for owner, group and others, plus set-user-ID,
  // set-group-ID and sticky.
  const mode_t bits = st.st_mode & 07777;
  // The three special bits are left out at creation and the umask may remove more. A source
  // without write permission still copies, because the mode does not limit the descriptor that
  // creates the file.
  Fd target(::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits & 0777));
  if (!target.valid()) return std::unexpected(last_error());
  if (auto copied = copy_contents(source.get(), target.get()); !copied) return copied;
  // Set after the content, since writing can clear the set-ID bits, and by fchmod, which ignores
  // the umask: a 0664 source under umask 022 is created as 0644 and ends as 0664.
  if (::fchmod(target.get(), bits) != 0) return std::unexpected(last_error());
  return {};
}

enum class EntryType { directory, file, symlink, other };

// Describes the entry itself: a link to a directory is a symlink here, so the recursive callers do
// not descend through it.
FsResult<EntryType> entry_type(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return EntryType::directory;
  if (S_ISREG(st.st_mode)) return EntryType::file;
  if (S_ISLNK(st.st_mode)) return EntryType::symlink;
  return EntryType::other;
}

// Copies the open directory `source` to the new directory `name` in `dst_parent`.
FsResult<void> copy_tree_at(const Fd& source, int dst_parent, const std::string& name, LinkCopy links,
                            const stdfs::path& shown) {
  // mkdirat fails with EEXIST if anything has the name, a dangling link included, so a tree is
  // never merged into an existing folder. The new folder's mode comes from 0777 and the umask, not
  // from the source.
  if (::mkdirat(dst_parent, name.c_str(), 0777) != 0) return std::unexpected(last_error());
  // Children are created through this descriptor; O_NOFOLLOW refuses a link put in the folder's
  // place since mkdirat.
  Fd target(::openat(dst_parent, name.c_str(), kDirFlags | O_NOFOLLOW));
  if (!target.valid()) return std::unexpected(last_error());
  auto names = child_names(source.get());
  if (!names) return std::unexpected(names.error());
  for (const auto& child : *names) {
    const char* c = child.c_str();
    const stdfs::path child_shown = shown / child;
    auto type = entry_type(source.get(), c);
    if (!type) return std::unexpected(type.error());
    FsResult<void> step;
    if (*type == EntryType::directory) {
      // O_NOFOLLOW matters although the type was just read: if the folder has become a link since,
      // the open fails and the copy ends with that error.
      Fd sub(::openat(source.get(), c, kDirFlags | O_NOFOLLOW));
      if (!sub.valid()) return std::unexpected(last_error());
      step = copy_tree_at(sub, target.get(), child, links, child_shown);
    } else if (*type == EntryType::symlink && links == LinkCopy::as_link) {
      // The text is recreated unchanged, so a relative link is read from its new place.
      auto text = read_link_at(source.get(), c);
      if (!text) return std::unexpected(text.error());
      if (::symlinkat(text->c_str(), target.get(), c) != 0) return std::unexpected(last_error());
    } else if (*type == EntryType::other) {
      return std::unexpected(FsError::invalid_input("not a regular file: " + path_to_lossy_string(child_shown)));
    } else {
      // Regular files come here, and under LinkCopy::content links as well; only for a link is
      // `follow` true. A link to a directory therefore ends the copy with "not a regular file"
      // instead of being walked.
      auto file = open_regular_source(source.get(), c, *type == EntryType::symlink, child_shown);
      if (!file) return std::unexpected(file.error());
      step = copy_file_into(*file, target.get(), c);
    }
    if (!step) return step;
  }
  return {};
}

// Removes `name` in `dir_fd`; a directory with everything below it, walked by descriptors, so a
// folder swapped for a link meanwhile is unlinked and never followed.
FsResult<void> remove_at(int dir_fd, const std::string& name) {
  // Works depth first, since a directory can only be removed once it is empty. It stops at the
  // first failure, and children removed up to then stay removed.
  const char* n = name.c_str();
  auto type = entry_type(dir_fd, n);
  if (!type) return std::unexpected(type.error());
  if (*type != EntryType::directory) {
    if (::unlinkat(dir_fd, n, 0) != 0) return std::unexpected(last_error());
    return {};
  }
  Fd dir(::openat(dir_fd, n, kDirFlags | O_NOFOLLOW));
  if (!dir.valid()) {
    // The entry was a directory a moment ago; these two errors say it is now a link or another
    // kind of file, so the name itself is unlinked. Other errors, such as missing permission, are
    // returned.
    if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(last_error());
    if (::unlinkat(dir_fd, n, 0) != 0) return std::unexpected(last_error());
    return {};
  }
  auto names = child_names(dir.get());
  if (!names) return std::unexpected(names.error());
  for (const auto& child : *names)
    if (auto removed = remove_at(dir.get(), child); !removed) return removed;
  // Fails if an entry was added after the names were read; such a newcomer is not removed.
  if (::unlinkat(dir_fd, n, AT_REMOVEDIR) != 0) return std::unexpected(last_error());
  return {};
}

// The path with its links resolved, or none when that fails, for instance because a component is
// missing. Used for comparing places, not for opening them.
std::optional<stdfs::path> real_path(const stdfs::path& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return stdfs::path(buffer);
}

// `path` (inside `root`, as resolve_fs_path gives it) reached from the root name by name: a link on
// the way leads on while it stays inside the root, one that leads out is refused.
FsResult<EntryBeneath> reach(const stdfs::path& root, const stdfs::path& path, LastLink last) {
  // The part below the root, for example "a/b" for root /srv/app and path /srv/app/a/b. A path
  // outside the root has none and gets the same answer as a link that leads out.
  const auto relative = relative_text(root, path);
  if (!relative) return std::unexpected(FsError::access_denied());
  auto reached = reach_beneath(root, *relative, LinksOnTheWay::stay_inside, last);
  if (reached) return std::move(*reached);
  if (reached.error().outside_root) return std::unexpected(FsError::access_denied());
  return std::unexpected(FsError::os(reached.error().errnum));
}

// Tells a path that leads outside from other failures, so that callers can report the first as it
// is and reword the rest.
bool refused(const FsResult<EntryBeneath>& reached) {
  return !reached && reached.error().kind == FsError::Kind::AccessDenied;
}

// The existing entry an operation changes or reads. A path that leads out is refused before
// anything is said of what lies there.
FsResult<EntryBeneath> reach_existing(const stdfs::path& root, const stdfs::path& path, LastLink last) {
  auto entry = reach(root, path, last);
  if (refused(entry)) return entry;
  // A missing entry made `reach` fail too, but this check comes first and turns the system error
  // into "path does not exist". If the path can be read after all, the error from `reach` is what
  // the caller gets.
  if (auto exists = require_existing_path(path); !exists) return std::unexpected(exists.error());
  return entry;
}

// The folder `path` inside `root`, opened; InvalidInput `not_folder` when it is none.
FsResult<Fd> open_folder(const stdfs::path& root, const stdfs::path& path, std::string_view not_folder) {
  auto entry = reach(root, path, LastLink::target);
  // Only leading out keeps its own error. A missing path, a file or a folder that cannot be opened
  // leaves `folder` invalid and yields the caller's `not_folder` text.
  if (refused(entry)) return std::unexpected(entry.error());
  Fd folder;
  if (entry) folder = Fd(::openat(entry->dir.get(), entry->name.c_str(), kDirFlags | O_NOFOLLOW));
  if (!folder.valid()) return std::unexpected(FsError::invalid_input(std::string(not_folder)));
  return folder;
}

// A source the request lets lie outside the root: found by its path, as the person named it.
FsResult<EntryBeneath> place_by_path(const stdfs::path& path) {
  // Links in the parent path are followed here. The path must have a file name, which plan_copy
  // checks before calling.
  Fd dir(::open(path.parent_path().c_str(), kDirFlags));
  if (!dir.valid()) return std::unexpected(last_error());
  return EntryBeneath{std::move(dir), path.filename().native()};
}

// Copies the entry `from` to the new `name` in the folder `into`; `follow` takes a link at
// `from` as what it points to.
FsResult<void> copy_path(const EntryBeneath& from, bool follow, LinkCopy links, int into, const std::string& name,
                         const stdfs::path& shown) {
  const int dir = from.dir.get();
  const char* source = from.name.c_str();
  struct stat st {};
  // With `follow` this sees the link's target, so the S_ISLNK branch below is reached only without
  // it.
  if (::fstatat(dir, source, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) {
    Fd folder(::openat(dir, source, kDirFlags | (follow ? 0 : O_NOFOLLOW)));
    if (!folder.valid()) return std::unexpected(last_error());
    return copy_tree_at(folder, into, name, links, shown);
  }
  if (S_ISLNK(st.st_mode)) {
    auto text = read_link_at(dir, source);
    if (!text) return std::unexpected(text.error());
    if (::symlinkat(text->c_str(), into, name.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }
  auto file = open_regular_source(dir, source, follow, shown);
  if (!file) return std::unexpected(file.error());
  return copy_file_into(*file, into, name.c_str());
}

FsResult<void> move_path(const EntryBeneath& from, int into, const std::string& name, const stdfs::path& shown) {
  // Without RENAME_NOREPLACE a rename would silently replace a file at the target. Where the
  // rename cannot be done, for example across file systems (EXDEV), the move becomes a copy
  // followed by a removal.
  if (::renameat2(from.dir.get(), from.name.c_str(), into, name.c_str(), RENAME_NOREPLACE) == 0) return {};
  // A newcomer at the target is not replaced, and the copy below would meet it as well.
  if (errno == EEXIST) return std::unexpected(last_error());
  // The source goes only once its copy is complete; a failed copy leaves it whole.
  if (auto copied = copy_path(from, false, LinkCopy::as_link, into, name, shown); !copied) return copied;
  return remove_at(from.dir.get(), from.name);
}

// Steps 1 to 4 of a copy or a move: the existing source, the destination folder and the new
// target, which must not exist and must not lie inside a source folder. A source inside the root
// is reached from it, a move's taking a link at the end as the link; one the request lets lie
// outside is taken by its path.
struct CopyPlan {
  // `source` and `target` are the paths for checks, messages and the reply; `from` and `into` hold
  // the open folders through which the operation acts.
  stdfs::path root;
  stdfs::path source;
  stdfs::path target;
  EntryBeneath from;
  Fd into;
};

// Shared by copy and move, which differ only in `source_link`. Nothing on disk is changed here, so
// a refusal at any step leaves all as it was.
FsResult<CopyPlan> plan_copy(const records::FsMutationRequest& request, LastLink source_link) {
  auto root = resolve_fs_root(request.root);
  if (!root) return std::unexpected(root.error());
  auto source = resolve_move_source(*root, request);
  if (!source) return std::unexpected(source.error());
  // Filled at once for a source inside the root; for one named by its path it stays empty until
  // the checks below have passed.
  std::optional<EntryBeneath> from;
  if (request.allow_source_outside_root) {
    if (auto exists = require_existing_path(*source); !exists) return std::unexpected(exists.error());
  } else {
    auto reached = reach_existing(*root, *source, source_link);
    if (!reached) return std::unexpected(reached.error());
    from = std::move(*reached);
  }
  auto destination = resolve_destination_dir(*root, request);
  if (!destination) return std::unexpected(destination.error());
  if (!source->has_filename()) return std::unexpected(FsError::invalid_input("source has no file name"));
  // The new entry takes the last name of the path as requested, even when that is a link: copying
  // a link `cur` that points to `v2` creates `cur`.
  stdfs::path target = destination->path / source->filename();
  if (auto absent = require_absent_path(target); !absent) return std::unexpected(absent.error());
  if (auto outside = check_target_outside_source(*source, target); !outside) return std::unexpected(outside.error());
  // The same through links: a destination that resolves into the source directory.
  const auto real_source = real_path(*source);
  // Example: source /r/a, destination /r/link with link pointing to /r/a/b. The target /r/link/a
  // does not look as if it were below /r/a, but the resolved destination /r/a/b is.
  const auto real_destination = real_path(destination->path);
  if (real_source && real_destination && files::is_directory(*real_source) && is_within(*real_source, *real_destination)) {
    return std::unexpected(FsError::invalid_input("destination is inside the source: " + path_to_lossy_string(target)));
  }
  if (!from) {
    auto placed = place_by_path(*source);
    if (!placed) return std::unexpected(placed.error());
    from = std::move(*placed);
  }
  return CopyPlan{std::move(*root), std::move(*source), std::move(target), std::move(*from),
                  std::move(destination->folder)};
}

}  // namespace

// Each write runs only if the one before succeeded, so the first error is the one returned. "ok"
// is a constant because the operations build a result only after they have succeeded; failures
// travel as FsError.
Result<Json> FsMutationResult::to_reply() const {
  records::ReplyObjectBuilder out;
  Result<void> step = out.write_field("dto", "FsMutationResult");
  if (step) step = out.write_field("version", std::uint16_t{1});
  if (step) step = out.write_field("root", root);
  if (step) step = out.write_field("projectGeneration", project_generation);
  if (step) step = out.write_field("operation", operation);
  if (step) step = out.write_field("ok", true);
  if (step) step = out.write_field("changedPaths", changed_paths);
  if (step) step = out.write_field("absolutePaths", absolute_paths);
  if (!step) return std::unexpected(std::move(step.error()));
  return std::move(out).finish();
}

Result<Json> write_fs_mutation_result(const FsMutationResult& result) { return result.to_reply(); }

// Serves copies as well as moves. Without the outside option, relative text is joined to the root
// and the root itself is refused; with it, relative text lands below the home directory and the
// result is not compared with the root.
FsResult<stdfs::path> resolve_move_source(const stdfs::path& root, const records::FsMutationRequest& request) {
  const auto& candidate = request.source_text();
  if (!request.allow_source_outside_root) return resolve_fs_mutation_target(root, candidate);
  const std::string_view text = candidate ? trim(*candidate) : std::string_view{};
  if (text.empty()) return std::unexpected(FsError::invalid_input("source is required"));
  if (text.find('\0') != std::string_view::npos) return std::unexpected(FsError::invalid_input("path must not contain NUL"));
  return normalize_absolute_path(resolve_user_path(text, home_directory()));
}

FsResult<DestinationDir> resolve_destination_dir(const stdfs::path& root, const records::FsMutationRequest& request) {
  // An absent or blank destination becomes ".", which is the root itself.
  auto destination = resolve_fs_path(root, request.destination_text(), ".");
  if (!destination) return std::unexpected(destination.error());
  auto folder = open_folder(root, *destination, "destination is not a directory");
  if (!folder) return std::unexpected(folder.error());
  return DestinationDir{std::move(*destination), std::move(*folder)};
}

// Compares the cleaned paths only: source /r/a with destination /r/a/b gives target /r/a/b/a,
// which lies within /r/a. Links are handled separately in plan_copy.
FsResult<void> check_target_outside_source(const stdfs::path& source, const stdfs::path& target) {
  if (is_within(source, target)) {
    return std::unexpected(FsError::invalid_input("destination is inside the source: " + path_to_lossy_string(target)));
  }
  return {};
}

// Call this only after the change has succeeded; it does not look at the disk.
FsMutationResult build_fs_mutation_result(const stdfs::path& root, std::optional<std::uint64_t> generation,
                                          std::string operation, const std::vector<stdfs::path>& paths) {
  FsMutationResult out;
  out.root = path_to_lossy_string(root);
  out.project_generation = generation;
  out.operation = std::move(operation);
  for (const auto& path : paths) {
    const stdfs::path absolute = normalize_absolute_path(path);
    out.absolute_paths.push_back(path_to_lossy_string(absolute));
    // A path outside the root appears in absolute_paths only, so the two lists may differ in
    // length. Moving /tmp/x into /r/d under root /r gives absolute paths /tmp/x and /r/d/x, but
    // the single changed path d/x.
    if (auto relative = relative_text(root, absolute)) out.changed_paths.push_back(utf8_lossy(*relative));
  }
  return out;
}

FsResult<FsMutationResult> fs_copy(const records::FsMutationRequest& request) {
  auto plan = plan_copy(request, LastLink::target);
  if (!plan) return std::unexpected(plan.error());
  const std::string name = plan->target.filename().native();
  // Inside the root, a link at the end was already dealt with while reaching the source, so it is
  // not followed again here. A source taken by its path has not been resolved, hence `follow` is
  // true just for it.
  if (auto copied = copy_path(plan->from, request.allow_source_outside_root, LinkCopy::content, plan->into.get(), name,
                              plan->source);
      !copied) {
    return std::unexpected(copied.error());
  }
  return build_fs_mutation_result(plan->root, request.project_generation, "copy", {plan->target});
}

FsResult<FsMutationResult> fs_move(const records::FsMutationRequest& request) {
  auto plan = plan_copy(request, LastLink::entry);
  if (!plan) return std::unexpected(plan.error());
  const std::string name = plan->target.filename().native();
  if (auto moved = move_path(plan->from, plan->into.get(), name, plan->source); !moved) {
    return std::unexpected(moved.error());
  }
  // A move changes two places, the one left and the one filled, so both are reported.
  return build_fs_mutation_result(plan->root, request.project_generation, "move", {plan->source, plan->target});
}

namespace {

// Steps 1 to 4 of creating a file or a directory: the parent folder, the name and the absent target.
struct CreationPlan {
  stdfs::path root;
  stdfs::path target;
  Fd parent;
  std::string name;
};

// The parent is opened before the name is checked, so a request with both wrong reports the
// parent. An absent or blank parent means the root.
FsResult<CreationPlan> plan_creation(const records::FsMutationRequest& request) {
  auto root = resolve_fs_root(request.root);
  if (!root) return std::unexpected(root.error());
  auto parent = resolve_fs_path(*root, request.parent_text(), ".");
  if (!parent) return std::unexpected(parent.error());
  auto folder = open_folder(*root, *parent, "parent is not a directory");
  if (!folder) return std::unexpected(folder.error());
  auto name = validate_entry_name(request.name);
  if (!name) return std::unexpected(name.error());
  stdfs::path target = *parent / *name;
  if (auto absent = require_absent_path(target); !absent) return std::unexpected(absent.error());
  return CreationPlan{std::move(*root), std::move(target), std::move(*folder), std::move(*name)};
}

}  // namespace

FsResult<FsMutationResult> fs_create_file(const records::FsMutationRequest& request) {
  auto plan = plan_creation(request);
  if (!plan) return std::unexpected(plan.error());
  // O_EXCL closes the gap after the absence check: an entry created meanwhile, or a dangling link
  // that the check counts as absent, makes this fail with EEXIST. The file stays empty, with mode
  // 0666 less the umask.
  Fd file(::openat(plan->parent.get(), plan->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.valid()) return std::unexpected(last_error());
  return build_fs_mutation_result(plan->root, request.project_generation, "createFile", {plan->target});
}

FsResult<FsMutationResult> fs_create_directory(const records::FsMutationRequest& request) {
  auto plan = plan_creation(request);
  if (!plan) return std::unexpected(plan.error());
  // Creates one level only, as the parent had to be open already, and fails if the name has been
  // taken since the check.
  if (::mkdirat(plan->parent.get(), plan->name.c_str(), 0777) != 0) return std::unexpected(last_error());
  return build_fs_mutation_result(plan->root, request.project_generation, "createDirectory", {plan->target});
}

FsResult<FsMutationResult> fs_delete(const records::FsMutationRequest& request) {
  auto root = resolve_fs_root(request.root);
  if (!root) return std::unexpected(root.error());
  // Refuses the root itself, so a request cannot delete the whole root folder.
  auto target = resolve_fs_mutation_target(*root, request.path);
  if (!target) return std::unexpected(target.error());
  // LastLink::entry keeps a link at the end as the link, so deleting it leaves what it points to
  // alone.
  auto entry = reach_existing(*root, *target, LastLink::entry);
  if (!entry) return std::unexpected(entry.error());
  if (auto removed = remove_at(entry->dir.get(), entry->name); !removed) return std::unexpected(removed.error());
  return build_fs_mutation_result(*root, request.project_generation, "delete", {*target});
}

FsResult<FsMutationResult> fs_rename(const records::FsMutationRequest& request) {
  auto root = resolve_fs_root(request.root);
  if (!root) return std::unexpected(root.error());
  auto target = resolve_fs_mutation_target(*root, request.path);
  if (!target) return std::unexpected(target.error());
  auto entry = reach_existing(*root, *target, LastLink::entry);
  if (!entry) return std::unexpected(entry.error());
  auto name = validate_entry_name(request.new_name_text());
  if (!name) return std::unexpected(name.error());
  if (!target->has_filename() || *target == target->root_path()) {
    return std::unexpected(FsError::invalid_input("path has no parent"));
  }
  // The new name stays in the same folder: /r/a/b.txt with name c.txt becomes /r/a/c.txt. Giving
  // the present name is refused, since that path exists.
  const stdfs::path renamed = target->parent_path() / *name;
  if (auto absent = require_absent_path(renamed); !absent) return std::unexpected(absent.error());
  const int dir = entry->dir.get();
  // One descriptor serves both sides, so the entry cannot leave its folder even if the path to
  // that folder changes meanwhile. An entry that has appeared under the new name is not replaced.
  if (::renameat2(dir, entry->name.c_str(), dir, name->c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(last_error());
  }
  return build_fs_mutation_result(*root, request.project_generation, "rename", {*target, renamed});
}

}  // namespace zov::server::files
