/*
 * Gives tests a throwaway directory tree, a way to make file modes count even for root, and git
 * runs cut off from the user's settings. TempTree creates its root on construction and removes it
 * on destruction, and its file and link helpers create missing parent folders on the way.
 * ModesApply drops capabilities for as long as it lives. git goes through run_process with the
 * environment from isolated_env.
 */
#include "temp_tree.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace zov::testing {

namespace fs = std::filesystem;

TempTree::TempTree() {
  std::random_device random;
  const fs::path base = fs::temp_directory_path() / ("zov-tree-" + std::to_string(random()) + std::to_string(::getpid()));
  fs::create_directory(base);
  // Resolves links in the temporary path, so that root_ equals what code under test gets when it
  // resolves paths itself.
  root_ = fs::canonical(base).string();
}

namespace {

struct Capabilities {
  // Process id 0 means the calling thread. Version 3 of the interface spreads the capability sets
  // over two 32-bit words, hence the array.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

Capabilities current_capabilities() {
  Capabilities caps;
  if (::syscall(SYS_capget, &caps.header, caps.data) != 0) ADD_FAILURE() << "capget failed";
  return caps;
}

void set_capabilities(Capabilities& caps) {
  if (::syscall(SYS_capset, &caps.header, caps.data) != 0) ADD_FAILURE() << "capset failed";
}

// These two let a process pass over file permission checks. Both numbers are below 32, so their
// bits are in data[0].
constexpr unsigned kReadOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

}  // namespace

ModesApply::ModesApply() {
  Capabilities caps = current_capabilities();
  // Remembers only the overrides that were in effect, so the destructor raises no others. The
  // permitted set is left alone, which is what allows raising them again; as capabilities belong
  // to a thread, both ends must run on the same one.
  effective_ = caps.data[0].effective & kReadOverrides;
  caps.data[0].effective &= ~kReadOverrides;
  set_capabilities(caps);
}

ModesApply::~ModesApply() {
  Capabilities caps = current_capabilities();
  caps.data[0].effective |= effective_;
  set_capabilities(caps);
}

TempTree::~TempTree() {
  std::error_code ec;
  // Read-only directories left by a test would stop the removal.
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is widened before the iterator steps on into the folder. is_directory follows
    // links, so without the second check a link to a folder would have its target outside the tree
    // changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

void TempTree::file(std::string_view relative, std::string_view contents) const {
  const fs::path target = path(relative);
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

void TempTree::dir(std::string_view relative) const { fs::create_directories(path(relative)); }

void TempTree::link(std::string_view relative, std::string_view target) const {
  const fs::path at = path(relative);
  fs::create_directories(at.parent_path());
  // The target is stored as given, so it may be relative or point at nothing.
  fs::create_symlink(std::string(target), at);
}

std::string TempTree::read(std::string_view relative) const {
  std::ifstream in(path(relative), std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

// This is the child's whole environment, nothing is inherited: git sees no system configuration,
// looks for the user's under the given home, and has a fixed identity to commit with.
std::vector<std::string> isolated_env(const std::string& home) {
  return {"HOME=" + home, "PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "LC_ALL=C",
          "GIT_AUTHOR_NAME=t", "GIT_AUTHOR_EMAIL=t@example.invalid",
          "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.invalid"};
}

std::string git(const std::string& home, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_process(argv, isolated_env(home));
  EXPECT_EQ(result.exit_code, 0) << "git " << (args.empty() ? "" : args[0]) << " failed in " << dir;
  return result.output;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find(separator);
    // When no separator is left, end is npos and substr takes the rest. With ',' as separator,
    // "a,,b," gives "a", "" and "b": inner empty pieces stay, a trailing one does not appear.
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace zov::testing
