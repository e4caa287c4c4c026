/*
 * Reads directories and turns them into replies: MessagePack for the explorer calls, an ordered
 * JSON object for the browse route. `list_directory` resolves a root and path, walks the stream
 * once, adds a record per child, and sorts only at the end; `list_directories` runs it for each
 * distinct path of a batch. `browse_directory` starts from a user-style path and fills its own
 * entry type, but shares the helpers for the stream, child types, links and ordering. Records must
 * have their final kind before `put_in_order`, and that must run before anything reads children by
 * position. Failures travel back as `FsError` values, and a read error part-way drops the whole
 * listing.
 */
#include "framework_services/fs/fs_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include "core/zov_paths.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::files {
namespace {

namespace stdfs = std::filesystem;

// An open directory stream, closed on scope exit.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  // Two owners would close the same stream twice. Deleting the copies also leaves the class
  // without a move, so it has to be built where it will live.
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  // `closedir` also closes the descriptor under the stream, so nothing else may close it.
  ~DirStream() {
    if (dir_) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }
  // Borrowed from the stream: good for `fstatat` while this object lives, and not to be closed by
  // the caller.
  int fd() const { return ::dirfd(dir_); }

 private:
  DIR* dir_;
};

// Opens in two steps, so that `O_DIRECTORY` refuses anything but a directory and `O_CLOEXEC` keeps
// the descriptor out of child programs.
FsResult<DirStream> open_listing(const stdfs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FsError::os(errno));
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    // The stream takes over the descriptor only on success, so here it is still ours to close. The
    // error number is saved first because `close` may overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(FsError::os(err));
  }
  // Built in place inside the result, since a `DirStream` can be neither copied nor moved.
  return FsResult<DirStream>(std::in_place, stream);
}

// The next child other than "." and "..", none at the end, or the read's error.
FsResult<dirent*> next_child(const DirStream& dir) {
  for (;;) {
    // `readdir` returns null both at the end and on failure, and leaves `errno` alone at the end.
    // Clearing it before each call is what tells the two apart. The entry returned belongs to the
    // stream and may be overwritten by the next read, so callers copy what they need first.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(FsError::os(errno));
      return nullptr;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return entry;
  }
}

