#pragma once
// The allocator's own account of the server's memory, for the runtime-debug routes: what the
// program holds allocated against what the allocator keeps for it.

#include <cstdint>
#include <optional>

namespace zov::server {

struct AllocatorStats {
  std::uint64_t allocated = 0;  // bytes the program holds
  std::uint64_t active = 0;     // bytes of the pages those lie in
  std::uint64_t resident = 0;   // bytes the allocator has resident, its own bookkeeping included
  std::uint64_t mapped = 0;
};

// None when the program runs without jemalloc (a sanitizer build, a test binary).
std::optional<AllocatorStats> read_allocator_stats();

}  // namespace zov::server
