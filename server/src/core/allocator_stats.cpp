#include "core/allocator_stats.hpp"

#include <cstddef>

// jemalloc's control interface, when the program links it (zov_malloc); weak, so that builds with
// another allocator link too and see none.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

namespace zov::server {
namespace {

bool read_size(const char* name, std::uint64_t& out) {
  std::size_t value = 0;
  std::size_t length = sizeof value;
  if (mallctl(name, &value, &length, nullptr, 0) != 0) return false;
  out = value;
  return true;
}

}  // namespace

std::optional<AllocatorStats> read_allocator_stats() {
  if (mallctl == nullptr) return std::nullopt;
  // The statistics are a snapshot taken at each new epoch.
  std::uint64_t epoch = 1;
  std::size_t length = sizeof epoch;
  if (mallctl("epoch", &epoch, &length, &epoch, length) != 0) return std::nullopt;
  AllocatorStats stats;
  if (!read_size("stats.allocated", stats.allocated) || !read_size("stats.active", stats.active) ||
      !read_size("stats.resident", stats.resident) || !read_size("stats.mapped", stats.mapped))
    return std::nullopt;
  return stats;
}

}  // namespace zov::server