// Adds a slash only where one is lacking: "/" and "etc" give "/etc", "/srv" and "a" give "/srv/a".
// The name's raw bytes are kept, so the result can go back to the system even when it is not valid
// UTF-8.
std::string join_name(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// What a child is in itself, before any link is followed; the callers decide whether a link then
// takes on its target's kind.
enum class ChildType { directory, file, symlink, other };

// The link case can only match a mode read without following links, as both callers do with
// `AT_SYMLINK_NOFOLLOW`.
ChildType type_of_mode(mode_t mode) {
  if (S_ISLNK(mode)) return ChildType::symlink;
  if (S_ISDIR(mode)) return ChildType::directory;
  if (S_ISREG(mode)) return ChildType::file;
  return ChildType::other;
}

// The type the listing reports, or none when it reports none (the caller asks the metadata).
std::optional<ChildType> reported_type(const dirent& entry) {
  switch (entry.d_type) {
    case DT_LNK: return ChildType::symlink;
    case DT_DIR: return ChildType::directory;
    case DT_REG: return ChildType::file;
    // Some file systems never fill in the type. This is kept apart from `other`, which means the
    // type is known and is, say, a socket or a device.
    case DT_UNKNOWN: return std::nullopt;
    default: return ChildType::other;
  }
}

// The path with its links resolved. If `realpath` fails, for example because the directory has
// just been removed, the unresolved path is given instead of failing a listing already read.
std::string resolved_text(const stdfs::path& dir) {
  char buffer[PATH_MAX];
  if (::realpath(dir.c_str(), buffer)) return utf8_lossy(buffer);
  return path_to_lossy_string(dir);
}

// The order of a listing's children: directories first, then by the full lower-case form of the
// name, byte by byte, then as read. Each key is made once, and sorted with its first eight bytes
// beside it, which settle most comparisons without reading the key; records are not moved.
template <class NameAt, class IsDirectoryAt>
std::vector<std::uint32_t> listing_order(std::size_t count, NameAt name_at, IsDirectoryAt is_directory_at) {
  struct Keyed {
    std::uint64_t head;  // the key's first bytes, big-endian, zero-padded (a name holds no NUL)
    const char* key;
    std::uint32_t key_size;
    std::uint32_t index;
  };
  // Owns the lowered keys. The `Keyed` records point into it or into the caller's names, so both
  // must stay put until the sorting is done.
  BytePieces lowered;
  const auto keyed = [&](std::size_t i) {
    const std::string_view name = name_at(i);
    std::string_view key = name;
    // Three cases, cheapest last: a non-ASCII name gets the full Unicode lowering, an ASCII name
    // with capitals the simple one, and a name already in lower case is used as it stands, without
    // a copy.
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      key = lowered.keep(unicode_lower(name));
    } else if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      key = lowered.keep(ascii_lower(name));
    }
    // Packing the bytes big-endian makes integer order equal byte order. "ab" becomes
    // 0x6162000000000000 and "abc" 0x6162630000000000, so the shorter name comes first, as it
    // would in a byte comparison.
    unsigned char head[8] = {};
    std::memcpy(head, key.data(), std::min(key.size(), sizeof head));
    std::uint64_t value = 0;
    for (const unsigned char byte : head) value = (value << 8) | byte;
    return Keyed{value, key.data(), static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(i)};
  };
  // Counting the directories first gives each group its own range, so the comparison need not look
  // at the kind. For file, directory, file, directory the count is 2 and the children land in
  // slots 2, 0, 3, 1.
  std::size_t directories = 0;
  for (std::size_t i = 0; i < count; ++i) directories += is_directory_at(i) ? 1 : 0;
  std::vector<Keyed> keys(count);
  std::size_t next_directory = 0;
  std::size_t next_other = directories;
  for (std::size_t i = 0; i < count; ++i) keys[is_directory_at(i) ? next_directory++ : next_other++] = keyed(i);
  const auto before = [](const Keyed& a, const Keyed& b) {
    if (a.head != b.head) return a.head < b.head;
    // Reached only when the first eight bytes agree, as for "document1" and "document2".
    const int order = std::string_view(a.key, a.key_size).compare(std::string_view(b.key, b.key_size));
    if (order != 0) return order < 0;
    // `std::sort` is not stable; the index settles equal keys, so "README" and "readme" stay in
    // the order they were read.
    return a.index < b.index;
  };
  std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(directories), before);
  std::sort(keys.begin() + static_cast<std::ptrdiff_t>(directories), keys.end(), before);
  std::vector<std::uint32_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = keys[i].index;
  return order;
}

// A child's modification time in seconds, when known and not before 1970, and in milliseconds
// while that fits.
std::optional<std::int64_t> mtime_of(const FsChild& child) {
  // Leaving out negative times also lets the writer emit the value as an unsigned integer.
  if (!child.stated || child.mtime_seconds < 0) return std::nullopt;
  return child.mtime_seconds;
}

std::optional<std::uint64_t> mtime_ms_of(const FsChild& child) {
  const auto seconds = mtime_of(child);
  if (!seconds) return std::nullopt;
  const std::uint64_t whole = static_cast<std::uint64_t>(*seconds);
  const std::uint64_t millis = child.mtime_nanoseconds / 1'000'000;
  // Checked before multiplying, since the product could wrap around. In the usual case 1 second
  // and 500,000,000 nanoseconds give 1 * 1000 + 500 = 1500.
  if (whole > (std::numeric_limits<std::uint64_t>::max() - millis) / 1000) return std::nullopt;
  return whole * 1000 + millis;
}

std::string_view kind_text(FsChildKind kind) {
  switch (kind) {
    case FsChildKind::directory: return "directory";
    case FsChildKind::file: return "file";
    case FsChildKind::symlink: return "symlink";
    case FsChildKind::unknown: break;
  }
  return "unknown";
}

