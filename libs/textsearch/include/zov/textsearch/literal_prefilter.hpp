#pragma once
// A necessary condition for a match that is far cheaper to check than the pattern: a run of bytes
// that every match holds, within one line. A vectorised scan looks for two of the run's rarest
// bytes at their distance, each candidate is confirmed byte by byte, and only the lines holding
// the run need the matcher. Case-blind, the run holds only ASCII characters whose every case
// variant is ASCII (not k or s: Unicode folds the Kelvin sign and the long s onto them), so that a
// match's bytes are the run's up to the ASCII case bit.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zov::textsearch {

class LiteralPrefilter {
 public:
  // For a query taken literally; none when it holds no usable run (empty, or case-blind with no
  // ASCII character other than k and s).
  static std::optional<LiteralPrefilter> for_literal(std::string_view text, bool caseless);
  // For a regular expression (PCRE2 syntax, UTF): a run of literal characters read from the
  // pattern's top level, outside any group, class, alternation or optional repeat. None whenever
  // the reading is unsure (top-level alternation or option settings, \Q, uncommon escapes).
  static std::optional<LiteralPrefilter> for_pattern(std::string_view pattern, bool caseless);

  // Where the first occurrence of the run at or after `from` starts in `data`, or npos.
  std::size_t find(std::string_view data, std::size_t from) const;

  // find(), telling in the same pass over the bytes whether data[check_from, end) holds a NUL
  // byte (then `at` means nothing): a stream's text and binary test at the cost of one.
  struct Scan {
    std::size_t at;
    bool nul;
  };
  Scan find_checking_nul(std::string_view data, std::size_t from, std::size_t check_from) const;

  // The run, lower-cased when case-blind.
  const std::string& run() const { return run_; }
  bool caseless() const { return caseless_; }

 private:
  LiteralPrefilter(std::string run, bool caseless);
  bool confirm(const char* at) const;
  template <bool kCheckNul>
  Scan scan(std::string_view data, std::size_t from, std::size_t check_from) const;

  std::string run_;
  std::string fold_;  // per byte of the run: 0x20 where either ASCII case matches, else 0
  bool caseless_ = false;
  std::size_t first_ = 0;   // the offsets of the two rarest bytes, the rarest first
  std::size_t second_ = 0;  // (equal for a run of one byte)
};

}  // namespace zov::textsearch
