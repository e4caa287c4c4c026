#include "framework_services/git_provider/git_handles.hpp"

#include <mutex>

namespace zov::server::git {

void ensure_libgit2() {
  static std::once_flag started;
  std::call_once(started, [] {
    git_libgit2_init();
    // Objects, references and the index reach the disk before they are renamed into place.
    git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
  });
}

std::string last_git_error_text() {
  const git_error* error = git_error_last();
  if (error == nullptr || error->message == nullptr) return "unknown libgit2 error";
  return error->message;
}

std::string oid_hex(const git_oid& id) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &id);
  return std::string(text, GIT_OID_HEXSZ);
}

}  // namespace zov::server::git
