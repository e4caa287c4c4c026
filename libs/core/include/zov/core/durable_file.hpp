#pragma once
// Whole-file writes that survive crashes, and bounded whole-file reads.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "zov/core/error.hpp"

namespace zov {

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // Names the new file `temp_prefix`, six random letters and digits, ".tmp"; when empty, "." and
  // the target's name, a dot, random hex digits and ".tmp".
  std::string temp_prefix;
};

// Replaces `target` with `bytes`: a new file in the same directory, created exclusively (a taken
// name is drawn again) with `mode` whatever the umask, flushed, renamed over the target, and the
// directory flushed. Readers see the old or the new content, never a mix. On failure the target
// is untouched and the new file removed (except when only the final directory flush fails);
// failures to create or fill the new file name it: "<cause> at path \"<new file>\"".
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options);
inline Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0644) {
  return write_file_atomic(target, bytes, AtomicWriteOptions{.mode = mode, .temp_prefix = {}});
}

// The whole file, refused when it holds more than `max_bytes`. Blocks: not for I/O threads.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace zov
