#pragma once
// New objects written together: held in memory, then written to the repository as one pack that
// reaches the disk with one flush, where every loose object costs two (its file and its folder).
// The pack holds whole objects, no deltas: finding them would cost more than the rest of a stage.

#include <vector>

#include "framework_services/git_provider/git_frame.hpp"

namespace zov::server::git {

class ObjectBatch {
 public:
  // From now on, and for as long as `repo` lives, every object the repository writes is held in
  // memory; objects held are read from there meanwhile.
  static GitResult<ObjectBatch> start(git_repository* repo);

  // Marks the object for the next pack when it is one the batch holds (an object the repository
  // had already was not written again).
  void keep(const git_oid& id);
  // Writes the objects kept as one pack, flushed to disk (an index may name them then), and lets
  // every object held go. Nothing kept: nothing written.
  GitResult<void> write_pack();

 private:
  ObjectBatch(OdbHandle odb, git_odb_backend* memory) : odb_(std::move(odb)), memory_(memory) {}

  OdbHandle odb_;
  git_odb_backend* memory_;  // owned by odb_
  std::vector<git_oid> kept_;
};

}  // namespace zov::server::git