// `base` joined with `name` as the listing joins a directory's path and a child's name.
template <class Writer>
void write_joined(Writer& w, std::string_view base, std::string_view name) {
  // An empty base is the relative path of the root itself, so its children are bare names:
  // "a.txt", not "/a.txt". With "src" the result is "src/a.txt".
  if (base.empty()) return w.str(name);
  w.str_parts({base, base.back() == '/' ? std::string_view() : std::string_view("/"), name});
}

template <class Writer, class T>
void write_number(Writer& w, std::string_view key, const std::optional<T>& value) {
  // An absent value writes neither key nor value, so the caller's map header must not have counted
  // it.
  if (!value) return;
  w.str(key);
  w.unsigned_integer(*value);
}

template <class Writer>
void write_entry(Writer& w, const FsDirectoryListing& listing, const FsChild& e) {
  const SymlinkInfo* link = e.link == FsChild::kNoLink ? nullptr : &listing.entries.link(e);
  const auto mtime = mtime_of(e);
  const auto mtime_ms = mtime_ms_of(e);
  // The header states the member count before any member is written, so this sum must match the
  // conditions below exactly. Six members are always there and six more come with metadata: an
  // ordinary file with both times has 6 + 6 + 2 = 14, and a link with all three facts 17. A new
  // member needs a change here and a place in name order below.
  const std::uint32_t members = 6 + (e.stated ? 6 : 0) + mtime.has_value() + mtime_ms.has_value() +
                                (link ? link->target.has_value() + link->exists.has_value() + link->target_type.has_value() : 0);
  const std::string_view kind = kind_text(e.kind);
  w.map_header(members);
  if (e.stated) {
    char group[16];
    w.str("gid");
    w.unsigned_integer(e.gid);
    w.str("group");
    // The group is the numeric id as text, with no lookup of a name; `owner` below does the same
    // with the user id. Sixteen characters are enough, as the largest 32-bit id has ten digits.
    w.str(std::string_view(group, std::to_chars(group, group + sizeof group, e.gid).ptr));
  }
  w.str("isSymlink");
  w.boolean(e.is_symlink);
  w.str("kind");
  w.str(kind);
  if (e.stated) {
    w.str("mode");
    w.unsigned_integer(e.mode);
  }
  write_number(w, "mtime", mtime);
  write_number(w, "mtimeMs", mtime_ms);
  w.str("name");
  w.str(e.name);
  if (e.stated) {
    char owner[16];
    w.str("owner");
    w.str(std::string_view(owner, std::to_chars(owner, owner + sizeof owner, e.uid).ptr));
  }
  w.str("path");
  // The paths are joined while writing and not stored per child, which keeps the records small.
  write_joined(w, listing.path, e.name);
  w.str("relativePath");
  write_joined(w, listing.relative_path, e.name);
  if (e.stated) {
    w.str("size");
    w.unsigned_integer(e.size);
  }
  if (link && link->target) {
    w.str("symlinkTarget");
    w.str(*link->target);
  }
  if (link && link->exists) {
    w.str("symlinkTargetExists");
    w.boolean(*link->exists);
  }
  if (link && link->target_type) {
    w.str("symlinkTargetType");
    w.str(*link->target_type);
  }
  w.str("type");
  w.str(kind);
  if (e.stated) {
    w.str("uid");
    w.unsigned_integer(e.uid);
  }
}

template <class Writer>
void write_listing(Writer& w, const FsDirectoryListing& listing) {
  // The count must follow the members below: six fixed ones, and `projectGeneration` when it is
  // set.
  w.map_header(6 + listing.project_generation.has_value());
  w.str("dto");
  w.str("FsDirectoryListing");
  w.str("entries");
  w.array_header(static_cast<std::uint32_t>(listing.entries.size()));
  for (std::size_t i = 0; i < listing.entries.size(); ++i) write_entry(w, listing, listing.entries.child(i));
  w.str("path");
  w.str(listing.path);
  write_number(w, "projectGeneration", listing.project_generation);
  w.str("resolvedPath");
  w.str(listing.resolved_path);
  w.str("root");
  w.str(listing.root);
  w.str("version");
  w.unsigned_integer(1);
}

