/*
 * Reaches text files below a project root through an open directory descriptor and reads them
 * under fixed limits. The path's text is vetted first, then the walk to its parent directory
 * yields a descriptor and a last name, and the read opens that name there instead of walking the
 * path again. A snapshot of the file's stat data is returned with the content, so a later snapshot
 * can be compared with it. Refusals travel as a TextEditCode.
 */
#include "framework_services/text_edits/guarded_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zov/core/beneath.hpp"
#include "zov/core/utf8.hpp"

namespace zov::server::text_edits {
namespace {

FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_mode, st.st_uid, st.st_gid, st.st_nlink, st.st_size, st.st_ctim, st.st_mtim};
}

bool same_time(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

TextEditChecked<ResolvedFile> resolve_path_inside_root(const std::filesystem::path& root, std::string_view path) {
  if (path.empty() || path.front() == '/') return refuse(TextEditCode::invalid_path);
  std::filesystem::path relative;
  // The bound is inclusive so that the last part is handled like the others. "a//b/" gives "a",
  // "", "b", "", and the empty parts fall away, leaving "a/b".
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (part.empty()) continue;
    if (part == ".") {
      // Only a leading "." is a component of its own; inside the path it is dropped.
      if (relative.empty() && slash == part.size()) return refuse(TextEditCode::invalid_path);
      continue;
    }
    if (part == ".." || part == ".git") return refuse(TextEditCode::invalid_path);
    relative /= part;
  }
  if (relative.empty()) return refuse(TextEditCode::invalid_path);
  auto reached = reach_beneath(root, relative, LinksOnTheWay::refuse, LastLink::entry);
  if (!reached) return refuse(TextEditCode::invalid_path);
  struct stat st {};
  // Looks at the entry itself, so a symbolic link as the last name fails the regular-file test
  // instead of being followed.
  if (::fstatat(reached->dir.get(), reached->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return refuse(TextEditCode::invalid_path);
  }
  return ResolvedFile{root / relative, std::move(reached->dir), std::move(reached->name)};
}

TextEditChecked<GuardedTextFile> read_text_file_guarded(int dir_fd, const std::string& name) {
  // Non-blocking: a FIFO swapped in cannot hold the call.
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return refuse(TextEditCode::io);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refuse(TextEditCode::io);
  // Tested on the open descriptor, so the verdict holds for the file being read even if the name
  // was swapped after it was resolved.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return refuse(TextEditCode::invalid_path);
  if (static_cast<std::uint64_t>(st.st_size) > records::kMaxEditedTextBytes) return refuse(TextEditCode::limit_exceeded);
  GuardedTextFile file;
  // Taken before the first read, so that a write during the loop can show up against a later
  // snapshot.
  file.identity = identity_of(st);
  // One byte over the limit: a file that grows after the fstat can fill it, and the check after
  // the loop then refuses it rather than cutting the text short.
  file.content.resize(records::kMaxEditedTextBytes + 1);
  std::size_t got = 0;
  while (got < file.content.size()) {
    const ssize_t n = ::read(fd.get(), file.content.data() + got, file.content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(TextEditCode::io);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > records::kMaxEditedTextBytes) return refuse(TextEditCode::limit_exceeded);
  file.content.resize(got);
  if (std::memchr(file.content.data(), '\0', got) != nullptr || !is_valid_utf8(file.content)) {
    return refuse(TextEditCode::unsupported_encoding);
  }
  return file;
}

TextEditChecked<GuardedTextFile> read_file_inside_root(const std::filesystem::path& root, std::string_view path) {
  auto resolved = resolve_path_inside_root(root, path);
  if (!resolved) return std::unexpected(resolved.error());
  return read_text_file_guarded(resolved->dir.get(), resolved->name);
}

bool same_file_identity(const FileIdentity& a, const FileIdentity& b) {
  // Owner, group and link count are left out, but changing them updates the change time, which is
  // compared.
  return a.device == b.device && a.inode == b.inode && a.mode == b.mode && same_time(a.changed, b.changed) &&
         a.size == b.size && same_time(a.modified, b.modified);
}

TextEditChecked<std::filesystem::path> canonical_root(std::string_view root) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(std::filesystem::path(root), ec);
  if (ec || !std::filesystem::is_directory(canonical, ec)) return refuse(TextEditCode::invalid_path);
  return canonical;
}

}  // namespace zov::server::text_edits
