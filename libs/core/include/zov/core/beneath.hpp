#pragma once
// Entries below a root reached one name at a time from the root's descriptor, each folder opened
// from its parent without following a link. A link met on the way is refused, or taken as its
// target when that lies inside the root; nothing outside the root is opened. A name swapped for a
// link while the walk runs is met as that link.

#include <expected>
#include <filesystem>
#include <string>

#include "zov/core/fd.hpp"

namespace zov {

enum class LinksOnTheWay {
  refuse,       // any link fails with ELOOP
  stay_inside,  // a link leads on to its target while that lies inside the root
};

// A link at the end of the path: the entry itself (to delete or rename it) or where it leads.
enum class LastLink { entry, target };

// The entry: the open folder that holds it and its name there ("." for the root itself). The
// entry need not exist: a missing last name is reached all the same.
struct EntryBeneath {
  Fd dir;
  std::string name;
};

struct BeneathError {
  bool outside_root = false;  // a link leads out of the root
  int errnum = 0;             // otherwise the failed call's error number
};

// `relative` below the folder `root` (itself opened as named, links and all). "." and empty
// names are dropped; ".." is taken lexically, and climbing above the root is leaving it. At most
// 40 links are followed (ELOOP past them); a name on the way that is no folder fails with ENOTDIR.
std::expected<EntryBeneath, BeneathError> reach_beneath(const std::filesystem::path& root,
                                                        const std::filesystem::path& relative, LinksOnTheWay links,
                                                        LastLink last);

}  // namespace zov