// The containers around the innermost value: a listing's map, its entries, an entry's map.
constexpr std::size_t kListingDepth = 3;

}  // namespace

std::string_view BytePieces::keep(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Both pointers start as null, so the first string always opens a piece. A string that does not
  // fit leaves the rest of the current piece unused, and one longer than `kPiece` gets a piece of
  // exactly its own size. Earlier pieces are not touched, so views handed out before stay valid.
  if (static_cast<std::size_t>(end_ - cur_) < bytes.size()) {
    const std::size_t size = std::max(kPiece, bytes.size());
    pieces_.push_back(std::make_unique_for_overwrite<char[]>(size));
    cur_ = pieces_.back().get();
    end_ = cur_ + size;
  }
  std::memcpy(cur_, bytes.data(), bytes.size());
  const std::string_view kept(cur_, bytes.size());
  cur_ += bytes.size();
  return kept;
}

FsChild& FsDirectoryEntries::add(std::string_view name) {
  // A count that is a multiple of 1,024 means the last piece is full, or that there is none yet:
  // child 1,024 opens the second piece and takes its slot 0. Since records never move, the
  // returned reference survives later calls.
  if ((count_ & (kPieceRecords - 1)) == 0) pieces_.push_back(std::make_unique<FsChild[]>(kPieceRecords));
  FsChild& child = pieces_.back()[count_ & (kPieceRecords - 1)];
  ++count_;
  // The entry's paths are written from the listing's and this name: both are made valid UTF-8
  // apart, which gives what the joined bytes would, since '/' ends any broken sequence.
  child.name = is_valid_utf8(name) ? names_.keep(name) : names_.keep(utf8_lossy(name));
  return child;
}

void FsDirectoryEntries::set_link(FsChild& child, SymlinkInfo info) {
  // The index is taken before the push, so it is the new element's position. Children that are not
  // links keep `kNoLink` and cost nothing in the side table.
  child.link = static_cast<std::uint32_t>(links_.size());
  links_.push_back(std::move(info));
}

void FsDirectoryEntries::put_in_order() {
  // Works from the names and kinds as they are now, and `child()` reads through the result. It
  // therefore has to run after the last `add` and after every kind is settled.
  order_ = listing_order(
      count_, [this](std::size_t i) { return record(i).name; },
      [this](std::size_t i) { return record(i).kind == FsChildKind::directory; });
}

// Builds a new entry with its own copies of the strings, so the entry may outlive the listing.
// That costs allocations for each child, which `write_entry` avoids by reading the records
// directly.
FsDirectoryEntry FsDirectoryEntries::const_iterator::operator*() const {
  const FsChild& child = entries_->child(at_);
  FsDirectoryEntry entry;
  entry.name = child.name;
  entry.kind = kind_text(child.kind);
  entry.is_symlink = child.is_symlink;
  if (child.stated) {
    entry.size = child.size;
    entry.mtime = mtime_of(child);
    entry.mtime_ms = mtime_ms_of(child);
    entry.mode = child.mode;
    entry.uid = child.uid;
    entry.gid = child.gid;
  }
  if (child.link != FsChild::kNoLink) {
    const SymlinkInfo& link = entries_->link(child);
    entry.symlink_target = link.target;
    entry.symlink_target_exists = link.exists;
    entry.symlink_target_type = link.target_type;
  }
  return entry;
}

