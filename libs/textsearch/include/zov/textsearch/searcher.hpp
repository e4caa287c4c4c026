#pragma once
// Finds the lines of a text that hold a match, in memory or streamed from a file. Lines end with
// "\n"; the matcher never sees a line feed inside a line. Where the pattern allows it the whole
// buffer is searched at once and each match confirmed on its own line, else line by line.
// Streaming reads 64 KiB blocks: a file that begins with a UTF-8 byte-order mark loses it, one
// that begins with a UTF-16 mark is decoded to UTF-8, a block holding a NUL byte ends the search
// (the data is binary) with nothing of that block searched, and a line longer than 64 MiB ends it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zov/regex/regex.hpp"
#include "zov/textsearch/literal_prefilter.hpp"

namespace zov::textsearch {

inline constexpr std::size_t kBlockBytes = 64 * 1024;
inline constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

// A compiled line pattern (compile it with `multiline`, so that ^ and $ see the lines of a
// buffer), whether matches may be looked for in a whole buffer, and a run of bytes every match
// holds, when one is known: then only the lines holding the run go to the sink.
class LineMatcher {
 public:
  LineMatcher(regex::Regex regex, bool buffer_safe, std::optional<LiteralPrefilter> prefilter = std::nullopt)
      : regex_(std::move(regex)), buffer_safe_(buffer_safe), prefilter_(std::move(prefilter)) {}
  const regex::Regex& regex() const { return regex_; }
  bool buffer_safe() const { return buffer_safe_; }
  const std::optional<LiteralPrefilter>& prefilter() const { return prefilter_; }

 private:
  regex::Regex regex_;
  bool buffer_safe_;
  std::optional<LiteralPrefilter> prefilter_;
};

// Whether a line matching `pattern` can be found through a search of the whole buffer: the
// pattern holds nothing that sees past its own line differently than on the line alone ($, \A,
// \z, \Z, \G, lookarounds, verbs, flags being switched off). Conservative: may say no needlessly.
bool pattern_is_buffer_safe(std::string_view pattern);

struct Line {
  std::uint64_t number;    // from 1
  std::string_view bytes;  // with its terminator, when it has one
  std::uint64_t offset;    // of its first byte in the data searched
};

class LineSink {
 public:
  virtual ~LineSink() = default;
  // A line that may hold a match (the sink finds its matches with `matcher`, and there may be
  // none); false stops the search.
  virtual bool line(const Line& line, regex::Matcher& matcher) = 0;
};

struct Outcome {
  enum class Stop {
    none,           // the data was searched to its end
    sink,           // the sink asked to stop
    binary,         // a NUL byte was met
    line_too_long,  // a line beyond kMaxLineBytes
    read_error,     // `error` holds the errno
    match_error,    // `message` holds the matcher's text
  };
  Stop stop = Stop::none;
  int error = 0;
  std::string message;
};

// A buffer whose growth keeps its bytes and leaves the new ones unset: read() fills them, so
// clearing them first would only cost another pass over the memory. It grows in place where it
// can (realloc moves a large block's pages rather than copying them), so that the memory already
// touched stays mapped: a page fault costs more than reading the page's bytes.
class ByteBuffer {
 public:
  char* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }
  char& operator[](std::size_t i) { return bytes_[i]; }
  // At least `size` bytes, those there were as they were; grows at least twofold.
  void reserve(std::size_t size);

 private:
  struct Free {
    void operator()(char* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<char[], Free> bytes_;
  std::size_t size_ = 0;
};

// One thread's searcher for one matcher (which must outlive it); its buffers are reused.
class FileSearcher {
 public:
  explicit FileSearcher(const LineMatcher& matcher);

  // `data` as it is: no byte-order mark or NUL handling.
  Outcome search_bytes(std::string_view data, LineSink& sink);
  // Reads `fd` to its end; `size_hint`, the file's size when known, lets a long line grow the
  // buffer once.
  Outcome search_fd(int fd, LineSink& sink, std::uint64_t size_hint = 0);

  regex::Matcher& matcher() { return matcher_; }

 private:
  class Decoder;
  // Searches the complete lines of data[begin, end); false when the search must stop. With a
  // prefilter, its run occurs nowhere before `first_candidate`.
  bool search_lines(std::string_view data, std::size_t begin, std::size_t end, LineSink& sink, Outcome& outcome,
                    std::size_t first_candidate = 0);
  std::uint64_t line_number_at(std::string_view data, std::size_t position);

  const LineMatcher& line_matcher_;
  regex::Matcher matcher_;
  ByteBuffer buffer_;
  ByteBuffer raw_;
  std::uint64_t base_offset_ = 0;   // of data[0] in the whole text
  std::uint64_t counted_line_ = 1;  // the number of the line starting at counted_at_
  std::size_t counted_at_ = 0;
};

}  // namespace zov::textsearch
