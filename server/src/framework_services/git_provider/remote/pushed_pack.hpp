#pragma once
// The bytes a push to a repository on this machine sends. libgit2's local transport hands the push
// progress callback a byte count it never fills in (a stray value such as 4), so the count is taken
// from the pack the push writes into the other repository. Network transports count their own.

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace zov::server::git {

class PushedPack {
 public:
  // None when `remote` is pushed to over a network transport or its repository cannot be opened.
  static std::optional<PushedPack> of_remote(git_remote* remote);

  // The size of the pack this push is writing or has written there; 0 before it appears.
  std::uint64_t bytes();

 private:
  PushedPack(std::filesystem::path dir, std::set<std::string> before)
      : dir_(std::move(dir)), before_(std::move(before)) {}

  std::optional<std::uint64_t> size_of_written();

  std::filesystem::path dir_;
  std::set<std::string> before_;  // the packs that were there before the push
  std::filesystem::path written_;
  std::uint64_t last_ = 0;
};

}  // namespace zov::server::git