SymlinkInfo symlink_info(const stdfs::path& link) {
  SymlinkInfo info;
  std::string text(PATH_MAX, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), text.data(), text.size());
    if (n < 0) return info;
    // `readlink` cuts a long target short without an error and adds no terminator. A result that
    // fills the buffer may be incomplete, so the buffer is doubled and the link read again; only a
    // shorter result is known to be whole.
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      break;
    }
    text.resize(text.size() * 2);
  }
  stdfs::path target(text);
  // A relative target counts from the directory holding the link, not from the process's working
  // directory: "../c" in the link "/a/b/l" becomes "/a/b/../c" before it is cleaned.
  if (!text.starts_with('/')) {
    const stdfs::path parent = link.has_parent_path() ? link.parent_path() : stdfs::path("/");
    target = parent / target;
  }
  target = normalize_absolute_path(target);
  info.target = path_to_lossy_string(target);
  struct stat st {};
  // `stat` follows further links, so a chain is judged by its end. Any failure counts as missing,
  // a dangling link and a directory that may not be searched alike.
  if (::stat(target.c_str(), &st) != 0) {
    info.exists = false;
    info.target_type = "missing";
    return info;
  }
  info.exists = true;
  if (S_ISREG(st.st_mode)) {
    info.target_type = "file";
  } else if (S_ISDIR(st.st_mode)) {
    info.target_type = "directory";
  } else {
    // The target exists but is neither file nor directory, for example a socket. A second look
    // without following tells whether the target is itself a link.
    struct stat own {};
    const bool link_itself = ::lstat(target.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    info.target_type = link_itself ? "symlink" : "unknown";
  }
  return info;
}

msgpack::Packed FsDirectoryListing::pack_reply() const {
  return msgpack::pack_sized([this](auto& w) { write_listing(w, *this); }, kListingDepth);
}

msgpack::Packed FsDirectoryListings::pack_reply() const {
  const auto write = [this](auto& w) {
    w.map_header(5 + project_generation.has_value());
    w.str("dto");
    w.str("FsDirectoryListings");
    w.str("failedPaths");
    w.array_header(static_cast<std::uint32_t>(failed_paths.size()));
    for (const auto& path : failed_paths) w.str(path);
    w.str("listings");
    w.array_header(static_cast<std::uint32_t>(listings.size()));
    for (const auto& listing : listings) write_listing(w, listing);
    write_number(w, "projectGeneration", project_generation);
    w.str("root");
    w.str(root);
    w.str("version");
    w.unsigned_integer(1);
  };
  // Two containers more than a single listing: the outer map and its `listings` array, so 5 in
  // all.
  return msgpack::pack_sized(write, kListingDepth + 2);
}

