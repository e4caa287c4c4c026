#pragma once
// zlib's deflate as gzip members or zlib streams, fed piece by piece.

#include <memory>
#include <string>
#include <string_view>

#include "zov/core/error.hpp"

namespace zov::http {

enum class Coding { gzip, deflate };

// The content-coding name as HTTP writes it.
std::string_view coding_name(Coding coding);

// zlib's own default level (6).
inline constexpr int kDefaultLevel = -1;

// One compressed stream. A gzip member carries no file name, comment or extra field, and a
// modification time of 0.
class Deflater {
 public:
  Deflater(Coding coding, int level);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `input` and appends what the compressor gives out to `out`; `last` ends the stream.
  // Output is produced through a buffer of `buffer_bytes`.
  Result<void> feed(std::string_view input, bool last, std::string& out, std::size_t buffer_bytes = 16 * 1024);
  bool finished() const { return finished_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool finished_ = false;
};

// `bytes` as one gzip member.
Result<std::string> gzip_bytes(std::string_view bytes, int level = kDefaultLevel);

}  // namespace zov::http