FsResult<FsDirectoryListing> list_directory(const records::FsListDirectoryRequest& request) {
  auto resolved = resolve_fs_target(request.root, request.path);
  if (!resolved) return std::unexpected(resolved.error());
  // A result without a target is a refusal, not a failed system call. In a batch this ends the
  // whole request instead of adding to `failed_paths`.
  if (!resolved->target) return std::unexpected(FsError::access_denied());
  // Both names refer into `resolved`, which must stay alive and unchanged for the rest of the
  // function.
  const stdfs::path& root = resolved->root;
  const stdfs::path& target = *resolved->target;

  auto dir = open_listing(target);
  if (!dir) return std::unexpected(dir.error());
  // Every child's path is the target joined with its name, so it lies inside the root with it.
  const std::string relative_base = relative_text(root, target).value_or(target.native());

  FsDirectoryListing listing;
  for (;;) {
    auto next = next_child(*dir);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const dirent& child = **next;
    const std::string_view raw_name = child.d_name;
    if (!request.hidden && raw_name.starts_with('.')) continue;

    struct stat st {};
    // Looked up relative to the open directory, so the child is found even if the directory's path
    // is renamed meanwhile. Links are not followed: a link's size, mode and times are its own,
    // even when its kind is later taken from the target.
    const bool have_stat = ::fstatat(dir->fd(), child.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::optional<ChildType> type = reported_type(child);
    if (!type) {
      // `errno` still holds the `fstatat` failure, so no call that could change it may come in
      // between. When the type is already known, a failed read is tolerated and the child is
      // listed without metadata, for instance when it was deleted after being read.
      if (!have_stat) return std::unexpected(FsError::os(errno));
      type = type_of_mode(st.st_mode);
    }

    FsChild& entry = listing.entries.add(raw_name);
    if (have_stat) {
      entry.stated = true;
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
      entry.mtime_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
      entry.mode = static_cast<std::uint32_t>(st.st_mode);
      entry.uid = static_cast<std::uint32_t>(st.st_uid);
      entry.gid = static_cast<std::uint32_t>(st.st_gid);
    }
    switch (*type) {
      case ChildType::directory: entry.kind = FsChildKind::directory; break;
      case ChildType::file: entry.kind = FsChildKind::file; break;
      case ChildType::other: entry.kind = FsChildKind::unknown; break;
      case ChildType::symlink: {
        entry.kind = FsChildKind::symlink;
        entry.is_symlink = true;
        // Uses the raw name, not the entry's, because a name repaired to valid UTF-8 may no longer
        // match the file.
        auto info = symlink_info(join_name(target.native(), raw_name));
        // A resolved link takes its target's kind but keeps `is_symlink`, so a link to a directory
        // sorts among the directories and can still be told from one. Links to anything else, or
        // to nothing, stay "symlink".
        if (request.resolve_symlinks && info.target_type == "file") entry.kind = FsChildKind::file;
        if (request.resolve_symlinks && info.target_type == "directory") entry.kind = FsChildKind::directory;
        listing.entries.set_link(entry, std::move(info));
        break;
      }
    }
  }
  listing.entries.put_in_order();
  listing.root = path_to_lossy_string(root);
  listing.path = path_to_lossy_string(target);
  listing.relative_path = utf8_lossy(relative_base);
  listing.resolved_path = resolved_text(target);
  listing.project_generation = request.project_generation;
  return listing;
}

FsResult<FsDirectoryListings> list_directories(const records::FsListDirectoriesRequest& request) {
  // Counts the paths as sent, before duplicates are dropped: 512 are accepted, and 513 are refused
  // even if they are all the same.
  if (request.paths.size() > kMaxListingPaths) {
    return std::unexpected(
        FsError::invalid_input("directory listing batch exceeds " + std::to_string(kMaxListingPaths) + " paths"));
  }
  // Resolving the root on its own makes a bad root fail the request once, even with no paths,
  // instead of turning up as a failure of each path.
  auto resolved = resolve_fs_target(request.root, std::string("."));
  if (!resolved) return std::unexpected(resolved.error());
  FsDirectoryListings out;
  const std::string root_text(resolved->root.native());
  out.root = path_to_lossy_string(resolved->root);
  out.project_generation = request.project_generation;
  std::set<std::string> seen;
  for (const auto& entry : request.paths) {
    std::string text = entry.empty() ? "." : entry;
    // Repeats are found by their text alone, with an empty path counting as ".". "a" and "a/" are
    // thus two paths and give two listings.
    if (!seen.insert(text).second) continue;
    records::FsListDirectoryRequest one;
    one.root = root_text;
    one.path = text;
    one.project_generation = request.project_generation;
    one.hidden = request.hidden;
    one.resolve_symlinks = request.resolve_symlinks;
    auto listing = list_directory(one);
    // An I/O error costs only its own path, which is reported as failed while the rest goes on.
    // Errors of the other kinds, such as a denied path, reject the whole batch, including listings
    // already read.
    if (listing) {
      out.listings.push_back(std::move(*listing));
    } else if (listing.error().kind == FsError::Kind::Io) {
      out.failed_paths.push_back(utf8_lossy(text));
    } else {
      return std::unexpected(listing.error());
    }
  }
  return out;
}

OrderedJson BrowseListing::to_json() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& entry : entries) {
    OrderedJson item = OrderedJson::object();
    item["name"] = entry.name;
    item["type"] = entry.type;
    item["path"] = entry.path;
    item["is_symlink"] = entry.is_symlink;
    // Unlike the MessagePack reply, a missing link fact keeps its member and gets an empty value,
    // so every item has the same seven members.
    item["symlink_target"] = entry.symlink_target ? OrderedJson(*entry.symlink_target) : OrderedJson();
    item["symlink_target_exists"] = entry.symlink_target_exists ? OrderedJson(*entry.symlink_target_exists) : OrderedJson();
    item["symlink_target_type"] = entry.symlink_target_type ? OrderedJson(*entry.symlink_target_type) : OrderedJson();
    list.push_back(std::move(item));
  }
  OrderedJson out = OrderedJson::object();
  out["path"] = path;
  out["resolved_path"] = resolved_path;
  out["entries"] = std::move(list);
  return out;
}

FsResult<BrowseListing> browse_directory(const records::BrowseQuery& query) {
  if (query.sudo) return std::unexpected(FsError::unsupported_sudo());
  const std::string scope = ascii_lower(query.root);
  // Only these two scopes, in any letter case, lift the limit to the home directory; every other
  // value, an empty one included, stays confined.
  const bool confined = scope != "system" && scope != "absolute";
  std::string_view text = trim(query.path);
  if (text.empty()) text = "~";
  // The system calls take the path as a C string and would stop at the NUL, opening a different
  // path from the one checked.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(FsError::invalid_input("path must not contain NUL"));
  const stdfs::path home = home_directory();
  const stdfs::path target = normalize_absolute_path(resolve_user_path(text, home));
  // Compared after cleaning, so that ".." steps are judged by where they lead, and before anything
  // is opened.
  if (confined && !is_within(normalize_absolute_path(home), target)) return std::unexpected(FsError::access_denied());

  auto dir = open_listing(target);
  if (!dir) return std::unexpected(dir.error());
  BrowseListing listing;
  for (;;) {
    auto next = next_child(*dir);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const dirent& child = **next;
    const std::string_view raw_name = child.d_name;
    if (!query.hidden && raw_name.starts_with('.')) continue;
    BrowseEntry entry;
    entry.name = utf8_lossy(raw_name);
    const std::string full = join_name(target.native(), raw_name);
    entry.path = utf8_lossy(full);
    std::optional<ChildType> type = reported_type(child);
    // Metadata is read here only when the stream gave no type, since browse entries carry no sizes
    // or times. A child whose metadata may not be read is listed as "unknown"; any other failure
    // ends the listing.
    if (!type) {
      struct stat st {};
      if (::fstatat(dir->fd(), child.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = type_of_mode(st.st_mode);
      } else if (errno != EACCES && errno != EPERM) {
        return std::unexpected(FsError::os(errno));
      }
    }
    if (!type) {
      entry.type = "unknown";
    } else if (*type == ChildType::directory) {
      entry.type = "directory";
    } else if (*type == ChildType::symlink) {
      entry.type = "symlink";
      entry.is_symlink = true;
      auto info = symlink_info(full);
      entry.symlink_target = std::move(info.target);
      entry.symlink_target_exists = info.exists;
      // Copied, while the target text above is moved out, because `info.target_type` is still read
      // below.
      entry.symlink_target_type = info.target_type;
      if (query.resolve_symlinks && (info.target_type == "file" || info.target_type == "directory")) {
        entry.type = *info.target_type;
      }
    } else {
      // Covers regular files and also sockets, devices and the like, which `list_directory`
      // reports as "unknown".
      entry.type = "file";
    }
    listing.entries.push_back(std::move(entry));
  }
  // Runs on the final types, so links resolved to directories are grouped with them. The callbacks
  // give views into the entries, which must not move until the order is returned.
  const auto order = listing_order(
      listing.entries.size(), [&](std::size_t i) { return std::string_view(listing.entries[i].name); },
      [&](std::size_t i) { return listing.entries[i].type == "directory"; });
  std::vector<BrowseEntry> sorted;
  sorted.reserve(order.size());
  // The order names each index exactly once, so no entry is moved from twice.
  for (const auto i : order) sorted.push_back(std::move(listing.entries[i]));
  listing.entries = std::move(sorted);
  listing.path = path_to_lossy_string(target);
  listing.resolved_path = resolved_text(target);
  return listing;
}

}  // namespace zov::server::files
